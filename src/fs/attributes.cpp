/*
 * Answers attribute, access and volume queries by forwarding them unchanged to the FuseFileSystem
 * base class, whose result code is returned as it is.
 */
#include "fs/parlin.h"
#include "fs/stat.h"

namespace parlin::fs {

void Parlin::fillStat(Stat &, const FileInfo &) {}

int Parlin::Getattr(std::string_view path, Stat &st, FileHandle fh) {
  return FuseFileSystem::Getattr(path, st, fh);
}
int Parlin::Access(std::string_view path, uint32_t mask) {
  return FuseFileSystem::Access(path, mask);
}
int Parlin::Statfs(std::string_view path, Statvfs &st) { return FuseFileSystem::Statfs(path, st); }

} // namespace parlin::fs
