/*
 * Checks how a Windows entry's attributes, reparse tag, times, size and allocation turn into stat
 * and statvfs records, and how mode, flag and time changes are written back. The first tests hand
 * made-up records to the conversion functions and touch no disk. Those built on the fixture run a
 * Mirror over a temporary tree, change entries through one side and compare with what direct Win32
 * calls report for the same entry. Failures are expected as negative errno numbers, and several
 * tests also check that a failed call leaves the caller's record or the file as it was. Where Wine
 * behaves differently, the comparison is masked or skipped.
 */
#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/errors.h"
#include "mirror/file_handle.h"
#include "mirror/filetime.h"
#include "mirror/mirror.h"
#include "mirror/stat.h"
#include "mirror/volume.h"
#include "on_wine.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace parlin::mirror {
namespace {

using fusehost::kDeleteOk;
using fusehost::Stat;
using fusehost::Statvfs;
using fusehost::Timespec;

// Windows marks a tag as a name surrogate, an entry standing for another one, with bit 0x20000000.
// The three tags starting with 0xA carry it; 0x8 and 0x9 do not, which is why the last two must be
// shown as the plain file or directory they are.
constexpr uint32_t kSymlink = 0xA000000C;
constexpr uint32_t kJunction = 0xA0000003;
constexpr uint32_t kOtherSurrogate = 0xA0000019;
constexpr uint32_t kDedup = 0x80000013;       // not a surrogate
constexpr uint32_t kCloudFolder = 0x9000601A; // not a surrogate

// Attributes and reparse tag as Windows reports them, through classification and fillStat.
TEST(ModeClassification, AttributesAndTagsGiveTheStatMode) {
  // The attribute numbers add up from read-only 0x1, hidden 0x2, system 0x4, directory 0x10,
  // archive 0x20 and reparse point 0x400. So 0x411 is a read-only reparse directory: with the
  // symbolic link tag it gives 0120500, with the junction tag 0100500, a regular file in spite of
  // its directory bit.
  struct Case {
    const char *what;
    uint32_t attributes, tag;
    uint32_t wantMode;
    bool surrogate; // the following stat opens the final target
  } cases[] = {
      {"file", 0x20, 0, 0100700, false},
      {"hidden system file", 0x26, 0, 0100700, false},
      {"read-only file", 0x21, 0, 0100500, false},
      {"directory", 0x10, 0, 0040700, false},
      // Windows does not honour read-only on a directory: it stays writable.
      {"read-only directory", 0x11, 0, 0040700, false},
      {"tag without the reparse bit", 0x10, kSymlink, 0040700, false},
      {"symbolic link to a file", 0x420, kSymlink, 0120700, true},
      {"symbolic link to a directory", 0x410, kSymlink, 0120700, true},
      {"read-only symbolic link", 0x411, kSymlink, 0120500, true},
      {"junction", 0x410, kJunction, 0100700, true},
      {"read-only junction", 0x411, kJunction, 0100500, true},
      {"other name surrogate", 0x410, kOtherSurrogate, 0100700, true},
      {"deduplicated file", 0x420, kDedup, 0100700, false},
      {"cloud directory", 0x410, kCloudFolder, 0040700, false},
  };
  for (const Case &c : cases) {
    FileInfo info;
    // The two steps are tested together because neither gives the final mode alone: classifyMode
    // leaves the type bits out for a plain file, and fillStat adds the regular file type when no
    // known type is present.
    info.mode = classifyMode(c.attributes, c.tag);
    Stat st;
    Mirror::fillStat(st, info, 1);
    EXPECT_EQ(st.st_mode, c.wantMode) << c.what;
    // Takes attributes as well as the tag, since a tag without the 0x400 bit means nothing: the
    // row with 0x10 and the symbolic link tag must answer false.
    EXPECT_EQ(isNameSurrogate(c.attributes, c.tag), c.surrogate) << c.what;
  }
}

// Splits a 64-bit count of 100 ns ticks into the two halves of a FILETIME. The first cast drops
// the upper 32 bits on purpose; the shift brings them into the second field.
FILETIME fileTime(uint64_t ticks) {
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

TEST(FillStat, WithTheWindowsRecord) {
  FileInfo info;
  info.size = 5000000000;
  info.mtime = {1700000000, 123456700};
  // No type bits here, so the expected 0100500 also shows fillStat supplying the regular file
  // type.
  info.mode = 0500;
  info.winData.dwFileAttributes = 0x27; // read-only, hidden, system, archive
  // One tick after 1970, so 100 ns. The creation time below is 5000000 ticks before 1970, half a
  // second, and must come out as second -1 plus 500000000 ns: the nanosecond part stays positive
  // and the second is rounded down.
  info.winData.ftLastAccessTime = fileTime(116444736000000001);
  info.winData.ftCreationTime = fileTime(116444735995000000);
  Stat st;
  // Filled with values that differ from the expected ones, so that a field fillStat forgets to
  // write shows up. Only st_dev is expected to keep its value.
  st.st_dev = 7, st.st_ino = 8, st.st_uid = 9, st.st_gid = 10, st.st_blocks = 11, st.st_flags = 12;
  Mirror::fillStat(st, info, 0x123456789ABCDEF0);
  EXPECT_EQ(st.st_ino, 0x123456789ABCDEF0u);
  // Attributes 0x27 hold all four bits that have a flag: read-only gives 0x1000, hidden 0x8000,
  // system 0x80 and archive 0x800.
  EXPECT_EQ(st.st_flags, 0x1000u | 0x8000u | 0x80u | 0x800u);
  EXPECT_EQ(st.st_size, 5000000000);
  EXPECT_EQ(st.st_mode, 0100500u);
  EXPECT_EQ(st.st_mtim, info.mtime);
  // The Windows attribute record has no change time, so the modification time serves for both.
  EXPECT_EQ(st.st_ctim, info.mtime);
  EXPECT_EQ(st.st_atim, (Timespec{0, 100}));
  EXPECT_EQ(st.st_birthtim, (Timespec{-1, 500000000}));
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_blocks, 9765625); // no allocation known: the size, in 512-byte blocks
  // Fields it does not own are left as handed in.
  EXPECT_EQ(st.st_dev, 7u);
}

// Sparse files take fewer blocks than their size; du and cp --sparse rely on it. Every file
// counts its allocation, whatever its size; only where that is unknown, its size.
TEST(FillStat, BlocksComeFromTheAllocation) {
  // Blocks are 512 bytes: 4096 allocated gives 8, and 69632 gives 136 even though the file is only
  // 65536 long. An allocation of -1 means unknown and falls back to the size rounded up, so 100
  // bytes give 1 block, whereas an allocation of 0 is a real answer and gives 0. A directory
  // reports 0 whatever its allocation.
  struct Case {
    int64_t size, allocation;
    uint32_t mode;
    int64_t blocks;
  } cases[] = {{1 << 30, 0, 0700, 0},        {1 << 30, 4096, 0700, 8},
               {1 << 30, -1, 0700, 2097152}, {65536, 69632, 0700, 136},
               {65535, 65536, 0700, 128},    {100, 4096, 0700, 8},
               {5000, 8192, 0700, 16},       {100, -1, 0700, 1},
               {0, 4096, 0700, 8},           {4096, 4096, kModeDir | 0700, 0}};
  for (const Case &c : cases) {
    FileInfo info;
    info.size = c.size;
    info.allocation = c.allocation;
    info.mode = c.mode;
    Stat st;
    Mirror::fillStat(st, info, 1);
    EXPECT_EQ(st.st_blocks, c.blocks) << c.size << " bytes, " << c.allocation << " allocated";
  }
}

TEST(FillStat, OnlyThePermissionBitsAndTheTypeMakeTheMode) {
  FileInfo info;
  // A foreign type and bits above 0777 never reach st_mode.
  info.mode = 0010000 | 06755;
  Stat st;
  // Set beforehand because the record below has no attributes: the flags must be overwritten with
  // 0, not merged with what the caller had.
  st.st_flags = 12;
  Mirror::fillStat(st, info, 1);
  EXPECT_EQ(st.st_mode, 0100755u);
  EXPECT_EQ(st.st_flags, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
}

// Windows only: Wine never refuses the attribute query of an entry held without sharing.
TEST(SharingViolationFallback, DescribesFromTheDirectoryEntryUnlessReparsePoint) {
  // Built by hand, so the conversion can be checked without having to provoke a sharing violation.
  WIN32_FIND_DATAW found{};
  found.dwFileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  found.nFileSizeHigh = 2;
  found.nFileSizeLow = 5;
  found.ftLastWriteTime = fileTime(116444736000000001);
  found.ftLastAccessTime = fileTime(116444735995000000);
  FileInfo info;
  // A code of 0 is success. This must be an ASSERT, as the checks below would otherwise read a
  // record that was never filled.
  ASSERT_EQ(describeDirectoryEntry(found, info).code(), 0u);
  Stat st;
  Mirror::fillStat(st, info, 1);
  EXPECT_EQ(st.st_mode, 0100500u);
  EXPECT_EQ(st.st_flags, 0x1000u | 0x8000u | 0x80u);
  // The high half counts units of 4 GiB: 2 and 5 make 8589934597 bytes. A mix-up of the halves or
  // a 32-bit shift would lose the 2.
  EXPECT_EQ(st.st_size, (int64_t{2} << 32) + 5);
  EXPECT_EQ(st.st_mtim, (Timespec{0, 100}));
  EXPECT_EQ(st.st_atim, (Timespec{-1, 500000000}));

  found.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  ASSERT_EQ(describeDirectoryEntry(found, info).code(), 0u);
  EXPECT_TRUE(info.isDir());

  // Its tag is not in the directory entry: a link must not pass for a file.
  found.dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ARCHIVE;
  // The caller gets the sharing violation back, the very error that made it try the directory
  // entry, instead of a description that might be wrong.
  EXPECT_EQ(describeDirectoryEntry(found, info).code(),
            static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
}

TEST(AttributeFlags, FourAttributesTravelAsStFlagsAndBack) {
  constexpr uint32_t RO = FILE_ATTRIBUTE_READONLY, H = FILE_ATTRIBUTE_HIDDEN,
                     S = FILE_ATTRIBUTE_SYSTEM, A = FILE_ATTRIBUTE_ARCHIVE,
                     D = FILE_ATTRIBUTE_DIRECTORY, N = FILE_ATTRIBUTE_NORMAL,
                     T = FILE_ATTRIBUTE_TEMPORARY, C = FILE_ATTRIBUTE_COMPRESSED;
  // Attributes without a flag of their own, such as normal, directory and temporary, vanish on the
  // way out: directory with hidden reads as 0x8000 alone. The last row joins all four, 0x1000,
  // 0x8000, 0x80 and 0x800, into 0x9880.
  struct Case {
    uint32_t attributes, flags;
  } reads[] = {{0, 0},    {N, 0},     {RO, 0x1000},    {H, 0x8000},
               {S, 0x80}, {A, 0x800}, {D | H, 0x8000}, {RO | H | S | A | T, 0x9880}};
  for (const Case &c : reads)
    EXPECT_EQ(stFlagsOf(c.attributes), c.flags) << std::hex << c.attributes;

  // Writing clears the four mapped attributes and then sets those the flags ask for. In the fourth
  // row hidden is cleared and system set, while directory, temporary and compressed pass through
  // unchanged.
  struct Change {
    uint32_t current, flags, want;
  } changes[] = {
      {A, 0x8000, H},                       // exactly the four: archive goes, hidden comes
      {N, 0x1000, RO},                      // "none" is only valid alone
      {RO | H | S | A, 0, 0},               // emptied: the caller writes NORMAL
      {D | T | C | H, 0x80, D | T | C | S}, // every other bit stays
      {A, 0x1 | 0x2 | 0x800 | 0x10000, A},  // bits that are no attribute are ignored
  };
  // The result may be 0, as in the third row. Windows takes 0 in SetFileAttributes as no request
  // at all, so that case has to be turned into the normal attribute before it is written.
  for (const Change &c : changes)
    EXPECT_EQ(attributesWithFlags(c.current, c.flags), c.want)
        << std::hex << c.current << " " << c.flags;
}

TEST(InodeNumber, StablePerPathWhateverTheCase) {
  // Includes pairs that a careless hash would merge, such as "/a/b" and "/ab", and names of
  // two-byte and four-byte UTF-8 characters.
  const std::string names[] = {"/", "/a", "/b", "/a/b", "/ab", "/été", "/\xF0\x9F\x98\x80"};
  std::set<uint64_t> seen;
  for (const std::string &n : names) {
    EXPECT_NE(inodeNumber(n), 0u) << n;
    EXPECT_EQ(inodeNumber(n), inodeNumber(n)) << n;
    seen.insert(inodeNumber(n));
  }
  // The set drops duplicates, so its size equals the number of names only if no two of them share
  // an inode number.
  EXPECT_EQ(seen.size(), std::size(names));

  // Case is ignored beyond ASCII too, in accented Latin and Greek letters, to match how Windows
  // looks names up.
  struct Same {
    const char *a, *b;
  } same[] = {{"/Dir/File.TXT", "/dir/file.txt"}, {"/ÉTÉ", "/été"}, {"/Ω", "/ω"}};
  for (const Same &c : same)
    EXPECT_EQ(inodeNumber(c.a), inodeNumber(c.b)) << c.a;
  // These two characters differ only in their last UTF-8 byte, and in UTF-16 only in the second
  // half of the surrogate pair, so both halves must count.
  EXPECT_NE(inodeNumber("/\xF0\x9F\x98\x80"), inodeNumber("/\xF0\x9F\x98\x81"));
  // Bytes that are no UTF-8 still name distinct entries.
  EXPECT_NE(inodeNumber("/\xFF"), inodeNumber("/\xFE"));

  // A listing hashes directory and name apart, with the same result.
  EXPECT_EQ(inodeNumber("/d/sub", "Name"), inodeNumber("/D/SUB/name"));
  // The root already ends in a slash, so joining must not add a second one: the pair has to hash
  // as "/x", not as "//x".
  EXPECT_EQ(inodeNumber("/", "x"), inodeNumber("/x"));
}

TEST(VolumeFigures, WholeBlocksOnly) {
  Statvfs st;
  // Each figure is rounded down to whole 4096-byte blocks: 8191 gives 1, 40961 gives 10 and 10000
  // gives 2. Rounding up would promise space that is not there.
  fillStatvfs(st, /*available=*/8191, /*total=*/40961, /*free=*/10000);
  EXPECT_EQ(st.f_bsize, 4096u);
  EXPECT_EQ(st.f_frsize, 4096u);
  EXPECT_EQ(st.f_blocks, 10u);
  EXPECT_EQ(st.f_bfree, 2u);
  EXPECT_EQ(st.f_bavail, 1u); // a quota below the free space
  EXPECT_EQ(st.f_namemax, 255u);
  // The five fields fillStatvfs has no figure for stay zero, checked in one go through their sum.
  EXPECT_EQ(st.f_files + st.f_ffree + st.f_favail + st.f_fsid + st.f_flag, 0u);
}

// 1970-01-01 as a FILETIME.
constexpr uint64_t kEpoch = 116444736000000000;

// The inverse of fileTime, used to compare times that Windows hands back as FILETIME.
uint64_t ticksOf(const FILETIME &ft) { return fileTimeTicks(ft.dwLowDateTime, ft.dwHighDateTime); }

// The mirror on a real tree.
class AttributesTest : public ::testing::Test {
protected:
  AttributesTest() : fs(NewMirror(tree.root())) {}

  // Sets both times directly through Windows, so that the stat tests do not depend on Utimens. The
  // backup flag is what lets CreateFileW open a directory, and the null argument leaves the
  // creation time alone. A failed ASSERT only leaves this helper; the calling test goes on.
  void setTimes(const std::string &rel, uint64_t write, uint64_t access) const {
    base::UniqueHandle h(::CreateFileW(tree.wide(rel).c_str(), FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(h);
    FILETIME w = fileTime(write), a = fileTime(access);
    ASSERT_TRUE(::SetFileTime(h.get(), nullptr, &a, &w));
  }
  struct Times {
    uint64_t creation, access, write;
  };
  // Reads the times through a handle opened for attributes only, with read, write and delete
  // sharing (7), so it gets along with other open handles. If the open fails, the test is marked
  // failed and the times come back as zeros.
  Times timesOf(const std::string &rel) const {
    base::UniqueHandle h(::CreateFileW(tree.wide(rel).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILETIME c{}, a{}, w{};
    EXPECT_TRUE(h && ::GetFileTime(h.get(), &c, &a, &w)) << rel;
    return {ticksOf(c), ticksOf(a), ticksOf(w)};
  }
  // The reference the mirror's answers are compared with. On failure it records a test failure and
  // returns a zeroed record, so the comparison that follows will probably fail as well.
  WIN32_FILE_ATTRIBUTE_DATA windowsData(const std::string &rel) const {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    EXPECT_TRUE(::GetFileAttributesExW(tree.wide(rel).c_str(), GetFileExInfoStandard, &d));
    return d;
  }

  // Must stay declared before the mirror: members are built in this order, and the constructor
  // passes the tree's root to NewMirror. Destruction runs the other way, so the mirror is gone
  // before the tree is.
  testing::TempTree tree;
  std::unique_ptr<Mirror> fs;
};

TEST_F(AttributesTest, GetattrModesSizesFlagsAndInodes) {
  tree.write("f.txt", "hello");
  tree.write("run.exe", "MZ");
  tree.write("ro.txt", "");
  ASSERT_TRUE(tree.setAttributes("ro.txt", FILE_ATTRIBUTE_READONLY));
  tree.write("hidden.sys", "x");
  ASSERT_TRUE(tree.setAttributes("hidden.sys", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  tree.mkdir("d");
  constexpr uint32_t kReadOnly = 0x1000, kHidden = 0x8000, kSystem = 0x80, kArchive = 0x800;
  // A size of -1 means the size is not compared, used for directories. The masks leave out bits
  // the test does not fix, such as the archive bit Windows gives new files.
  struct Case {
    std::string path;
    uint32_t mode;
    int64_t size;
    uint32_t flags, flagsMask; // only the bits of the mask are compared
  } cases[] = {
      {"/f.txt", 0100700, 5, 0, kReadOnly | kHidden | kSystem},
      {"/run.exe", 0100700, 2, 0, kReadOnly | kHidden | kSystem},
      {"/ro.txt", 0100500, 0, kReadOnly, kReadOnly | kHidden | kSystem},
      {"/hidden.sys", 0100700, 1, kHidden | kSystem, kReadOnly | kHidden | kSystem},
      {"/d", 0040700, -1, 0, kReadOnly | kSystem | kArchive},
      {"/", 0040700, -1, 0, kSystem},
  };
  std::set<uint64_t> inodes;
  for (const Case &c : cases) {
    Stat st;
    ASSERT_EQ(fs->Getattr(c.path, st, fusehost::kNoHandle), 0) << c.path;
    EXPECT_EQ(st.st_mode, c.mode) << c.path;
    if (c.size >= 0) {
      EXPECT_EQ(st.st_size, c.size) << c.path;
    }
    EXPECT_EQ(st.st_flags & c.flagsMask, c.flags) << c.path;
    // Compares every flag, including those outside the mask, with the attributes Windows reports.
    // Cutting off the leading slash turns "/" into the empty relative path, the root itself.
    EXPECT_EQ(st.st_flags, stFlagsOf(windowsData(c.path.substr(1)).dwFileAttributes)) << c.path;
    EXPECT_EQ(st.st_nlink, 1u) << c.path;
    EXPECT_EQ(st.st_ino, inodeNumber(c.path)) << c.path;
    inodes.insert(st.st_ino);
  }
  EXPECT_EQ(inodes.size(), std::size(cases));
  // Asking in another case must find the same file and give the same inode number, or one file
  // would look like two.
  Stat upper;
  ASSERT_EQ(fs->Getattr("/F.TXT", upper, fusehost::kNoHandle), 0);
  EXPECT_EQ(upper.st_ino, inodeNumber("/f.txt"));
}

TEST_F(AttributesTest, GetattrTimes) {
  tree.write("f.txt", "x");
  tree.mkdir("d");
  // 1960 with a fraction: a negative second and a positive nanosecond count.
  const uint64_t kWrite = 113288256002500001, kAccess = 133500000001234567;
  for (const char *rel : {"f.txt", "d"}) {
    setTimes(rel, kWrite, kAccess);
    Stat st;
    ASSERT_EQ(fs->Getattr(std::string("/") + rel, st, fusehost::kNoHandle), 0);
    // The write time lies 3156479997499999 ticks before 1970, which becomes second -315648000 plus
    // 250000100 ns. The odd last tick shows that the full 100 ns precision survives.
    EXPECT_EQ(st.st_mtim, ticksToTimespec(kWrite)) << rel;
    EXPECT_GT(st.st_mtim.tv_nsec, 0) << rel;
    EXPECT_LT(st.st_mtim.tv_sec, 0) << rel;
    EXPECT_EQ(st.st_atim, ticksToTimespec(kAccess)) << rel;
    EXPECT_EQ(st.st_ctim, st.st_mtim) << rel;
    FILETIME created = windowsData(rel).ftCreationTime;
    EXPECT_EQ(st.st_birthtim, ticksToTimespec(ticksOf(created))) << rel;
  }
}

TEST_F(AttributesTest, GetattrFailuresKeepTheCauseAndLeaveTheRecord) {
  tree.write("f.txt", "x");
  // -2 is ENOENT and -22 EINVAL. A file used as a directory also gives -2, since Windows reports a
  // path that was not found. The last path needs its explicit length, as a literal would end at
  // the embedded NUL; a lookup that stopped there would ask for "/f" and answer -2 instead.
  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {"/missing", -2},
      {"/missing/child", -2},
      {"/f.txt/child", -2},
      {std::string("/f\0.txt", 7), -22},
  };
  for (const Case &c : cases) {
    Stat st;
    EXPECT_EQ(fs->Getattr(c.path, st, fusehost::kNoHandle), c.want);
    // The record starts out zeroed, so any value here would mean that a failed call had written to
    // it.
    EXPECT_EQ(st.st_mode, 0u);
    EXPECT_EQ(st.st_nlink, 0u);
  }
}

// The stat by name asks below GetFileAttributesExW: it must find what that finds, for the
// names Windows would rewrite outside the extended form too, and fail as it fails.
TEST_F(AttributesTest, GetattrByNameAgreesWithGetFileAttributesEx) {
  // Outside the extended path form Windows takes CON, NUL and aux.txt for devices and strips
  // trailing dots and spaces. Each file is filled with its own name, so that the reads at the end
  // can tell them apart.
  const std::string files[] = {"f.txt",     "CON",       "NUL",       "aux.txt",
                               "trailing.", "trailing ", "Mixed.Case"};
  for (const std::string &rel : files)
    tree.write(rel, rel);
  tree.mkdir("d");
  ASSERT_TRUE(tree.setAttributes("aux.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  setTimes("f.txt", 113288256002500001, 133500000001234567);
  struct Case {
    std::string fuse, rel; // rel as the direct call names it
  } cases[] = {
      {"/f.txt", "f.txt"},
      {"/CON", "CON"},
      {"/nul", "NUL"},
      {"/aux.txt", "aux.txt"},
      {"/trailing.", "trailing."},
      {"/trailing ", "trailing "},
      {"/mIXED.cASE", "Mixed.Case"},
      {"/d", "d"},
      {"/", ""},
      {"/trailing", "trailing"}, // the dot and the space are part of the names
      {"/missing", "missing"},
      {"/missing/x", "missing/x"},
      {"/f.txt/x", "f.txt/x"},
  };
  for (const Case &c : cases) {
    WIN32_FILE_ATTRIBUTE_DATA want{};
    std::wstring wide = tree.wide(c.rel);
    bool found = ::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &want);
    // The expected error is not written down but taken from the direct call on the same path.
    // GetLastError has to be read right after that call, before another one can replace its value.
    int wantRc = found ? 0 : toErrno(base::WinError(::GetLastError()));
    Stat st;
    ASSERT_EQ(fs->Getattr(c.fuse, st, fusehost::kNoHandle), wantRc) << c.fuse;
    if (!found)
      continue;
    EXPECT_EQ(st.st_size,
              static_cast<int64_t>((uint64_t{want.nFileSizeHigh} << 32) | want.nFileSizeLow))
        << c.fuse;
    EXPECT_EQ(st.st_flags, stFlagsOf(want.dwFileAttributes)) << c.fuse;
    // classifyMode already yields the directory type but no type for a file, so the regular file
    // bit is added here as fillStat does. The tag is 0 because none of these entries is a reparse
    // point.
    const uint32_t type = (want.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : kModeReg;
    EXPECT_EQ(st.st_mode, classifyMode(want.dwFileAttributes, 0) | type) << c.fuse;
    EXPECT_EQ(st.st_mtim, ticksToTimespec(ticksOf(want.ftLastWriteTime))) << c.fuse;
    EXPECT_EQ(st.st_atim, ticksToTimespec(ticksOf(want.ftLastAccessTime))) << c.fuse;
    EXPECT_EQ(st.st_birthtim, ticksToTimespec(ticksOf(want.ftCreationTime))) << c.fuse;
  }
  // Each of the names of a file reads back its own content: none was taken for another.
  for (const std::string &rel : files)
    EXPECT_EQ(tree.read(rel), rel);
}

// st_blocks is the allocation SRC reports, for files of every size, whether the file is
// described by name, through its handle or in its folder's listing.
TEST_F(AttributesTest, BlocksAreTheSourceAllocationEveryWay) {
  // Covers an empty file, two written ones and one whose end is moved without writing, where size
  // and allocation differ most.
  struct Case {
    std::string name;
    int64_t size;
    bool sparse; // the size set without writing, where Windows allocates nothing
  } cases[] = {
      {"empty", 0, false},
      {"small", 5000, false},
      {"hundred-kib", 100 * 1024, false},
      {"sparse", int64_t{1} << 30, true},
  };
  tree.mkdir("d");
  for (const Case &c : cases) {
    // The handle belongs to the loop body and is closed before the next file, so nothing is still
    // open for writing when the folder is listed.
    base::UniqueHandle h(::CreateFileW(tree.wide("d/" + c.name).c_str(), GENERIC_WRITE, 0, nullptr,
                                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h) << c.name;
    if (c.sparse) {
      // Moves the end of the file to 1 GiB without writing a byte.
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile.QuadPart = c.size;
      ASSERT_TRUE(::SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end));
    } else {
      std::string bytes(static_cast<size_t>(c.size), 'b');
      DWORD done = 0;
      ASSERT_TRUE(
          ::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    }
  }
  std::map<std::string, Stat> listed;
  // Copies each record, as the comparison happens only after Readdir has returned. An entry handed
  // over without a record is left out and fails the count check below.
  auto fill = [&](const char *name, const Stat *st, int64_t) {
    if (st)
      listed[name] = *st;
    return true;
  };
  ASSERT_EQ(fs->Readdir("/d", fill, 0, 0), 0);
  for (const Case &c : cases) {
    base::UniqueHandle h(::CreateFileW(tree.wide("d/" + c.name).c_str(), GENERIC_READ,
                                       base::kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    FILE_STANDARD_INFO standard{};
    ASSERT_TRUE(
        h && ::GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard))
        << c.name;
    ASSERT_EQ(standard.EndOfFile.QuadPart, c.size) << c.name;
    // Rounds up to 512-byte blocks: 8192 allocated bytes give 16. The next two checks make sure
    // the reference itself is sensible, covering the size for written files and staying below it
    // for the sparse one.
    const int64_t want = (standard.AllocationSize.QuadPart + 511) / 512;
    if (c.size > 0 && !c.sparse) {
      EXPECT_GE(want * 512, c.size) << c.name;
    }
    if (c.sparse) {
      EXPECT_LT(want * 512, c.size) << c.name;
    }
    const std::string fuse = "/d/" + c.name;
    Stat byName, byHandle;
    ASSERT_EQ(fs->Getattr(fuse, byName, fusehost::kNoHandle), 0) << c.name;
    ASSERT_EQ(fs->Getattr(fuse, byHandle, fileHandleOf(h.get())), 0) << c.name;
    EXPECT_EQ(byName.st_blocks, want) << c.name;
    EXPECT_EQ(byHandle.st_blocks, want) << c.name;
    ASSERT_TRUE(listed.count(c.name)) << c.name;
    EXPECT_EQ(listed[c.name].st_blocks, want) << c.name;
  }
}

TEST_F(AttributesTest, GetattrWithAHandleDescribesTheOpenFile) {
  tree.write("a.txt", "a");
  tree.write("bbbb.txt", "bbbb");
  // Delete sharing is needed for what follows: without it Windows would refuse both the rename and
  // the delete while this handle is open.
  base::UniqueHandle b(::CreateFileW(tree.wide("bbbb.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(b);
  const auto fh = static_cast<fusehost::FileHandle>(reinterpret_cast<uintptr_t>(b.get()));
  // The path only names the file for st_ino: the layer passes the one it was opened with.
  Stat st;
  // Path and handle disagree on purpose. Size 4 belongs to the open bbbb.txt, as a.txt holds one
  // byte, while the inode number comes from the path.
  ASSERT_EQ(fs->Getattr("/a.txt", st, fh), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(st.st_mode, 0100700u);
  EXPECT_EQ(st.st_ino, inodeNumber("/a.txt"));

  // Renamed and then deleted under the handle: still described, through it.
  ASSERT_TRUE(::MoveFileExW(tree.wide("bbbb.txt").c_str(), tree.wide("moved.txt").c_str(), 0));
  DWORD written = 0;
  // Writes from the start of the file over its 4 bytes and beyond, so a size of 8 can only come
  // from the file as it is now, not from an earlier description.
  ASSERT_TRUE(::WriteFile(b.get(), "12345678", 8, &written, nullptr));
  Stat moved;
  ASSERT_EQ(fs->Getattr("/bbbb.txt", moved, fh), 0);
  EXPECT_EQ(moved.st_size, 8);
  EXPECT_EQ(moved.st_ino, inodeNumber("/bbbb.txt"));
  ASSERT_TRUE(::DeleteFileW(tree.wide("moved.txt").c_str()));
  EXPECT_EQ(fs->Getattr("/bbbb.txt", moved, fh), 0);
  // Without the handle the old name is looked up on disk, where the rename has removed it.
  EXPECT_EQ(fs->Getattr("/bbbb.txt", moved, fusehost::kNoHandle), -2);

  // A directory's handle is 0: the path describes it.
  tree.mkdir("d");
  ASSERT_EQ(fs->Getattr("/d", st, 0), 0);
  EXPECT_EQ(st.st_mode, 0040700u);
}

TEST_F(AttributesTest, ChflagsSetsExactlyTheFourAttributes) {
  tree.write("f.txt", "x");
  constexpr DWORD kFour = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE;
  // The rows run in order on the same file, so each one must also clear what the row before has
  // set. The step from 0x1000 to 0x800 shows that a read-only file can still have its attributes
  // changed.
  struct Case {
    uint32_t flags;
    DWORD want; // of the four; Wine keeps the archive bit whatever is asked
  } cases[] = {
      {0x8000, FILE_ATTRIBUTE_HIDDEN},
      {0x8000 | 0x80, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {0x1000, FILE_ATTRIBUTE_READONLY},
      {0x800, FILE_ATTRIBUTE_ARCHIVE},
      {0, 0},
  };
  // On Wine the archive bit is taken out of both sides of the comparison; the other three are
  // checked everywhere.
  const DWORD compared = testing::onWine() ? kFour & ~DWORD{FILE_ATTRIBUTE_ARCHIVE} : kFour;
  for (const Case &c : cases) {
    ASSERT_EQ(fs->Chflags("/f.txt", c.flags), 0) << std::hex << c.flags;
    EXPECT_EQ(windowsData("f.txt").dwFileAttributes & compared, c.want & compared)
        << std::hex << c.flags;
    Stat st;
    ASSERT_EQ(fs->Getattr("/f.txt", st, fusehost::kNoHandle), 0);
    EXPECT_EQ(st.st_flags, stFlagsOf(windowsData("f.txt").dwFileAttributes));
  }
  tree.mkdir("d");
  ASSERT_EQ(fs->Chflags("/d", 0x8000), 0);
  // The directory bit has no flag, and it must survive the change next to the new hidden bit.
  EXPECT_EQ(windowsData("d").dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN),
            DWORD{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN});

  EXPECT_EQ(fs->Chflags("/missing", 0x8000), -2);
  EXPECT_EQ(fs->Chflags(std::string("/a\0b", 4), 0x8000), -22);
}

TEST_F(AttributesTest, CreationAndChangeTimesReportTheirFailures) {
  tree.write("f.txt", "x");
  // 500 ns are exactly 5 ticks, so the time can be read back without any rounding.
  const Timespec t{1600000000, 500};
  EXPECT_EQ(fs->Setcrtime("/f.txt", t), 0);
  EXPECT_EQ(fs->Setchgtime("/f.txt", t), 0);
  if (!testing::onWine()) { // Wine keeps no creation time of its own
    FILETIME c = windowsData("f.txt").ftCreationTime;
    EXPECT_EQ(ticksToTimespec(ticksOf(c)), (Timespec{1600000000, 500}));
  }
  for (const std::string &path : {std::string("/missing"), std::string("/no/such")}) {
    EXPECT_EQ(fs->Setcrtime(path, t), -2) << path;
    EXPECT_EQ(fs->Setchgtime(path, t), -2) << path;
  }
  // So many seconds cannot be expressed in 64-bit ticks. The file exists, so the -22 comes from
  // the time and not from the path.
  const Timespec tooLate{INT64_MAX, 0};
  EXPECT_EQ(fs->Setcrtime("/f.txt", tooLate), -22);
  EXPECT_EQ(fs->Setchgtime("/f.txt", tooLate), -22);
}

TEST_F(AttributesTest, ChmodFollowsTheOwnerWriteBit) {
  tree.write("file.txt", "content");
  tree.mkdir("empty");
  ASSERT_TRUE(tree.setAttributes("file.txt", FILE_ATTRIBUTE_HIDDEN));
  // Only the owner write bit, 0200, matters: 0444 lacks it and sets read-only, while the mode 0200
  // alone clears it again although it grants no reading. The mask 0x3 covers read-only and hidden,
  // so it also shows that hidden is kept.
  EXPECT_EQ(fs->Chmod("/file.txt", 0444), 0);
  EXPECT_EQ(tree.attributes("file.txt") & 0x3, DWORD{0x3}); // read-only, still hidden
  EXPECT_EQ(fs->Chmod("/file.txt", 0200), 0);
  EXPECT_EQ(tree.attributes("file.txt") & 0x3, DWORD{0x2});
  EXPECT_EQ(fs->Chmod("/empty", 0444), 0);
  if (!testing::onWine()) { // Wine drops read-only on directories
    EXPECT_EQ(tree.attributes("empty") & 0x11, DWORD{0x11});
  }
  EXPECT_EQ(fs->Chmod("/empty", 0644), 0);
  EXPECT_EQ(tree.attributes("empty") & 0x11, DWORD{0x10});
  EXPECT_EQ(fs->Chmod("/nothing", 0644), -2);
}

TEST_F(AttributesTest, UtimensSetsAccessAndWriteTimes) {
  tree.write("file.txt", "content");
  tree.mkdir("empty");
  for (const char *rel : {"file.txt", "empty"}) {
    uint64_t created = timesOf(rel).creation;
    // The first entry is the access time, the second the write time. Nanoseconds outside one
    // second are carried over: 1 s plus 1500000000 ns is 2.5 s, or 25000000 ticks. 5 s less 1 ns
    // is rounded down to 49999999 ticks.
    Timespec times[] = {{1, 1500000000}, {5, -1}};
    EXPECT_EQ(fs->Utimens(std::string("/") + rel, times), 0) << rel;
    Times t = timesOf(rel);
    EXPECT_EQ(t.access, kEpoch + 25000000) << rel;
    EXPECT_EQ(t.write, kEpoch + 49999999) << rel;
    if (!testing::onWine()) { // Wine keeps no creation time: it reports the write time
      EXPECT_EQ(t.creation, created) << rel;
    }
  }
}

TEST_F(AttributesTest, UtimensMarkerAndOverflowLeaveTimesAlone) {
  tree.write("file.txt", "content");
  Timespec start[] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(fs->Utimens("/file.txt", start), 0);
  // This number of seconds marks a time to be left alone: access stays at 1000 s, 10000000000
  // ticks after 1970, while write moves to 3000 s.
  Timespec markerFirst[] = {{-62135596800, 0}, {3000, 0}};
  EXPECT_EQ(fs->Utimens("/file.txt", markerFirst), 0);
  Times t = timesOf("file.txt");
  EXPECT_EQ(t.access, kEpoch + 10000000000);
  EXPECT_EQ(t.write, kEpoch + 30000000000);

  // 9300000000 s are 9.3e18 ns, more than a signed 64-bit count can hold (about 9.22e18). The
  // access time before it is valid, yet must not be applied: either both times change or neither
  // does.
  Timespec overflow[] = {{4000, 0}, {9300000000, 0}};
  EXPECT_EQ(fs->Utimens("/file.txt", overflow), -22);
  // Both times are required; an array with one entry is refused before anything is written.
  Timespec one[] = {{4000, 0}};
  EXPECT_EQ(fs->Utimens("/file.txt", one), -22);
  t = timesOf("file.txt");
  EXPECT_EQ(t.access, kEpoch + 10000000000);
  EXPECT_EQ(t.write, kEpoch + 30000000000);

  EXPECT_EQ(fs->Utimens("/nothing", start), -2);
}

TEST_F(AttributesTest, OwnershipAndExtendedAttributesAreUnsupported) {
  tree.write("file.txt", "content");
  // Starts non-empty to show that the unsupported Getxattr clears the value, so no old content can
  // pass for an attribute.
  std::string value = "stale";
  bool filled = false;
  auto fill = [&](const char *) { return filled = true; };
  std::vector<char> bytes{'v'};
  // The path does not exist, yet the answer is -40 and not -2: these calls are refused as
  // unsupported whether or not the entry is there.
  EXPECT_EQ(fs->Chown("/nothing", 0, 0), -40);
  EXPECT_EQ(fs->Setxattr("/nothing", "user.a", bytes, 0), -40);
  EXPECT_EQ(fs->Getxattr("/nothing", "user.a", value), -40);
  EXPECT_EQ(fs->Removexattr("/nothing", "user.a"), -40);
  EXPECT_EQ(fs->Listxattr("/file.txt", fill), -40);
  EXPECT_EQ(value, "");
  EXPECT_FALSE(filled);
}

TEST_F(AttributesTest, AccessIgnoresTheMask) {
  tree.write("ro.txt", "");
  ASSERT_TRUE(tree.setAttributes("ro.txt", FILE_ATTRIBUTE_READONLY));
  tree.mkdir("d");
  // Only existence counts. Write access to the read-only file is granted, and a missing entry
  // gives -2 even with mask 0.
  struct Case {
    const char *path;
    uint32_t mask;
    int want;
  } cases[] = {
      {"/ro.txt", 2 /*W_OK*/, 0}, {"/ro.txt", 7, 0},     {"/d", 7, 0}, {"/", 1, 0},
      {"/missing", 0, -2},        {"/missing/x", 4, -2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fs->Access(c.path, c.mask), c.want) << c.path << " " << c.mask;
}

// Access with the delete bit: whether deleting the entry would be refused right now.
TEST_F(AttributesTest, DeleteAccessRefusedOnlyWhenADeleteWouldBe) {
  // Sharing without the delete right. While such a handle is open, Windows refuses to open the
  // entry for deletion, which is the state the -13 rows expect.
  const DWORD kReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  tree.write("free.txt", "x");
  tree.write("ro.txt", "x");
  ASSERT_TRUE(tree.setAttributes("ro.txt", FILE_ATTRIBUTE_READONLY));
  tree.write("held.txt", "x");
  tree.write("shared.txt", "x");
  tree.mkdir("empty");
  tree.mkdir("full");
  tree.write("full/x", "x");
  tree.mkdir("helddir");
  // Other programs' handles.
  base::UniqueHandle held = tree.hold("held.txt", kReadWrite);
  base::UniqueHandle shared = tree.hold("shared.txt", kReadWrite | FILE_SHARE_DELETE);
  base::UniqueHandle heldDir = tree.hold("helddir", kReadWrite);
  // If a handle had failed to open, the entry would be free and the -13 rows below would fail for
  // the wrong reason.
  EXPECT_TRUE(held && shared && heldDir);

  struct Case {
    const char *path;
    uint32_t mask;
    int want;
  } cases[] = {
      {"/free.txt", kDeleteOk, 0},
      // Unlink clears the attribute before deleting.
      {"/ro.txt", kDeleteOk, 0},
      {"/shared.txt", kDeleteOk, 0},
      {"/held.txt", kDeleteOk, -13},
      {"/held.txt", kDeleteOk | 4, -13},
      {"/empty", kDeleteOk, 0},
      // Emptiness is the layer's own check, made by listing the directory.
      {"/full", kDeleteOk, 0},
      {"/helddir", kDeleteOk, -13},
      {"/missing", kDeleteOk, -2},
      {"/missing/x", kDeleteOk, -2},
      {"/free.txt", kDeleteOk | 2, 0},
      // Without the delete bit a holder changes nothing.
      {"/held.txt", 2, 0},
      {"/helddir", 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(fs->Access(c.path, c.mask), c.want) << c.path << " " << std::hex << c.mask;

  // The trial leaves every entry in place, and holds on to none of them.
  for (const char *rel : {"free.txt", "ro.txt", "held.txt", "shared.txt", "full/x", "empty"})
    EXPECT_TRUE(tree.exists(rel)) << rel;
  EXPECT_TRUE(::DeleteFileW(tree.wide("free.txt").c_str()));
  EXPECT_TRUE(::RemoveDirectoryW(tree.wide("empty").c_str()));
  held.reset();
  // The same path answered -13 above. Once the holder is gone it answers 0, so the result must be
  // worked out anew on each call.
  EXPECT_EQ(fs->Access("/held.txt", kDeleteOk), 0);
}

TEST_F(AttributesTest, StatfsMatchesTheVolumeInWholeBlocks) {
  tree.mkdir("d");
  tree.write("f.txt", "x");
  for (const char *path : {"/", "/d"}) {
    // Others write to this volume too: retry until nothing moved during the call.
    for (int attempt = 0;; ++attempt) {
      // The volume is measured before and after the mirror's call. If the free or available bytes
      // differ, the round is repeated, up to 20 times; after that the values are compared
      // regardless, so a busy volume cannot loop forever.
      ULARGE_INTEGER a0, t0, f0, a1, t1, f1;
      ASSERT_TRUE(::GetDiskFreeSpaceExW(tree.wide("d").c_str(), &a0, &t0, &f0));
      Statvfs st;
      ASSERT_EQ(fs->Statfs(path, st), 0);
      ASSERT_TRUE(::GetDiskFreeSpaceExW(tree.wide("d").c_str(), &a1, &t1, &f1));
      if ((a0.QuadPart != a1.QuadPart || f0.QuadPart != f1.QuadPart) && attempt < 20)
        continue;
      EXPECT_EQ(st.f_blocks, t1.QuadPart / 4096);
      EXPECT_EQ(st.f_bfree, f1.QuadPart / 4096);
      // The available bytes are what the calling user may still use, which a quota can push below
      // the free bytes, so the two are compared separately.
      EXPECT_EQ(st.f_bavail, a1.QuadPart / 4096);
      EXPECT_EQ(st.f_bsize, 4096u);
      EXPECT_EQ(st.f_namemax, 255u);
      break;
    }
  }
}

TEST_F(AttributesTest, StatfsFailuresKeepTheCauseAndLeaveTheRecord) {
  tree.write("f.txt", "x");
  // Unlike Getattr, which describes a file, Statfs wants a directory, so an existing file gives
  // -20, ENOTDIR.
  struct Case {
    std::string path;
    int want;
  } cases[] = {
      {"/f.txt", -20}, // ERROR_DIRECTORY
      {"/missing", -2},
      {"/missing/x", -2},
      {std::string("/a\0b", 4), -22},
  };
  for (const Case &c : cases) {
    Statvfs st;
    EXPECT_EQ(fs->Statfs(c.path, st), c.want);
    // The sum stays 0 only if the failed call wrote none of these fields.
    EXPECT_EQ(st.f_bsize + st.f_blocks + st.f_namemax, 0u);
  }
}

} // namespace
} // namespace parlin::mirror
