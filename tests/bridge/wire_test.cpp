// The translations between the stand-in's records and numbering and Linux's.
#include "mount_point.h"
#include "wire.h"

#include "protocol/stat_record.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>

namespace parlin::bridge {
namespace {

// One number can mean different errors on the two sides: 38 has to become ENAMETOOLONG, though
// Linux itself uses 38 for ENOSYS. A number with no translation, such as 9999, and 0 as well, come
// back as EIO.
TEST(Wire, ErrnoNumbersWhereTheTwoNumberingsDiffer) {
  struct Case {
    int64_t windows;
    int linux;
  } cases[] = {{40, ENOSYS},     {41, ENOTEMPTY}, {38, ENAMETOOLONG}, {114, ELOOP},
               {36, EDEADLK},    {42, EILSEQ},    {11, EAGAIN},       {139, ETXTBSY},
               {138, ETIMEDOUT}, {129, ENOTSUP},  {2, ENOENT},        {17, EEXIST},
               {1, EPERM},       {120, ENODATA},  {130, EOPNOTSUPP},  {140, EWOULDBLOCK},
               {9999, EIO},      {0, EIO}};
  for (const Case &c : cases)
    EXPECT_EQ(LinuxErrno(c.windows), c.linux) << c.windows;
  // A negative result is an error: its sign is taken off, 41 is translated to ENOTEMPTY, and the
  // sign is put back.
  EXPECT_EQ(LinuxResult(-41), -ENOTEMPTY);
  EXPECT_EQ(LinuxResult(4096), 4096); // a byte count is no errno
}

TEST(Wire, StatRecordInEitherLayout) {
  auto st = ParseStat("dev=1,ino=2,mode=0x81a4,nlink=3,uid=4,gid=5,rdev=6,size=1000,"
                      "atim=1.000000005,mtim=-2.999999999,ctim=3.5,blksize=4096,blocks=0,"
                      "birthtim=7.0,flags=0x20");
  ASSERT_TRUE(st);
  // 0x81a4 is 0100644 in octal, a regular file with permissions rw-r--r--.
  EXPECT_EQ(st->st_mode, 0100644u);
  EXPECT_EQ(st->st_nlink, 3u);
  EXPECT_EQ(st->st_size, 1000);
  EXPECT_EQ(st->st_atim.tv_nsec, 5);
  EXPECT_EQ(st->st_mtim.tv_sec, -2);
  // The digits after the dot are a count of nanoseconds and no decimal fraction, so 3.5 is 3
  // seconds and 5 nanoseconds, not half a second.
  EXPECT_EQ(st->st_ctim.tv_nsec, 5);
  // Only an owner that is set replaces the record's: the uid goes from 4 to 1000, while the gid,
  // given as nullopt, stays 5.
  ApplyOwner(*st, {1000, std::nullopt});
  EXPECT_EQ(st->st_uid, 1000u);
  EXPECT_EQ(st->st_gid, 5u);
  EXPECT_EQ(st->st_blocks, 0); // parlin's count stands: a sparse file's may be 0
  EXPECT_FALSE(ParseStat("dev=1,mode"));
  EXPECT_FALSE(ParseStat("atim=now-ish"));
}

// What the stand-in writes, the bridge and the tests read back field for field, the
// extended stat's flags only where they were written.
TEST(Wire, StatRecordReadsBackWhatWasWritten) {
  using protocol::StatRecord;
  // Values at or near the ends of their ranges, with negative sizes and seconds, show up a field
  // that is narrowed or read with the wrong sign.
  StatRecord full{.dev = 4294967295u,
                  .ino = 18446744073709551615u,
                  .mode = 0120777,
                  .nlink = 65535,
                  .uid = 4294967295u,
                  .gid = 7,
                  .rdev = 9,
                  .size = -1,
                  .atim = {-5, 999999999},
                  .mtim = {1702651396, 529092300},
                  .ctim = {0, 1},
                  .blksize = -4096,
                  .blocks = 123456789012,
                  .birthtim = {3, 0},
                  .flags = 0x8000};
  StatRecord plain;
  plain.mode = 040755;
  plain.size = 12;
  for (const StatRecord &written : {full, plain}) {
    std::string text = protocol::FormatStat(written);
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    auto read = protocol::ParseStat(text);
    ASSERT_TRUE(read) << text;
    // Writing the parsed record again compares all the written fields at once. A field the writer
    // left out both times would go unnoticed here, hence the direct comparisons below.
    EXPECT_EQ(protocol::FormatStat(*read), text);
    EXPECT_EQ(read->flags, written.flags) << text;
    EXPECT_EQ(read->size, written.size) << text;
    EXPECT_EQ(read->atim.nsec, written.atim.nsec) << text;
  }
}

// No two values in the record are alike, so a number read into the wrong field shows.
TEST(Wire, StatvfsRecord) {
  auto sv = ParseStatvfs("bsize=4096,frsize=512,blocks=3,bfree=4,bavail=5,files=6,ffree=7,"
                         "favail=8,fsid=9,flag=10,namemax=255");
  ASSERT_TRUE(sv);
  EXPECT_EQ(sv->f_bsize, 4096u);
  EXPECT_EQ(sv->f_frsize, 512u);
  EXPECT_EQ(sv->f_blocks, 3u);
  EXPECT_EQ(sv->f_favail, 8u);
  EXPECT_EQ(sv->f_namemax, 255u);
}

// A listing's count must match the triples after it; a count near 2^64 / 3 once wrapped round
// to the number of fields and let the bridge read entries that were not there.
TEST(Wire, ListingCountsOnlyWholeTriples) {
  // The first string is the count, followed by three strings for each entry. 0xAAAAAAAAAAAAAAAB
  // times 3 is 2^65 + 1, which wraps to 1 in 64 bits and would match the single string after it;
  // the count must be refused all the same.
  struct Case {
    std::vector<std::string> outputs;
    std::optional<size_t> count;
  } cases[] = {
      {{"0"}, 0},
      {{"2", ".", "0", "-", "..", "0", "-"}, 2},
      {{"1", "a", "0"}, std::nullopt},
      {{"2", "a", "0", "-"}, std::nullopt},
      {{"0xAAAAAAAAAAAAAAAB", "x"}, std::nullopt},
      {{"0x5555555555555556", "a", "0", "-", "b"}, std::nullopt},
      {{"-1", "a", "0", "-"}, std::nullopt},
      {{"x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ListingCount(c.outputs), c.count) << (c.outputs.empty() ? "" : c.outputs[0]);
}

// The bare number after the named fields says how many arguments follow. They are split at spaces
// before their percent escapes are decoded, so a%20b stays one argument.
TEST(Wire, MainEvent) {
  auto e = ParseMainEvent("! main opsize=464 env=0x57 data=set slots=0xe02017ffffdffd "
                          "opflags=0x4 4 Z:%5Cp.exe P: -f a%20b");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->opflags, 0x4u);
  EXPECT_EQ(e->argv, (std::vector<std::string>{"Z:\\p.exe", "P:", "-f", "a b"}));
  // The count promises 3 arguments and only 2 follow, so the whole event is refused.
  EXPECT_FALSE(ParseMainEvent("! main opsize=464 3 a b"));
  EXPECT_FALSE(ParseMainEvent("! init want=0x0"));
}

// An owner of -1 stands for the id passed in by the caller, here 1000. The uid and gid are cut out
// of their option lists, -f is dropped, -s becomes a flag, and the rest keeps its order.
TEST(Wire, LayerOptionsTakeOwnersAndPassTheRestToLibfuse) {
  auto o = SplitLayerOptions({"-f", "-o", "uid=-1", "-ogid=7,attr_timeout=60,ro", "-s", "-d"}, 1000,
                             100);
  EXPECT_EQ(o.owner.uid, 1000u);
  EXPECT_EQ(o.owner.gid, 7u);
  EXPECT_TRUE(o.singleThreaded);
  EXPECT_EQ(o.fuseArgs, (std::vector<std::string>{"-o", "attr_timeout=60,ro", "-d"}));
  // 4294967295 is -1 as an unsigned 32-bit number and means the same. With both entries taken the
  // list is empty, so its -o must go too.
  auto none = SplitLayerOptions({"-o", "uid=4294967295,gid=-1"}, 1, 2);
  EXPECT_EQ(none.owner.uid, 1u);
  EXPECT_EQ(none.owner.gid, 2u);
  EXPECT_TRUE(none.fuseArgs.empty());
  // A value that is no number is libfuse's to refuse, by name, not silently dropped.
  auto bad = SplitLayerOptions({"-o", "uid=abc,gid=", "-o", "uid=5"}, 1, 2);
  EXPECT_EQ(bad.owner.uid, 5u);
  // A refused value does not fall back to the caller's id: the gid stays unset instead of becoming
  // 2.
  EXPECT_FALSE(bad.owner.gid);
  EXPECT_EQ(bad.fuseArgs, (std::vector<std::string>{"-o", "uid=abc,gid="}));
}

// With allow_other the kernel lets other users in, and default_permissions has it check the file
// modes for them. It is added once, and not again where the caller already gave it.
TEST(Wire, AllowOtherBringsDefaultPermissions) {
  auto shared = SplitLayerOptions({"-o", "ro,allow_other"}, 0, 0);
  EXPECT_EQ(shared.fuseArgs,
            (std::vector<std::string>{"-o", "ro,allow_other", "-o", "default_permissions"}));
  auto asked = SplitLayerOptions({"-oallow_other", "-o", "default_permissions"}, 0, 0);
  EXPECT_EQ(asked.fuseArgs,
            (std::vector<std::string>{"-o", "allow_other", "-o", "default_permissions"}));
  // A name that merely contains the word shares nothing.
  EXPECT_EQ(SplitLayerOptions({"-o", "fsname=allow_other"}, 0, 0).fuseArgs.size(), 2u);
}

// Appending, truncating, creating and the other flags are left out, since Linux's bits for them
// are not the layer's; only the numbers 0 to 2 are shared.
TEST(Wire, OpenTakesOnlyTheAccessMode) {
  struct Case {
    int linux;
    uint32_t layer;
  } cases[] = {{O_RDONLY, 0},
               {O_WRONLY, 1},
               {O_RDWR, 2},
               {O_WRONLY | O_APPEND, 1},
               {O_RDWR | O_TRUNC | O_CREAT | O_EXCL, 2},
               {O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(LayerAccessMode(c.linux), c.layer) << std::hex << c.linux;
  EXPECT_EQ(kLayerCreate, 0x502u);
}

// The kernel writes a space as \040 and a backslash as \134, in octal. An escape cut short, with
// two digits instead of three, is kept as it stands.
TEST(MountPoint, MountinfoEscapes) {
  EXPECT_EQ(UnescapeMountField("/tmp/a\\040b\\134c"), "/tmp/a b\\c");
  EXPECT_EQ(UnescapeMountField("/tmp/x\\04"), "/tmp/x\\04");
}

TEST(MountPoint, ParlinMountsAmongOthers) {
  // The fields before the lone dash vary in number: shared:50 or master:1 may be there, or
  // nothing. The type and source must therefore be counted from the dash. Other types and broken
  // lines are skipped, and the order is kept.
  auto mounts = ParseParlinMounts(
      "22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
      "90 29 0:45 / /tmp/m\\040n rw,nosuid,nodev,relatime shared:50 - fuse.parlin /tmp/s\\040t "
      "rw,user_id=0\n"
      "91 29 0:46 / /tmp/b rw - fuse.bindfs /tmp/s rw\n"
      "92 29 0:47 / /tmp/x rw master:1 - fuse.parlin /tmp/y rw\n"
      "garbage\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].source, "/tmp/s t");
  EXPECT_EQ(mounts[0].mountPoint, "/tmp/m n");
  EXPECT_EQ(mounts[1].mountPoint, "/tmp/x");
}

// Both new paths are held against each other and against both paths of the existing mount. A path
// counts as inside itself, and the root holds every other path.
TEST(MountPoint, NestedMountsAreRefused) {
  std::vector<ParlinMount> others = {{"/data/a", "/mnt/a"}};
  struct Case {
    const char *source;
    const char *mountPoint;
    const char *problem; // nullptr: accepted
  } cases[] = {
      {"/data/b", "/mnt/b", nullptr},
      {"/data/b", "/data/b", "inside the source folder"},
      {"/data/b", "/data/b/m", "inside the source folder"},
      {"/data/b/m", "/data/b", "source folder /data/b/m is inside the mount point"},
      {"/", "/mnt/x", "inside the source folder"},
      {"/mnt/a/sub", "/mnt/b", "inside the parlin mount /mnt/a"},
      {"/mnt/a", "/mnt/b", "inside the parlin mount /mnt/a"},
      {"/data/b", "/mnt/a/sub", "mount point /mnt/a/sub is inside the parlin mount"},
      {"/mnt", "/srv/m", "holds the parlin mount /mnt/a"},
      {"/data/b", "/data/a/deep", "which the parlin mount /mnt/a mirrors"},
      // Names that only begin alike are not inside each other.
      {"/data/bb", "/data/b", nullptr},
      {"/mnt/ab", "/data/ac", nullptr},
  };
  for (const Case &c : cases) {
    auto problem = NestingProblem(c.source, c.mountPoint, others);
    // An accepted pair ends here, because the checks below need a message to look into.
    if (!c.problem) {
      EXPECT_FALSE(problem) << *problem;
      continue;
    }
    // This has to stop the test when there is no message, as the next line reads through the
    // optional.
    ASSERT_TRUE(problem) << c.source << " " << c.mountPoint;
    EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
  }
}

// A comma would end the option and a backslash would escape what follows it, so each gets a
// backslash in front.
TEST(MountPoint, FsNameEscapesWhatLibfuseSplitsOn) {
  EXPECT_EQ(FsNameOption("/a,b\\c"), "fsname=/a\\,b\\\\c");
}

} // namespace
} // namespace parlin::bridge
