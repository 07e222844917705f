/*
 * Supplies the default of each operation that returns a result: it refuses with -kENOSYS, so a
 * concrete file system overrides just what it supports. The defaults ignore their inputs and share
 * no state, so they can run in any order and on any thread. Those that hand out a file handle also
 * set it to kNoHandle, while the stat records are left as the caller passed them.
 */
#include "fusehost/fuse_file_system.h"

namespace parlin::fusehost {

int FuseFileSystem::Statfs(std::string_view, Statvfs &) { return -kENOSYS; }
int FuseFileSystem::Mknod(std::string_view, uint32_t, uint64_t) { return -kENOSYS; }
int FuseFileSystem::Mkdir(std::string_view, uint32_t) { return -kENOSYS; }
int FuseFileSystem::Unlink(std::string_view) { return -kENOSYS; }
int FuseFileSystem::Rmdir(std::string_view) { return -kENOSYS; }
int FuseFileSystem::Link(std::string_view, std::string_view) { return -kENOSYS; }
int FuseFileSystem::Symlink(std::string_view, std::string_view) { return -kENOSYS; }
// The string is emptied so that a caller reusing it cannot mistake an earlier target for this
// link's.
int FuseFileSystem::Readlink(std::string_view, std::string &target) {
  target.clear();
  return -kENOSYS;
}
int FuseFileSystem::Rename(std::string_view, std::string_view) { return -kENOSYS; }
int FuseFileSystem::Chmod(std::string_view, uint32_t) { return -kENOSYS; }
int FuseFileSystem::Chown(std::string_view, uint32_t, uint32_t) { return -kENOSYS; }
int FuseFileSystem::Utimens(std::string_view, std::span<const Timespec>) { return -kENOSYS; }
int FuseFileSystem::Chflags(std::string_view, uint32_t) { return -kENOSYS; }
int FuseFileSystem::Setcrtime(std::string_view, const Timespec &) { return -kENOSYS; }
int FuseFileSystem::Setchgtime(std::string_view, const Timespec &) { return -kENOSYS; }
int FuseFileSystem::Access(std::string_view, uint32_t) { return -kENOSYS; }
// The handle is set even on failure; 0 would not do as the mark, since kNoHandle is all ones and 0
// remains an ordinary handle value.
int FuseFileSystem::Create(std::string_view, int, uint32_t, FileHandle &fh) {
  fh = kNoHandle;
  return -kENOSYS;
}
int FuseFileSystem::Open(std::string_view, int, FileHandle &fh) {
  fh = kNoHandle;
  return -kENOSYS;
}
int FuseFileSystem::Getattr(std::string_view, Stat &, FileHandle) { return -kENOSYS; }
int FuseFileSystem::Truncate(std::string_view, int64_t, FileHandle) { return -kENOSYS; }
// Read and Write return a byte count on success, so the refusal has to be negative: 0 would pass
// for a transfer of no bytes.
int FuseFileSystem::Read(std::string_view, std::span<char>, int64_t, FileHandle) {
  return -kENOSYS;
}
int FuseFileSystem::Write(std::string_view, std::span<const char>, int64_t, FileHandle) {
  return -kENOSYS;
}
int FuseFileSystem::Flush(std::string_view, FileHandle) { return -kENOSYS; }
int FuseFileSystem::Release(std::string_view, FileHandle) { return -kENOSYS; }
int FuseFileSystem::Fsync(std::string_view, bool, FileHandle) { return -kENOSYS; }
int FuseFileSystem::Opendir(std::string_view, FileHandle &fh) {
  fh = kNoHandle;
  return -kENOSYS;
}
// `fill` is never called, so the result is the only thing that tells this from an empty directory.
int FuseFileSystem::Readdir(std::string_view, DirFiller, int64_t, FileHandle) { return -kENOSYS; }
int FuseFileSystem::Releasedir(std::string_view, FileHandle) { return -kENOSYS; }
int FuseFileSystem::Fsyncdir(std::string_view, bool, FileHandle) { return -kENOSYS; }
int FuseFileSystem::Setxattr(std::string_view, std::string_view, std::span<const char>, int) {
  return -kENOSYS;
}
int FuseFileSystem::Getxattr(std::string_view, std::string_view, std::string &value) {
  value.clear();
  return -kENOSYS;
}
int FuseFileSystem::Removexattr(std::string_view, std::string_view) { return -kENOSYS; }
int FuseFileSystem::Listxattr(std::string_view, XattrFiller) { return -kENOSYS; }
// Leaves the output string untouched, so its content means nothing after this result.
int FuseFileSystem::Getpath(std::string_view, std::string &, FileHandle) { return -kENOSYS; }

} // namespace parlin::fusehost
