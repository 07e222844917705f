// Our declarations of the records and exports of WinFsp's FUSE layer (winfsp-x64.dll),
// x86-64 Windows. Only what parlin uses; offsets are checked below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace parlin::abi {

// Never completed here, so code can only pass the pointer on, from a context to the exit and
// notify exports, and cannot size or dereference it.
struct fuse; // opaque to us

// Both fields are fixed at 64 bits because `long` has only 32 on Windows; the record must take 16
// bytes wherever it is embedded.
struct fuse_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};

// The gaps come from natural alignment: st_dev ends at 4 but st_ino starts at 8, and st_nlink ends
// at 22 but st_uid starts at 24. Several fields are narrower than in the host's own Stat, st_nlink
// having 16 bits against 32, so filling this record from that one can cut large values.
struct fuse_stat {
  uint32_t st_dev;
  uint64_t st_ino;
  uint32_t st_mode;
  uint16_t st_nlink;
  uint32_t st_uid;
  uint32_t st_gid;
  uint32_t st_rdev;
  int64_t st_size;
  fuse_timespec st_atim;
  fuse_timespec st_mtim;
  fuse_timespec st_ctim;
  int32_t st_blksize;
  int64_t st_blocks;
  fuse_timespec st_birthtim;
};

// Read by the layer only once the extended-stat want bit is granted.
struct fuse_stat_ex {
  // Must stay the first member: a pointer to the whole record is then also a valid fuse_stat
  // pointer, which is the type getattr takes.
  fuse_stat st;
  uint32_t st_flags;
  uint32_t st_reservedU32[3];
  uint64_t st_reservedU64[2];
};

// Eleven 64-bit counters without padding, 88 bytes in all.
struct fuse_statvfs {
  uint64_t f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail, f_fsid,
      f_flag, f_namemax;
};

struct fuse_file_info {
  int flags;
  unsigned fh_old;
  int writepage;
  uint32_t bits; // direct_io, keep_cache, flush, nonseekable, padding
  uintptr_t fh;
  uint64_t lock_owner;
};

// fuse_file_info.flags in the Windows C run-time numbering, which the layer uses.
inline constexpr int kOAccessMode = 0x3;
// These values differ from the host's flags of the same names, so flags must be translated bit by
// bit and never passed through. Create plus exclusive is 0x500 here but 0xC0 there, and 0x400
// alone means exclusive here but append there.
inline constexpr int kOAppend = 0x8;
inline constexpr int kOCreat = 0x100;
inline constexpr int kOTrunc = 0x200;
inline constexpr int kOExcl = 0x400;

// `capable` holds what the layer offers and `want` what the file system asks for, so a bit belongs
// in `want` only if `capable` has it. The seven words before the reserve take 28 bytes, and its 25
// words bring the record to 128.
struct fuse_conn_info {
  unsigned proto_major, proto_minor, async_read, max_write, max_readahead;
  unsigned capable;
  unsigned want;
  unsigned reserved[25];
};

inline constexpr unsigned kCapReaddirPlus = 0x200000;
inline constexpr unsigned kCapReadOnly = 0x400000;
inline constexpr unsigned kCapStatEx = 0x800000;
// The layer asks access(path, kDeleteOk) before a delete-on-close open.
inline constexpr unsigned kCapDeleteAccess = 0x1000000;
inline constexpr unsigned kCapCaseInsensitive = 0x20000000;

// The first pointer and three 32-bit ids end at 20, so private_data is aligned up to 24; umask at
// 32 is followed by padding to 40.
struct fuse_context {
  fuse *fuse;
  uint32_t uid;
  uint32_t gid;
  int32_t pid;
  void *private_data;
  uint32_t umask;
};

// By the FUSE convention a nonzero `allocated` marks argv as owned by the option code, to be
// released with fsp_fuse_opt_free_args and not by hand.
struct fuse_args {
  int argc;
  char **argv;
  int allocated;
};

