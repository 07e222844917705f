// The file-system side of the FUSE host: one overridable operation per FUSE operation,
// with the host's own records. Paths are UTF-8 FUSE paths; results are 0, a byte count,
// or a negated errno in the Windows C run-time numbering.
#pragma once

#include "fusehost/errno_values.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace parlin::fusehost {

using FileHandle = uint64_t;

// The most one Read or Write moves: a larger count would not fit the result.
inline constexpr size_t kMaxTransfer = size_t{1} << 30;
inline constexpr FileHandle kNoHandle = ~FileHandle{0};

// Access's mask bit asking whether the entry could be deleted now.
inline constexpr uint32_t kDeleteOk = 0x40000000;

// Open flags as Open and Create receive them: the Linux numbering. The host translates the
// layer's own numbering into these; every other bit is left out.
inline constexpr int kOAccessMode = 0x3;
inline constexpr int kORdonly = 0x0;
inline constexpr int kOWronly = 0x1;
inline constexpr int kORdwr = 0x2;
inline constexpr int kOCreat = 0x40;
inline constexpr int kOExcl = 0x80;
inline constexpr int kOTrunc = 0x200;
inline constexpr int kOAppend = 0x400;

struct Timespec {
  int64_t tv_sec = 0;
  int64_t tv_nsec = 0;
  friend bool operator==(const Timespec &, const Timespec &) = default;
};

struct Stat {
  uint64_t st_dev = 0;
  uint64_t st_ino = 0;
  uint32_t st_mode = 0;
  uint32_t st_nlink = 0;
  uint32_t st_uid = 0;
  uint32_t st_gid = 0;
  uint64_t st_rdev = 0;
  int64_t st_size = 0;
  Timespec st_atim;
  Timespec st_mtim;
  Timespec st_ctim;
  int64_t st_blksize = 0;
  int64_t st_blocks = 0;
  Timespec st_birthtim;
  uint32_t st_flags = 0;
};

struct Statvfs {
  uint64_t f_bsize = 0, f_frsize = 0, f_blocks = 0, f_bfree = 0, f_bavail = 0, f_files = 0,
           f_ffree = 0, f_favail = 0, f_fsid = 0, f_flag = 0, f_namemax = 0;
};

// A non-owning reference to a callable, so that callbacks cost no allocation.
template <typename Sig> class FunctionRef;
template <typename R, typename... Args> class FunctionRef<R(Args...)> {
public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F &&f) // NOLINT: implicit by design
      : obj_(const_cast<void *>(static_cast<const void *>(&f))), call_([](void *o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F> *>(o))(std::forward<Args>(a)...);
        }) {}
  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

private:
  void *obj_;
  R (*call_)(void *, Args...);
};

// Answers true while the layer accepts entries. The name is NUL-terminated UTF-8.
using DirFiller = FunctionRef<bool(const char *name, const Stat *st, int64_t off)>;
using XattrFiller = FunctionRef<bool(const char *name)>;

class FuseFileSystem {
public:
  virtual ~FuseFileSystem() = default;

  virtual void Init() {}
  virtual void Destroy() {}
  virtual int Statfs(std::string_view path, Statvfs &st);
  virtual int Mknod(std::string_view path, uint32_t mode, uint64_t dev);
  virtual int Mkdir(std::string_view path, uint32_t mode);
  virtual int Unlink(std::string_view path);
  virtual int Rmdir(std::string_view path);
  virtual int Link(std::string_view oldpath, std::string_view newpath);
  virtual int Symlink(std::string_view target, std::string_view newpath);
  virtual int Readlink(std::string_view path, std::string &target);
  virtual int Rename(std::string_view oldpath, std::string_view newpath);
  virtual int Chmod(std::string_view path, uint32_t mode);
  virtual int Chown(std::string_view path, uint32_t uid, uint32_t gid);
  virtual int Utimens(std::string_view path, std::span<const Timespec> times);
  // Windows attributes as st_flags bits (UF_READONLY, UF_HIDDEN, UF_SYSTEM, UF_ARCHIVE).
  virtual int Chflags(std::string_view path, uint32_t flags);
  virtual int Setcrtime(std::string_view path, const Timespec &time);
  virtual int Setchgtime(std::string_view path, const Timespec &time);
  virtual int Access(std::string_view path, uint32_t mask);
  virtual int Create(std::string_view path, int flags, uint32_t mode, FileHandle &fh);
  virtual int Open(std::string_view path, int flags, FileHandle &fh);
  virtual int Getattr(std::string_view path, Stat &st, FileHandle fh);
  virtual int Truncate(std::string_view path, int64_t size, FileHandle fh);
  virtual int Read(std::string_view path, std::span<char> buf, int64_t off, FileHandle fh);
  virtual int Write(std::string_view path, std::span<const char> buf, int64_t off, FileHandle fh);
  virtual int Flush(std::string_view path, FileHandle fh);
  virtual int Release(std::string_view path, FileHandle fh);
  virtual int Fsync(std::string_view path, bool datasync, FileHandle fh);
  virtual int Opendir(std::string_view path, FileHandle &fh);
  virtual int Readdir(std::string_view path, DirFiller fill, int64_t off, FileHandle fh);
  virtual int Releasedir(std::string_view path, FileHandle fh);
  virtual int Fsyncdir(std::string_view path, bool datasync, FileHandle fh);
  virtual int Setxattr(std::string_view path, std::string_view name, std::span<const char> value,
                       int flags);
  virtual int Getxattr(std::string_view path, std::string_view name, std::string &value);
  virtual int Removexattr(std::string_view path, std::string_view name);
  virtual int Listxattr(std::string_view path, XattrFiller fill);
  // The entry's full FUSE path as the file system spells it, found through `fh` when given.
  virtual int Getpath(std::string_view path, std::string &out, FileHandle fh);
};

} // namespace parlin::fusehost
