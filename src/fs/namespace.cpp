/*
 * Passes the calls that create, remove, rename or link entries, and those that set their metadata,
 * to the FuseFileSystem base class. Paths go on as FUSE paths: realPath is not applied here, so no
 * source path is built on the way. Each result code comes back unaltered.
 */
#include "fs/parlin.h"

namespace parlin::fs {

int Parlin::Mkdir(std::string_view path, uint32_t mode) {
  return FuseFileSystem::Mkdir(path, mode);
}
int Parlin::Unlink(std::string_view path) { return FuseFileSystem::Unlink(path); }
int Parlin::Rmdir(std::string_view path) { return FuseFileSystem::Rmdir(path); }
int Parlin::Link(std::string_view oldpath, std::string_view newpath) {
  return FuseFileSystem::Link(oldpath, newpath);
}
// The target is text to be stored, not a path to act on, so it goes on exactly as received; only
// newpath names an entry.
int Parlin::Symlink(std::string_view target, std::string_view newpath) {
  return FuseFileSystem::Symlink(target, newpath);
}
int Parlin::Readlink(std::string_view path, std::string &target) {
  return FuseFileSystem::Readlink(path, target);
}
int Parlin::Rename(std::string_view oldpath, std::string_view newpath) {
  return FuseFileSystem::Rename(oldpath, newpath);
}
int Parlin::Chmod(std::string_view path, uint32_t mode) {
  return FuseFileSystem::Chmod(path, mode);
}
int Parlin::Chown(std::string_view path, uint32_t uid, uint32_t gid) {
  return FuseFileSystem::Chown(path, uid, gid);
}
int Parlin::Utimens(std::string_view path, std::span<const Timespec> times) {
  return FuseFileSystem::Utimens(path, times);
}
// The value is a span with its own length, so it may hold NUL bytes.
int Parlin::Setxattr(std::string_view path, std::string_view name, std::span<const char> value,
                     int flags) {
  return FuseFileSystem::Setxattr(path, name, value, flags);
}
int Parlin::Getxattr(std::string_view path, std::string_view name, std::string &value) {
  return FuseFileSystem::Getxattr(path, name, value);
}
int Parlin::Removexattr(std::string_view path, std::string_view name) {
  return FuseFileSystem::Removexattr(path, name);
}
int Parlin::Listxattr(std::string_view path, fusehost::XattrFiller fill) {
  return FuseFileSystem::Listxattr(path, fill);
}

} // namespace parlin::fs
