/*
 * Passes the directory calls to the FuseFileSystem base class. Filler, offset and handle go
 * through untouched, so the base alone decides what a listing yields.
 */
#include "fs/parlin.h"

namespace parlin::fs {

int Parlin::Opendir(std::string_view path, FileHandle &fh) {
  return FuseFileSystem::Opendir(path, fh);
}
int Parlin::Readdir(std::string_view path, fusehost::DirFiller fill, int64_t off, FileHandle fh) {
  return FuseFileSystem::Readdir(path, fill, off, fh);
}
int Parlin::Releasedir(std::string_view path, FileHandle fh) {
  return FuseFileSystem::Releasedir(path, fh);
}
int Parlin::Fsyncdir(std::string_view path, bool datasync, FileHandle fh) {
  return FuseFileSystem::Fsyncdir(path, datasync, fh);
}

} // namespace parlin::fs