// One row of an option table, which by the FUSE convention ends with a row whose templ is null;
// `offset` is the byte position of the target field in the data record given to the parser.
struct fuse_opt {
  const char *templ;
  unsigned offset;
  int value;
};

using fuse_fill_dir_t = int (*)(void *buf, const char *name, const fuse_stat *st, int64_t off);
using fuse_opt_proc_t = int (*)(void *data, const char *arg, int key, fuse_args *outargs);

// The layer finds each operation by its position, so entries may not be reordered, dropped or
// inserted. Those typed `void (*)()` carry no real signature and just hold their place; they must
// not be called or filled through this type.
struct fuse_operations {
  int (*getattr)(const char *, fuse_stat *);
  void (*getdir)();
  int (*readlink)(const char *, char *, size_t);
  int (*mknod)(const char *, uint32_t, uint32_t);
  int (*mkdir)(const char *, uint32_t);
  int (*unlink)(const char *);
  int (*rmdir)(const char *);
  int (*symlink)(const char *, const char *);
  int (*rename)(const char *, const char *);
  int (*link)(const char *, const char *);
  int (*chmod)(const char *, uint32_t);
  int (*chown)(const char *, uint32_t, uint32_t);
  int (*truncate)(const char *, int64_t);
  void (*utime)();
  int (*open)(const char *, fuse_file_info *);
  int (*read)(const char *, char *, size_t, int64_t, fuse_file_info *);
  int (*write)(const char *, const char *, size_t, int64_t, fuse_file_info *);
  int (*statfs)(const char *, fuse_statvfs *);
  int (*flush)(const char *, fuse_file_info *);
  int (*release)(const char *, fuse_file_info *);
  int (*fsync)(const char *, int, fuse_file_info *);
  int (*setxattr)(const char *, const char *, const char *, size_t, int);
  int (*getxattr)(const char *, const char *, char *, size_t);
  int (*listxattr)(const char *, char *, size_t);
  int (*removexattr)(const char *, const char *);
  int (*opendir)(const char *, fuse_file_info *);
  int (*readdir)(const char *, void *, fuse_fill_dir_t, int64_t, fuse_file_info *);
  int (*releasedir)(const char *, fuse_file_info *);
  int (*fsyncdir)(const char *, int, fuse_file_info *);
  // By the FUSE convention the returned pointer becomes private_data in later contexts and the
  // argument of destroy, so init has to return the pointer that the other callbacks expect there.
  void *(*init)(fuse_conn_info *);
  void (*destroy)(void *);
  int (*access)(const char *, int);
  int (*create)(const char *, uint32_t, fuse_file_info *);
  int (*ftruncate)(const char *, int64_t, fuse_file_info *);
  int (*fgetattr)(const char *, fuse_stat *, fuse_file_info *);
  void (*lock)();
  int (*utimens)(const char *, const fuse_timespec tv[2]);
  void (*bmap)();
  // Occupies a full 8-byte slot, index 38, which keeps getpath at index 45.
  uint64_t flagWord; // nullpath_ok, nopath, utime_omit_ok: all zero
  void (*ioctl)();
  void (*poll)();
  void (*write_buf)();
  void (*read_buf)();
  void (*flock)();
  void (*fallocate)();
  int (*getpath)(const char *, char *, size_t, fuse_file_info *);
  void (*reserved01)();
  void (*reserved02)();
  void (*statfs_x)();
  void (*setvolname)();
  void (*exchange)();
  void (*getxtimes)();
  void (*setbkuptime)();
  int (*setchgtime)(const char *, const fuse_timespec *);
  int (*setcrtime)(const char *, const fuse_timespec *);
  int (*chflags)(const char *, uint32_t);
  void (*setattr_x)();
  void (*fsetattr_x)();
};

inline constexpr unsigned kEnvWindows = 'W';

