/*
 * Passes the calls on open files, from opening to releasing, straight to the FuseFileSystem base
 * class with the same arguments. None of Parlin's own state is read or changed here, so handles,
 * data and result codes are the base's business.
 */
#include "fs/parlin.h"

namespace parlin::fs {

// The base name must stay in the call: a plain Open would find this method again and recurse
// without end.
int Parlin::Open(std::string_view path, int flags, FileHandle &fh) {
  return FuseFileSystem::Open(path, flags, fh);
}
int Parlin::Create(std::string_view path, int flags, uint32_t mode, FileHandle &fh) {
  return FuseFileSystem::Create(path, flags, mode, fh);
}
int Parlin::Mknod(std::string_view path, uint32_t mode, uint64_t dev) {
  return FuseFileSystem::Mknod(path, mode, dev);
}
int Parlin::Read(std::string_view path, std::span<char> buf, int64_t off, FileHandle fh) {
  return FuseFileSystem::Read(path, buf, off, fh);
}
int Parlin::Write(std::string_view path, std::span<const char> buf, int64_t off, FileHandle fh) {
  return FuseFileSystem::Write(path, buf, off, fh);
}
int Parlin::Flush(std::string_view path, FileHandle fh) { return FuseFileSystem::Flush(path, fh); }
int Parlin::Release(std::string_view path, FileHandle fh) {
  return FuseFileSystem::Release(path, fh);
}
int Parlin::Fsync(std::string_view path, bool datasync, FileHandle fh) {
  return FuseFileSystem::Fsync(path, datasync, fh);
}
int Parlin::Truncate(std::string_view path, int64_t size, FileHandle fh) {
  return FuseFileSystem::Truncate(path, size, fh);
}

} // namespace parlin::fs
