// The records and tables of WinFsp's FUSE layer (64-bit Windows), as the stand-in sees them.
// Written on their own from the layer's published interface: nothing here comes from the
// program under test, so a misreading on one side cannot hide behind the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace parlin::standin::abi {

struct fuse; // opaque: the layer's instance

// The environment record every export takes first.
struct fsp_fuse_env {
  // The layer's tag for its kind of environment, kEnvWindows on native Windows. Four bytes of
  // padding follow, so the pointers start at offset 8.
  unsigned environment;
  void *(*memalloc)(size_t);
  void (*memfree)(void *);
  // Called for real, not only looked at: the `! main` event calls this with 1 and
  // set_signal_handlers with null, and prints what they return. The other pointers are reported
  // just as set or null.
  int (*daemonize)(int foreground);
  int (*set_signal_handlers)(void *);
  char *(*conv_to_win_path)(const char *);
  int32_t (*winpid_to_pid)(uint32_t);
  // Two spare pointers that complete the record: 8 bytes for the tag and its padding, six pointers
  // (48) and these two (16) make 72.
  void (*reserved[2])();
};

// The character code itself, 0x57, is the value stored in fsp_fuse_env::environment.
inline constexpr unsigned kEnvWindows = 'W';

// Both halves are spelled as 64-bit types because long has 32 bits on Windows; a long here would
// shrink the record and move every time after the first in fuse_stat.
struct fuse_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};

// Field widths and order fix the layout the file system writes through its getattr pointer. The
// compiler's own padding is relied on after st_dev, st_nlink, st_rdev and st_blksize, so changing
// one width can move what follows.
struct fuse_stat {
  uint32_t st_dev;
  uint64_t st_ino;
  uint32_t st_mode;
  // Two bytes wide and followed by two of padding: it sits at 20 and st_uid at 24.
  uint16_t st_nlink;
  uint32_t st_uid;
  uint32_t st_gid;
  uint32_t st_rdev;
  // st_rdev ends at 36, so four bytes of padding put this 64-bit field at 40.
  int64_t st_size;
  fuse_timespec st_atim;
  fuse_timespec st_mtim;
  fuse_timespec st_ctim;
  int32_t st_blksize;
  int64_t st_blocks;
  fuse_timespec st_birthtim;
};

// The record read once the file system has asked for the extended stat.
struct fuse_stat_ex {
  // Must stay first: operations take a fuse_stat pointer, and the address of st is also the
  // address of the extended record. The start-up probes always pass this larger record, so a file
  // system that fills the extra fields has room for them.
  fuse_stat st;
  // Lies at 128, just past the plain record, and holds the kUf bits. It means something only when
  // init has asked for kCapStatEx and the layer offered it.
  uint32_t st_flags;
  // With st_flags these reserved words add 4 + 12 + 16 = 32 bytes, which takes the record from 128
  // to 160.
  uint32_t reserved32[3];
  uint64_t reserved64[2];
};

// Eleven 64-bit fields without padding, 88 bytes. Block counts are in units of f_frsize, not of
// f_bsize.
struct fuse_statvfs {
  uint64_t f_bsize;
  uint64_t f_frsize;
  uint64_t f_blocks;
  uint64_t f_bfree;
  uint64_t f_bavail;
  uint64_t f_files;
  uint64_t f_ffree;
  uint64_t f_favail;
  uint64_t f_fsid;
  uint64_t f_flag;
  uint64_t f_namemax;
};

// Carries an open file between calls: open, create and opendir fill in fh, and later calls on that
// handle get it back.
struct fuse_file_info {
  int flags; // the C run-time numbering
  unsigned fh_old;
  int writepage;
  // The bit-fields of the C interface kept as one word, so that a reply can print them in a single
  // hex number.
  uint32_t bits; // direct_io 0x1, keep_cache 0x2, flush 0x4, nonseekable 0x8
  uintptr_t fh;
  uint64_t lock_owner;
};

// A two-way record: the layer fills in capable, init answers in want and may change the limits.
// Seven words and 25 reserved ones make 128 bytes.
struct fuse_conn_info {
  unsigned proto_major;
  unsigned proto_minor;
  unsigned async_read;
  unsigned max_write;
  unsigned max_readahead;
  unsigned capable;
  unsigned want;
  unsigned reserved[25];
};