// Memory taken through memalloc is given back through memfree, so the two must belong to the same
// heap. `environment` is padded to 8 bytes, six pointers bring the size to 56, and the two
// reserved ones to 72.
struct fsp_fuse_env {
  unsigned environment;
  void *(*memalloc)(size_t);
  void (*memfree)(void *);
  int (*daemonize)(int foreground);
  int (*set_signal_handlers)(void *);
  char *(*conv_to_win_path)(const char *);
  int32_t (*winpid_to_pid)(uint32_t);
  void (*reserved[2])();
};

// The layer's exports: every one takes the environment record first.
using fsp_fuse_main_real_t = int (*)(fsp_fuse_env *, int argc, char *argv[],
                                     const fuse_operations *ops, size_t opsize, void *data);
using fsp_fuse_exit_t = void (*)(fsp_fuse_env *, fuse *);
using fsp_fuse_get_context_t = fuse_context *(*)(fsp_fuse_env *);
using fsp_fuse_opt_parse_t = int (*)(fsp_fuse_env *, fuse_args *, void *, const fuse_opt *,
                                     fuse_opt_proc_t);
using fsp_fuse_opt_free_args_t = void (*)(fsp_fuse_env *, fuse_args *);
using fsp_fuse_notify_t = int (*)(fsp_fuse_env *, fuse *, const char *path, uint32_t action);

#if defined(_WIN64)
// The numbers hold for 8-byte pointers, hence the _WIN64 condition. A record that drifted from the
// layer's layout would still compile and link, and would then exchange wrong bytes at run time.
static_assert(sizeof(fuse_timespec) == 16);
static_assert(offsetof(fuse_stat, st_ino) == 8 && offsetof(fuse_stat, st_mode) == 16 &&
              offsetof(fuse_stat, st_nlink) == 20 && offsetof(fuse_stat, st_uid) == 24 &&
              offsetof(fuse_stat, st_gid) == 28 && offsetof(fuse_stat, st_rdev) == 32 &&
              offsetof(fuse_stat, st_size) == 40 && offsetof(fuse_stat, st_atim) == 48 &&
              offsetof(fuse_stat, st_mtim) == 64 && offsetof(fuse_stat, st_ctim) == 80 &&
              offsetof(fuse_stat, st_blksize) == 96 && offsetof(fuse_stat, st_blocks) == 104 &&
              offsetof(fuse_stat, st_birthtim) == 112);
static_assert(sizeof(fuse_stat) == 128);
static_assert(offsetof(fuse_stat_ex, st_flags) == 128 && sizeof(fuse_stat_ex) == 160);
static_assert(sizeof(fuse_statvfs) == 88);
static_assert(offsetof(fuse_file_info, fh) == 16 && sizeof(fuse_file_info) == 32);
static_assert(offsetof(fuse_conn_info, capable) == 20 && offsetof(fuse_conn_info, want) == 24 &&
              sizeof(fuse_conn_info) == 128);
static_assert(offsetof(fuse_context, private_data) == 24 && offsetof(fuse_context, umask) == 32 &&
              sizeof(fuse_context) == 40);
static_assert(offsetof(fuse_args, argv) == 8 && sizeof(fuse_args) == 24);
static_assert(sizeof(fuse_opt) == 16);
static_assert(sizeof(fuse_operations) == 58 * 8);
// The size check alone would miss an entry dropped in one place and added in another, so entries
// along the table are pinned too. Swapping two neighbours between pinned entries can still pass.
static_assert(offsetof(fuse_operations, init) == 29 * 8 &&
              offsetof(fuse_operations, utimens) == 36 * 8 &&
              offsetof(fuse_operations, flagWord) == 38 * 8 &&
              offsetof(fuse_operations, getpath) == 45 * 8 &&
              offsetof(fuse_operations, setchgtime) == 53 * 8 &&
              offsetof(fuse_operations, chflags) == 55 * 8);
static_assert(sizeof(fsp_fuse_env) == 72);
#endif

} // namespace parlin::abi
