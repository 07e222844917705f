/*
 * Runs the mirror's file operations on a real temporary tree and checks their effect twice where
 * it matters: through the mirror and directly on disk. Operations answer 0 or a byte count, or a
 * negative errno. The fixture records the handles its tests open, and whatever is still recorded
 * at the end of a test is released; a test that closes one early must do so through the fixture,
 * or it would be released twice. Where Wine and Windows answer differently, the test branches on
 * onWine().
 */
#include "mirror/mirror.h"
#include "mirror/open_flags.h"
#include "on_wine.h"
#include "temp_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlin::mirror {
namespace {

using fusehost::FileHandle;
using fusehost::kNoHandle;
using parlin::testing::onWine;
using parlin::testing::TempTree;

constexpr int64_t kGiB = int64_t{1} << 30;

// The mirror over a throw-away tree; handles still open at the end are released.
class Files : public ::testing::Test {
protected:
  void TearDown() override {
    for (FileHandle fh : open_)
      fs->Release("", fh);
  }

  FileHandle open(const std::string &path, int flags) {
    FileHandle fh = 0;
    int rc = fs->Open(path, flags, fh);
    EXPECT_EQ(rc, 0) << path << " flags 0x" << std::hex << flags;
    return keep(fh);
  }
  FileHandle create(const std::string &path, int flags) {
    FileHandle fh = 0;
    EXPECT_EQ(fs->Create(path, flags, 0644, fh), 0) << path;
    return keep(fh);
  }
  // Failed opens are left out, so that TearDown releases real handles only. Tests that call the
  // mirror directly pass their handle here themselves.
  FileHandle keep(FileHandle fh) {
    if (fh != kNoHandle)
      open_.push_back(fh);
    return fh;
  }
  void release(FileHandle fh) {
    // Forgotten before it is released, so that TearDown does not release it again.
    std::erase(open_, fh);
    EXPECT_EQ(fs->Release("", fh), 0);
  }

  // The bytes read, or the failure code as text so that a mismatch shows it.
  std::string read(FileHandle fh, int64_t off, size_t len) {
    std::string buf(len, '\xEE');
    // The path is empty on purpose: a transfer must get by with the handle alone.
    int rc = fs->Read("", buf, off, fh);
    if (rc < 0)
      return "error " + std::to_string(rc);
    buf.resize(rc);
    return buf;
  }
  int write(FileHandle fh, int64_t off, std::string_view data) {
    return fs->Write("", data, off, fh);
  }