// pid ends at 20, so four bytes of padding put private_data at 24; umask and the tail padding
// bring the record to 40.
struct fuse_context {
  fuse *fuse;
  uint32_t uid;
  uint32_t gid;
  int32_t pid;
  // First the data given to fsp_fuse_main_real, so that init can see it, then whatever init
  // returned.
  void *private_data;
  uint32_t umask;
};

// The int members are each padded to eight bytes, which gives 24 in all.
struct fuse_args {
  int argc;
  char **argv;
  int allocated;
};

// One entry of an option table. The pointer and two 4-byte fields make 16 bytes, the stride at
// which a table of them is walked.
struct fuse_opt {
  const char *templ;
  unsigned offset;
  int value;
};

using fuse_opt_proc_t = int (*)(void *data, const char *arg, int key, fuse_args *outargs);
using fuse_fill_dir_t = int (*)(void *buf, const char *name, const fuse_stat *st, int64_t off);

struct fuse_operations {
  int (*getattr)(const char *, fuse_stat *);
  void *getdir;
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
  void *utime;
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
  // The void pointer goes back unchanged as the filler's first argument, which is how the filler
  // finds its collector.
  int (*readdir)(const char *, void *, fuse_fill_dir_t, int64_t, fuse_file_info *);
  int (*releasedir)(const char *, fuse_file_info *);
  int (*fsyncdir)(const char *, int, fuse_file_info *);
  // The result replaces the program's data pointer as private data and is what destroy receives at
  // the end.
  void *(*init)(fuse_conn_info *);
  void (*destroy)(void *);
  int (*access)(const char *, int);
  int (*create)(const char *, uint32_t, fuse_file_info *);
  int (*ftruncate)(const char *, int64_t, fuse_file_info *);
  int (*fgetattr)(const char *, fuse_stat *, fuse_file_info *);
  void *lock;
  int (*utimens)(const char *, const fuse_timespec *);
  void *bmap;
  // Slot 38 holds flags, so it must be kept out of any test for a function being present.
  uint32_t flagWord; // nullpath_ok, nopath, utime_omit_ok; padded to the next slot
  void *ioctl;
  void *poll;
  void *write_buf;
  void *read_buf;
  void *flock;
  void *fallocate;
  // Slot 45, past the flags word and six slots that are not called.
  int (*getpath)(const char *, char *, size_t, fuse_file_info *);
  void *reserved01;
  void *reserved02;
  void *statfs_x;
  void *setvolname;
  void *exchange;
  void *getxtimes;
  void *setbkuptime;
  int (*setchgtime)(const char *, const fuse_timespec *);
  int (*setcrtime)(const char *, const fuse_timespec *);
  int (*chflags)(const char *, uint32_t);
  void *setattr_x;
  void *fsetattr_x;
};

using fsp_fuse_main_real_t = int (*)(fsp_fuse_env *, int, char *[], const fuse_operations *, size_t,
                                     void *);
using fsp_fuse_exit_t = void (*)(fsp_fuse_env *, fuse *);
using fsp_fuse_get_context_t = fuse_context *(*)(fsp_fuse_env *);
using fsp_fuse_notify_t = int (*)(fsp_fuse_env *, fuse *, const char *, uint32_t);

// The `capable` bits the layer offers at init.
inline constexpr unsigned kCapAsyncRead = 1u << 0;
// Bits of capable and want. Init turns kCapStatEx, kCapCaseInsensitive and kCapDeleteAccess into
// state that later requests depend on.
inline constexpr unsigned kCapBigWrites = 1u << 5;
inline constexpr unsigned kCapDontMask = 1u << 6;
inline constexpr unsigned kCapReaddirPlus = 1u << 21;
inline constexpr unsigned kCapReadOnly = 1u << 22;
inline constexpr unsigned kCapStatEx = 1u << 23;
inline constexpr unsigned kCapDeleteAccess = 1u << 24;
inline constexpr unsigned kCapCaseInsensitive = 1u << 29;
// Offered when the controller's `mount` gives no word of its own. The bits add up to 0x21E00061.
inline constexpr unsigned kLayerCapable = kCapAsyncRead | kCapBigWrites | kCapDontMask |
                                          kCapReaddirPlus | kCapReadOnly | kCapStatEx |
                                          kCapDeleteAccess | kCapCaseInsensitive;

