// The mirror file system: every operation is carried out at once on the same relative path
// under `root`.
#pragma once

#include "base/last_error.h"
#include "base/path_buffer.h"
#include "fusehost/fuse_file_system.h"

#include <memory>
#include <string>
#include <string_view>

namespace parlin::mirror {

struct FileInfo;

class Mirror final : public fusehost::FuseFileSystem {
public:
  // `root` must be the absolute, cleaned source directory.
  explicit Mirror(std::string root);

  using FileHandle = fusehost::FileHandle;
  using Stat = fusehost::Stat;
  using Statvfs = fusehost::Statvfs;
  using Timespec = fusehost::Timespec;

  // The FUSE path mapped into the source tree; never outside `root`.
  std::string realPath(std::string_view fusePath) const;
  // The same path as Windows calls take it: toWinPath(realPath(fusePath)), built on the stack
  // for paths of up to kPathStackUnits units. Returns 0 or the Windows error code.
  base::WinError winPath(std::string_view fusePath, base::WidePath &out) const;

  // Every field but st_dev, st_rdev and st_blksize; `inode` is inodeNumber's.
  static void fillStat(Stat &st, const FileInfo &info, uint64_t inode);

  int Statfs(std::string_view path, Statvfs &st) override;
  int Mknod(std::string_view path, uint32_t mode, uint64_t dev) override;
  int Mkdir(std::string_view path, uint32_t mode) override;
  int Unlink(std::string_view path) override;
  int Rmdir(std::string_view path) override;
  int Link(std::string_view oldpath, std::string_view newpath) override;
  int Symlink(std::string_view target, std::string_view newpath) override;
  int Readlink(std::string_view path, std::string &target) override;
  int Rename(std::string_view oldpath, std::string_view newpath) override;
  int Chmod(std::string_view path, uint32_t mode) override;
  int Chown(std::string_view path, uint32_t uid, uint32_t gid) override;
  int Utimens(std::string_view path, std::span<const Timespec> times) override;
  int Chflags(std::string_view path, uint32_t flags) override;
  int Setcrtime(std::string_view path, const Timespec &time) override;
  int Setchgtime(std::string_view path, const Timespec &time) override;
  int Access(std::string_view path, uint32_t mask) override;
  int Create(std::string_view path, int flags, uint32_t mode, FileHandle &fh) override;
  int Open(std::string_view path, int flags, FileHandle &fh) override;
  int Getattr(std::string_view path, Stat &st, FileHandle fh) override;
  int Truncate(std::string_view path, int64_t size, FileHandle fh) override;
  int Read(std::string_view path, std::span<char> buf, int64_t off, FileHandle fh) override;
  int Write(std::string_view path, std::span<const char> buf, int64_t off, FileHandle fh) override;
  int Flush(std::string_view path, FileHandle fh) override;
  int Release(std::string_view path, FileHandle fh) override;
  int Fsync(std::string_view path, bool datasync, FileHandle fh) override;
  int Opendir(std::string_view path, FileHandle &fh) override;
  int Readdir(std::string_view path, fusehost::DirFiller fill, int64_t off, FileHandle fh) override;
  int Releasedir(std::string_view path, FileHandle fh) override;
  int Fsyncdir(std::string_view path, bool datasync, FileHandle fh) override;
  int Setxattr(std::string_view path, std::string_view name, std::span<const char> value,
               int flags) override;
  int Getxattr(std::string_view path, std::string_view name, std::string &value) override;
  int Removexattr(std::string_view path, std::string_view name) override;
  int Listxattr(std::string_view path, fusehost::XattrFiller fill) override;
  int Getpath(std::string_view path, std::string &out, FileHandle fh) override;

  const std::string &root() const { return root_; }

private:
  const std::string root_;
  // The root in the form toWinPath gives it, made once: every path starts with it.
  std::wstring rootWide_;
  // rootWide_ without the separator that ends a drive's or share's root.
  size_t rootStemLength_ = 0;
  base::WinError rootError_;
};

std::unique_ptr<Mirror> NewMirror(std::string root);

} // namespace parlin::mirror