  TempTree tree;
  // Built from the tree's root, so it has to be declared after the tree.
  std::unique_ptr<Mirror> fs = NewMirror(tree.root());

private:
  std::vector<FileHandle> open_;
};

TEST_F(Files, ReadAtAcrossAndPastTheEnd) {
  tree.write("f", "0123456789");
  FileHandle fh = open("/f", kORdonly);
  struct Case {
    int64_t off;
    size_t len;
    const char *want;
  } cases[] = {
      {0, 4, "0123"}, {6, 4, "6789"}, {8, 10, "89"}, {10, 4, ""},
      {20, 4, ""},    {3, 0, ""},     {10, 0, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(read(fh, c.off, c.len), c.want) << "offset " << c.off << " length " << c.len;
}

TEST_F(Files, OffsetsAbove4GiBUseTheHighWord) {
  FileHandle fh = create("/sparse", kORdwr);
  // Without the high word, 5 GiB + 3 would become 1 GiB + 3, and the write further down would land
  // at offset 1, where the read from 0 looks for it.
  const int64_t beyond = 5 * kGiB + 3;
  ASSERT_EQ(write(fh, beyond, "xyz"), 3);
  ASSERT_EQ(write(fh, 4 * kGiB + 1, "q"), 1); // low word 1: must not land at offset 1
  EXPECT_EQ(read(fh, beyond, 10), "xyz");
  EXPECT_EQ(read(fh, 4 * kGiB, 3), std::string("\0q\0", 3));
  EXPECT_EQ(read(fh, 0, 3), std::string(3, '\0'));
  LARGE_INTEGER size{};
  // The FileHandle is the Windows handle itself, so the system can be asked directly.
  ASSERT_TRUE(::GetFileSizeEx(reinterpret_cast<HANDLE>(fh), &size));
  EXPECT_EQ(size.QuadPart, beyond + 3);
}

TEST_F(Files, WritePastTheEndExtendsWithZeros) {
  tree.write("f", "abc");
  FileHandle fh = open("/f", kORdwr);
  // The file ends at 3 and the write starts at 6, so bytes 3 to 5 must read as zeros.
  EXPECT_EQ(write(fh, 6, "XY"), 2);
  EXPECT_EQ(tree.read("f"), std::string("abc\0\0\0XY", 8));
  EXPECT_EQ(write(fh, 1, ""), 0);
  EXPECT_EQ(tree.read("f").size(), 8u);
}

TEST_F(Files, TransfersWithoutTheRightAccessFail) {
  tree.write("f", "abc");
  FileHandle ro = open("/f", kORdonly);
  FileHandle wo = open("/f", kOWronly);
  // Access mode 3 opens successfully, but the handle may neither read nor write.
  FileHandle none = open("/f", 3);
  EXPECT_EQ(write(ro, 0, "x"), -13);
  EXPECT_EQ(read(wo, 0, 1), "error -13");
  EXPECT_EQ(read(none, 0, 1), "error -13");
  EXPECT_EQ(write(none, 0, "x"), -13);
  EXPECT_EQ(tree.read("f"), "abc");
}

TEST_F(Files, NegativeOffsetsAreRefused) {
  // -1 would append and -2 would use the file pointer, instead of failing.
  tree.write("f", "abc");
  FileHandle fh = open("/f", kORdwr);
  for (int64_t off : {int64_t{-1}, int64_t{-2}, INT64_MIN}) {
    EXPECT_EQ(write(fh, off, "x"), -22) << off;
    EXPECT_EQ(read(fh, off, 1), "error -22") << off;
  }
  EXPECT_EQ(tree.read("f"), "abc");
}

TEST_F(Files, FlushFsyncAndRelease) {
  tree.write("f", "abc");
  FileHandle ro = open("/f", kORdonly);
  FileHandle rw = open("/f", kORdwr);
  EXPECT_EQ(fs->Fsync("/f", false, ro), 0); // Windows refuses, and that is hidden
  EXPECT_EQ(fs->Fsync("/f", true, rw), 0);
  ASSERT_EQ(write(rw, 3, "def"), 3);
  EXPECT_EQ(fs->Flush("/f", ro), 0);
  EXPECT_EQ(fs->Flush("/f", rw), 0);
  // The other handle's write is visible here before either is released.
  EXPECT_EQ(read(ro, 0, 10), "abcdef");
  release(ro);
  release(rw);
  EXPECT_EQ(tree.read("f"), "abcdef");

  // Fsync is asked for by a program, so its failure reaches it; no handle has this value.
  const FileHandle stale = 0x7FFFFFF0;
  EXPECT_EQ(fs->Fsync("/f", false, stale), -9);
}

TEST_F(Files, TruncateGrowsAndShrinksByHandleAndByPath) {
  for (bool byHandle : {true, false}) {
    tree.write("f", "0123456789");
    FileHandle fh = byHandle ? open("/f", kOWronly) : kNoHandle;
    EXPECT_EQ(fs->Truncate("/f", 4, fh), 0);
    EXPECT_EQ(tree.read("f"), "0123");
    // Growing from 4 to 7 must bring zeros, not the old bytes "456" that were cut off before.
    EXPECT_EQ(fs->Truncate("/f", 7, fh), 0);
    EXPECT_EQ(tree.read("f"), std::string("0123\0\0\0", 7));
    EXPECT_EQ(fs->Truncate("/f", 0, fh), 0);
    EXPECT_EQ(tree.read("f"), "");
    if (byHandle)
      release(fh);
  }
}

TEST_F(Files, TruncateFailuresKeepTheirCause) {
  tree.mkdir("d");
  tree.write("f", "abc");
  FileHandle fh = open("/f", kORdwr);
  EXPECT_EQ(fs->Truncate("/missing", 0, kNoHandle), -2);
  EXPECT_EQ(fs->Truncate("/no/such", 0, kNoHandle), -2);
  // A directory gives EACCES (-13) when truncated by path, the same answer that opening it gives.
  EXPECT_EQ(fs->Truncate("/d", 0, kNoHandle), -13);
  // A negative size is refused by handle and by path alike, and the content stays.
  EXPECT_EQ(fs->Truncate("/f", -1, fh), -22);
  EXPECT_EQ(fs->Truncate("/f", -1, kNoHandle), -22);
  EXPECT_EQ(tree.read("f"), "abc");
}

TEST_F(Files, CreateMakesOnlyNewFilesThatItsCreatorMayReadAndWrite) {
  tree.write("f", "old");
  // The flags do not matter: even without kOExcl, or with kOTrunc, an existing file is refused and
  // keeps its content.
  for (int flags : {kORdwr | kOCreat | kOExcl, kOWronly | kOCreat | kOTrunc, kORdonly}) {
    FileHandle fh = 0;
    EXPECT_EQ(fs->Create("/f", flags, 0644, fh), -17) << std::hex << flags;
    EXPECT_EQ(fh, kNoHandle);
  }
  EXPECT_EQ(tree.read("f"), "old");

  // Whatever the flags say, positioned writes land where they are aimed and read back.
  FileHandle fh = create("/g", kOWronly | kOAppend);
  EXPECT_EQ(write(fh, 10, "late"), 4);
  // A true append handle would put this at offset 14; here it lands at 0, leaving zeros from 5 to
  // 9.
  EXPECT_EQ(write(fh, 0, "early"), 5);
  EXPECT_EQ(read(fh, 0, 20), std::string("early\0\0\0\0\0late", 14));
  EXPECT_EQ(tree.read("g"), std::string("early\0\0\0\0\0late", 14));
}

TEST_F(Files, ModeMakesMknodReadOnlyButNotCreate) {
  FileHandle fh = 0;
  // Called directly because the fixture's create has a fixed mode of 0644. Mode 0444 has no write
  // bit, yet the new file must not become read-only.
  ASSERT_EQ(fs->Create("/created", kOWronly, 0444, fh), 0);
  keep(fh);
  EXPECT_EQ(tree.attributes("created") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(fs->Mknod("/ro", 0x8000 | 0444, 0), 0);
  EXPECT_NE(tree.attributes("ro") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(fs->Mknod("/rw", 0x8000 | 0644, 0), 0);
  EXPECT_EQ(tree.attributes("rw") & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(Files, MknodMakesEmptyClosedRegularFilesOnly) {
  struct Case {
    uint32_t type;
    const char *name;
    int want;
  } cases[] = {
      {0x8000, "regular", 0},    {0, "untyped", 0},       // type 0 means a regular file
      {0x1000, "fifo", -1},      {0x2000, "chardev", -1}, //
      {0x6000, "blockdev", -1},  {0xC000, "socket", -1},  //
      {0x4000, "directory", -1}, {0xA000, "link", -1},
  };
  for (const auto &[type, name, want] : cases) {
    // The device number 7 has no bearing on the result: regular files are made, and every other
    // type is refused with EPERM (-1).
    EXPECT_EQ(fs->Mknod(std::string("/") + name, type | 0644, 7), want) << name;
    if (want != 0) {
      EXPECT_FALSE(tree.exists(name)) << name;
      continue;
    }
    EXPECT_EQ(tree.read(name), "");
    EXPECT_EQ(tree.attributes(name) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Closed at once: nothing keeps the file from being opened exclusively.
    HANDLE h =
        ::CreateFileW(tree.wide(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    ::CloseHandle(h);
  }
}

TEST_F(Files, MknodFailures) {
  tree.write("f", "keep");
  tree.mkdir("d");
  EXPECT_EQ(fs->Mknod("/f", 0x8000 | 0644, 0), -17);
  EXPECT_EQ(tree.read("f"), "keep");
  EXPECT_EQ(fs->Mknod("/no/such", 0x8000 | 0644, 0), -2);
  // Wine says "exists"; where Windows says "access denied" instead, the answer is EISDIR.
  int rc = fs->Mknod("/d", 0x8000 | 0644, 0);
  if (onWine())
    EXPECT_EQ(rc, -17);
  else
    EXPECT_TRUE(rc == -17 || rc == -21) << rc;
  // Whatever the code, the directory must still be there.
  EXPECT_NE(tree.attributes("d") & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(Files, OpenFailures) {
  tree.mkdir("d");
  tree.write("f", "x");
  struct Case {
    const char *path;
    int flags;
    int want;
  } cases[] = {
      {"/d", kORdonly, -13},           // a directory is not a file
      {"/missing", kORdonly, -2},      //
      {"/no/such", kORdwr, -2},        // missing parent
      {"/f/x", kORdonly, -2},          // a file on the way
      {"/f", kOCreat | kOExcl, -17},   //
      {"/d", kOWronly | kOCreat, -13}, //
  };
  for (const Case &c : cases) {
    FileHandle fh = 0;
    EXPECT_EQ(fs->Open(c.path, c.flags, fh), c.want) << c.path;
    EXPECT_EQ(fh, kNoHandle) << c.path;
  }
}

TEST_F(Files, AnEmbeddedNulIsInvalid) {
  // The explicit length keeps the NUL and the "b" in the string; a plain literal would end at
  // "/a".
  const std::string bad("/a\0b", 4);
  FileHandle fh = 0;
  EXPECT_EQ(fs->Open(bad, kORdonly, fh), -22);
  EXPECT_EQ(fh, kNoHandle);
  EXPECT_EQ(fs->Create(bad, kORdwr, 0644, fh), -22);
  EXPECT_EQ(fs->Mknod(bad, 0644, 0), -22);
  EXPECT_EQ(fs->Truncate(bad, 0, kNoHandle), -22);
  // Shows that no call cut the name at the NUL and made "a" instead.
  EXPECT_FALSE(tree.exists("a"));
}

TEST_F(Files, OpenTruncation) {
  tree.write("w", "data");
  open("/w", kOWronly | kOTrunc);
  EXPECT_EQ(tree.read("w"), "");

  // A read handle cannot set the end, so the open is redone with TRUNCATE_EXISTING:
  // Windows refuses that without write access (87), Wine truncates anyway.
  tree.write("r", "data");
  FileHandle fh = 0;
  int rc = fs->Open("/r", kORdonly | kOTrunc, fh);
  // Harmless on both branches: a failed open gives kNoHandle, which keep ignores.
  keep(fh);
  if (onWine()) {
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(tree.read("r"), "");
    EXPECT_EQ(write(fh, 0, "x"), -13); // still a read handle
  } else {
    EXPECT_EQ(rc, -22);
    EXPECT_EQ(fh, kNoHandle);
    EXPECT_EQ(tree.read("r"), "data");
  }
}

TEST_F(Files, OpenDispositions) {
  tree.write("f", "data");
  FileHandle fh = open("/f", kORdonly | kOExcl); // without O_CREAT: a plain open
  EXPECT_EQ(read(fh, 0, 10), "data");
  FileHandle made = open("/new", kORdwr | kOCreat);
  EXPECT_EQ(write(made, 0, "n"), 1);
  EXPECT_EQ(tree.read("new"), "n");
  open("/new", kORdwr | kOCreat); // OPEN_ALWAYS keeps the content
  EXPECT_EQ(tree.read("new"), "n");
}

TEST_F(Files, AppendWritesLandAtTheEnd) {
  tree.write("f", "0123");
  FileHandle wo = open("/f", kOWronly | kOAppend);
  FileHandle rw = open("/f", kORdwr | kOAppend);
  EXPECT_EQ(write(wo, 0, "ab"), 2);
  // Lands after "ab", which came through the other handle: the end is found at the time of the
  // write, not of the open.
  EXPECT_EQ(write(rw, 1, "cd"), 2);
  EXPECT_EQ(tree.read("f"), "0123abcd");
  // Reads through an append handle still honour their offset: bytes 2 to 4 of "0123abcd".
  EXPECT_EQ(read(rw, 2, 3), "23a");
}

TEST_F(Files, LongPathsWork) {
  std::string rel;
  // Six names of 50 characters and five separators make 305, beyond the classic limit of 260,
  // while each name stays within the 255 allowed for one.
  for (int i = 0; i < 6; ++i) {
    rel += (i ? "/" : "") + std::string(50, char('a' + i));
    tree.mkdir(rel);
  }
  const std::string fusePath = "/" + rel + "/file";
  ASSERT_GT(tree.path(rel + "/file").size(), 300u);
  FileHandle fh = create(fusePath, kORdwr);
  EXPECT_EQ(write(fh, 0, "long"), 4);
  // Truncation by path has to open the file a second time while the first handle is still open,
  // and that handle then sees the shorter content.
  EXPECT_EQ(fs->Truncate(fusePath, 2, kNoHandle), 0);
  EXPECT_EQ(read(fh, 0, 10), "lo");
  EXPECT_EQ(fs->Mknod(fusePath + "2", 0644, 0), 0);
  EXPECT_TRUE(tree.exists(rel + "/file2"));
}

} // namespace
} // namespace parlin::mirror