// The mask of access(path, mask) that asks whether the entry may be deleted.
inline constexpr int kDeleteOk = 0x40000000;

// Open flags in the Windows C run-time numbering.
inline constexpr int kORdOnly = 0;
// The access mode is a value in the low two bits, not a set of flags: reading is 0, so it cannot
// be found by testing a bit.
inline constexpr int kOWrOnly = 1;
inline constexpr int kORdWr = 2;
inline constexpr int kOCreat = 0x100;
inline constexpr int kOExcl = 0x400;
// 0x100 + 0x400 + 2 = 0x502: create, fail if the name exists, open for both reading and writing.
inline constexpr int kCreateFlags = kOCreat | kOExcl | kORdWr;

// st_mode types and the attribute bits of st_flags.
inline constexpr uint32_t kSIfMt = 0xF000;
// Compare only after masking with kSIfMt: mode 0x41ED gives 0x4000, a directory, but a block
// device's 0x6000 also contains this bit.
inline constexpr uint32_t kSIfDir = 0x4000;
inline constexpr uint32_t kSIfLnk = 0xA000;
// Independent bits that may be combined, so a hidden system file has 0x8080. They belong to
// st_flags; the same numbers in st_mode have other meanings.
inline constexpr uint32_t kUfReadOnly = 0x1000;
inline constexpr uint32_t kUfHidden = 0x8000;
inline constexpr uint32_t kUfSystem = 0x80;
inline constexpr uint32_t kUfArchive = 0x800;

// These checks stop the build when a record's layout drifts, since a wrong offset would otherwise
// show only as wrong values at run time.
static_assert(sizeof(fsp_fuse_env) == 72);
static_assert(sizeof(fuse_timespec) == 16);
// Picks the members that follow padding or a change of width, where a mistaken type would first
// show.
static_assert(offsetof(fuse_stat, st_ino) == 8 && offsetof(fuse_stat, st_mode) == 16 &&
              offsetof(fuse_stat, st_nlink) == 20 && offsetof(fuse_stat, st_uid) == 24 &&
              offsetof(fuse_stat, st_rdev) == 32 && offsetof(fuse_stat, st_size) == 40 &&
              offsetof(fuse_stat, st_atim) == 48 && offsetof(fuse_stat, st_blksize) == 96 &&
              offsetof(fuse_stat, st_blocks) == 104 && offsetof(fuse_stat, st_birthtim) == 112);
static_assert(sizeof(fuse_stat) == 128);
static_assert(offsetof(fuse_stat_ex, st_flags) == 128 && sizeof(fuse_stat_ex) == 160);
static_assert(sizeof(fuse_statvfs) == 88);
static_assert(offsetof(fuse_file_info, bits) == 12 && offsetof(fuse_file_info, fh) == 16 &&
              sizeof(fuse_file_info) == 32);
static_assert(offsetof(fuse_conn_info, capable) == 20 && offsetof(fuse_conn_info, want) == 24 &&
              sizeof(fuse_conn_info) == 128);
static_assert(offsetof(fuse_context, uid) == 8 && offsetof(fuse_context, pid) == 16 &&
              offsetof(fuse_context, private_data) == 24 && offsetof(fuse_context, umask) == 32 &&
              sizeof(fuse_context) == 40);
static_assert(offsetof(fuse_args, argv) == 8 && sizeof(fuse_args) == 24);
static_assert(offsetof(fuse_opt, offset) == 8 && sizeof(fuse_opt) == 16);
static_assert(sizeof(fuse_operations) == 58 * 8);
// Fixed points along the table: the total size alone would not notice two slots swapped or one
// missing here and one extra there.
static_assert(offsetof(fuse_operations, open) == 14 * 8 &&
              offsetof(fuse_operations, init) == 29 * 8 &&
              offsetof(fuse_operations, fgetattr) == 34 * 8 &&
              offsetof(fuse_operations, flagWord) == 38 * 8 &&
              offsetof(fuse_operations, getpath) == 45 * 8 &&
              offsetof(fuse_operations, setchgtime) == 53 * 8 &&
              offsetof(fuse_operations, chflags) == 55 * 8);

} // namespace parlin::standin::abi
