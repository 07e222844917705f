// A file system served read-only: every request that would change something is refused with
// EROFS before it reaches the file system behind; everything else passes through unchanged.
#pragma once

#include "fusehost/fuse_file_system.h"

namespace parlin::fusehost {

// Each override either answers EROFS without touching the inner file system or hands its arguments
// straight on. An operation added to FuseFileSystem needs a decision here as well, or the base
// class's own answer applies.
class ReadOnlyFileSystem final : public FuseFileSystem {
public:
  explicit ReadOnlyFileSystem(FuseFileSystem &inner) : inner_(inner) {}

  // An exception from the inner Init passes through, so opInit still sees it and the mount fails.
  void Init() override { inner_.Init(); }
  void Destroy() override { inner_.Destroy(); }
  int Statfs(std::string_view path, Statvfs &st) override { return inner_.Statfs(path, st); }
  // The path is not looked at, so even a missing entry answers EROFS and not that it does not
  // exist.
  int Mknod(std::string_view, uint32_t, uint64_t) override { return -kEROFS; }
  int Mkdir(std::string_view, uint32_t) override { return -kEROFS; }
  int Unlink(std::string_view) override { return -kEROFS; }
  int Rmdir(std::string_view) override { return -kEROFS; }
  int Link(std::string_view, std::string_view) override { return -kEROFS; }
  int Symlink(std::string_view, std::string_view) override { return -kEROFS; }
  int Readlink(std::string_view path, std::string &target) override {
    return inner_.Readlink(path, target);
  }
  int Rename(std::string_view, std::string_view) override { return -kEROFS; }
  int Chmod(std::string_view, uint32_t) override { return -kEROFS; }
  int Chown(std::string_view, uint32_t, uint32_t) override { return -kEROFS; }
  int Utimens(std::string_view, std::span<const Timespec>) override { return -kEROFS; }
  int Chflags(std::string_view, uint32_t) override { return -kEROFS; }
  int Setcrtime(std::string_view, const Timespec &) override { return -kEROFS; }
  int Setchgtime(std::string_view, const Timespec &) override { return -kEROFS; }
  int Access(std::string_view path, uint32_t mask) override;
  // EROFS rather than ENOSYS matters here: on ENOSYS opCreate would go on to try Mknod and Open.
  // The handle is cleared because opCreate stores it whatever the result.
  int Create(std::string_view, int, uint32_t, FileHandle &fh) override {
    fh = kNoHandle;
    return -kEROFS;
  }
  // Passes on plain reading only, so handles obtained through here were opened without write
  // access, truncation, creation or append.
  int Open(std::string_view path, int flags, FileHandle &fh) override;
  int Getattr(std::string_view path, Stat &st, FileHandle fh) override {
    return inner_.Getattr(path, st, fh);
  }
  int Truncate(std::string_view, int64_t, FileHandle) override { return -kEROFS; }
  int Read(std::string_view path, std::span<char> buf, int64_t off, FileHandle fh) override {
    return inner_.Read(path, buf, off, fh);
  }
  // Refused even with a handle in hand, independently of the check in Open.
  int Write(std::string_view, std::span<const char>, int64_t, FileHandle) override {
    return -kEROFS;
  }
  // Passed on, as are Fsync and Release: they act on a handle that Open granted for reading, and
  // the inner file system may keep state for it.
  int Flush(std::string_view path, FileHandle fh) override { return inner_.Flush(path, fh); }
  int Release(std::string_view path, FileHandle fh) override { return inner_.Release(path, fh); }
  int Fsync(std::string_view path, bool datasync, FileHandle fh) override {
    return inner_.Fsync(path, datasync, fh);
  }
  int Opendir(std::string_view path, FileHandle &fh) override { return inner_.Opendir(path, fh); }
  int Readdir(std::string_view path, DirFiller fill, int64_t off, FileHandle fh) override {
    return inner_.Readdir(path, fill, off, fh);
  }
  int Releasedir(std::string_view path, FileHandle fh) override {
    return inner_.Releasedir(path, fh);
  }
  int Fsyncdir(std::string_view path, bool datasync, FileHandle fh) override {
    return inner_.Fsyncdir(path, datasync, fh);
  }
  // Answers EROFS even where the inner file system has no extended attributes at all; Getxattr on
  // the same entry would then still give the inner ENOSYS.
  int Setxattr(std::string_view, std::string_view, std::span<const char>, int) override {
    return -kEROFS;
  }
  int Getxattr(std::string_view path, std::string_view name, std::string &value) override {
    return inner_.Getxattr(path, name, value);
  }
  int Removexattr(std::string_view, std::string_view) override { return -kEROFS; }
  int Listxattr(std::string_view path, XattrFiller fill) override {
    return inner_.Listxattr(path, fill);
  }
  int Getpath(std::string_view path, std::string &out, FileHandle fh) override {
    return inner_.Getpath(path, out, fh);
  }

private:
  // Held by reference and not owned: the inner file system must outlive this object.
  FuseFileSystem &inner_;
};

} // namespace parlin::fusehost
