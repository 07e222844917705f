// Attributes, volume figures and listings end to end: parlin.exe serves getattr, fgetattr,
// access, statfs, opendir, readdir, releasedir and fsyncdir from the stand-in layer, on a
// real source tree.
#include "mounted_test.h"
#include "parlin_process.h"
#include "protocol/codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace pt = parlin::testing;
namespace protocol = parlin::protocol;

// 2^64-1 in decimal, all 64 bits set: the handle field that comes back when opendir fails, where a
// successful one gives 0.
constexpr const char *kNoHandle = "18446744073709551615";

// Every test here reads one small source tree, laid out before the mount, and checks the answers
// against sizes and attributes known from it.
class AttributesE2E : public pt::MountedTest {
protected:
  // The sizes matter to the tests: "content" is 7 bytes and "ro" is 2. A failed assertion inside
  // StartMounted would only leave that function, so the wrapper makes SetUp stop as well and the
  // test body does not run.
  void SetUp() override {
    pt::WriteFile(src_ / "file.txt", "content");
    pt::WriteFile(src_ / "ro.txt", "ro");
    ASSERT_TRUE(::SetFileAttributesW((src_ / "ro.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    // The name is U+1F600, outside the basic plane: two UTF-16 units on the Windows side and four
    // UTF-8 bytes on the other, so a conversion unit by unit would spoil it.
    pt::WriteFile(src_ / "dir" / pt::Wide("\xF0\x9F\x98\x80.txt"), "");
    pt::WriteFile(src_ / "dir" / "b.txt", "");
    std::filesystem::create_directory(src_ / "empty");
    ASSERT_NO_FATAL_FAILURE(StartMounted());
  }
};

TEST_F(AttributesE2E, GetattrModesSizesAndFailures) {
  // Modes are octal: 0100700 is a regular file, 0100500 one without the write bit, 0040700 a
  // directory. An empty size means that it is not compared. A path below a file answers -2, like
  // any missing name, and a failure leaves mode and size at zero.
  struct Case {
    std::string path, rc, mode, size;
  } cases[] = {
      {"/file.txt", "0", protocol::Hex(0100700), "7"},
      {"/ro.txt", "0", protocol::Hex(0100500), "2"},
      {"/dir", "0", protocol::Hex(0040700), ""},
      {"/", "0", protocol::Hex(0040700), ""},
      {"/missing", "-2", "0x0", "0"},
      {"/file.txt/child", "-2", "0x0", "0"},
  };
  for (const Case &c : cases) {
    auto st = stat("getattr " + protocol::Encode(c.path));
    EXPECT_EQ(st["rc"], c.rc) << c.path;
    EXPECT_EQ(st["mode"], c.mode) << c.path;
    if (!c.size.empty()) {
      EXPECT_EQ(st["size"], c.size) << c.path;
    }
    if (c.rc == "0") {
      EXPECT_EQ(st["nlink"], "1") << c.path;
      EXPECT_EQ(st["ctim"], st["mtim"]) << c.path;
      EXPECT_NE(st["ino"], "0") << c.path;
    }
  }
  // Read-only shows in st_flags, the only place the layer reads it from.
  auto ro = protocol::ParseNumber(stat("getattr /ro.txt")["flags"]);
  ASSERT_TRUE(ro);
  // 0x1000 is the read-only bit; the plain file below must also show neither 0x8000 (hidden) nor
  // 0x80 (system).
  EXPECT_EQ(*ro & 0x1000, 0x1000u);
  auto plain = protocol::ParseNumber(stat("getattr /file.txt")["flags"]);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain & (0x1000 | 0x8000 | 0x80), 0u);
  EXPECT_NE(stat("getattr /file.txt")["ino"], stat("getattr /ro.txt")["ino"]);
  // Two spellings of one name must give one inode number, while the line above wants different
  // files to differ.
  EXPECT_EQ(stat("getattr /file.txt")["ino"], stat("getattr /FILE.TXT")["ino"]);
}

// Opens the read-only file and compares what the handle reports with getattr on the same path.
TEST_F(AttributesE2E, FgetattrDescribesTheOpenFile) {
  auto opened = layer_.Call("open /ro.txt 0");
  ASSERT_TRUE(opened && opened->rc == "0" && !opened->fields.empty());
  const std::string fh = opened->fields[0];
  // The path is the one the layer opened the file with; only st_ino comes from it.
  auto st = stat("fgetattr /ro.txt " + fh);
  EXPECT_EQ(st["rc"], "0");
  EXPECT_EQ(st["size"], "2");
  EXPECT_EQ(st["mode"], protocol::Hex(0100500));
  EXPECT_EQ(st["ino"], stat("getattr /ro.txt")["ino"]);
  // No entry is called /gone.txt, yet the size is still 2, since it is taken from the handle. The
  // inode number is left out because it depends on the path.
  auto stale = stat("fgetattr /gone.txt " + fh);
  EXPECT_EQ(stale["rc"], "0");
  EXPECT_EQ(stale["size"], "2");
  EXPECT_EQ(call("release /ro.txt " + fh), "0");
}

// Asking to write (2) a read-only file, or for everything (7) on a directory, is granted; a
// missing entry fails even with mask 0, which asks for existence alone.
TEST_F(AttributesE2E, AccessIgnoresTheMask) {
  EXPECT_EQ(call("access /ro.txt 2"), "0");
  EXPECT_EQ(call("access /dir 7"), "0");
  EXPECT_EQ(call("access /missing 0"), "-2");
}

TEST_F(AttributesE2E, StatfsFigures) {
  ULARGE_INTEGER available, total, free;
  // Windows' own figure for the same volume is the yardstick. Only the total is compared, since
  // free space can change between the two calls.
  ASSERT_TRUE(::GetDiskFreeSpaceExW(src_.path().wstring().c_str(), &available, &total, &free));
  auto reply = layer_.Call("statfs /dir");
  ASSERT_TRUE(reply && !reply->fields.empty());
  EXPECT_EQ(reply->rc, "0");
  auto v = reply->Record(0);
  EXPECT_EQ(v["bsize"], "4096");
  EXPECT_EQ(v["frsize"], "4096");
  // Whole blocks only: the division drops a remainder, so 10000 bytes would count as 2 blocks of
  // 4096.
  EXPECT_EQ(v["blocks"], std::to_string(total.QuadPart / 4096));
  EXPECT_EQ(v["namemax"], "255");
  EXPECT_EQ(v["files"], "0");

  auto onFile = layer_.Call("statfs /file.txt");
  ASSERT_TRUE(onFile && !onFile->fields.empty());
  // Statfs on a file is refused with -20, not a directory, and the record that still comes back
  // has a zero block size.
  EXPECT_EQ(onFile->rc, "-20");
  EXPECT_EQ(onFile->Record(0)["bsize"], "0");
}

TEST_F(AttributesE2E, OpendirAndItsCompanions) {
  EXPECT_EQ(call("opendir /dir").substr(0, 4), "0 0 ");
  // Only the code and the handle are compared, so the prefix length is counted out: "-20 " is 4
  // characters, the handle 20 and the space 1, which makes 25. With "-2 " it is 24.
  EXPECT_EQ(call("opendir /file.txt").substr(0, 25), std::string("-20 ") + kNoHandle + " ");
  EXPECT_EQ(call("opendir /missing").substr(0, 24), std::string("-2 ") + kNoHandle + " ");
  EXPECT_EQ(call("releasedir /dir 0"), "0");
  EXPECT_EQ(call("fsyncdir /dir 1 0"), "0");
}

// The layer takes a listed stat in place of asking getattr: each must be getattr's, field by
// field. ".." comes without one, as the layer describes the parent itself.
TEST_F(AttributesE2E, ReaddirEntriesCarryTheStatsOfGetattr) {
  auto reply = layer_.Call("readdir /dir 0 -1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rc, "0");
  // The reply is a count followed by three fields an entry: name, a number expected to be 0, and
  // the stat. Four entries make 1 + 4 * 3 = 13 fields.
  ASSERT_EQ(reply->fields.size(), 1 + 4 * 3u);
  EXPECT_EQ(reply->fields[0], "4");
  std::vector<std::string> names;
  for (size_t i = 1; i < reply->fields.size(); i += 3) {
    const std::string name = reply->Text(i);
    names.push_back(name);
    EXPECT_EQ(reply->fields[i + 1], "0");
    if (name == "..") {
      EXPECT_EQ(reply->fields[i + 2], "-");
      continue;
    }
    // "." stands for the listed directory itself, so its stat is compared with that of /dir. The
    // stat is compared as one encoded field, so a difference in any part of it fails.
    auto st = layer_.Call("getattr " + protocol::Encode(name == "." ? "/dir" : "/dir/" + name));
    ASSERT_TRUE(st && st->rc == "0" && !st->fields.empty()) << name;
    EXPECT_EQ(reply->fields[i + 2], st->fields[0]) << name;
  }
  EXPECT_EQ(names[0], ".");
  EXPECT_EQ(names[1], "..");
  // Only "." and ".." have a fixed place, checked before the sort. The others may come in any
  // order; sorted by bytes, "b" (0x62) comes before 0xF0.
  std::sort(names.begin() + 2, names.end());
  EXPECT_EQ(names[2], "b.txt");
  EXPECT_EQ(names[3], "\xF0\x9F\x98\x80.txt");

  auto empty = layer_.Call("readdir /empty 0 -1");
  // Two entries give 1 + 2 * 3 = 7 fields; field 4 is the second entry's name and field 6 its
  // stat.
  ASSERT_TRUE(empty && empty->fields.size() == 7u);
  EXPECT_EQ(empty->rc + " " + empty->fields[0], "0 2");
  EXPECT_EQ(empty->Text(4) + " " + empty->fields[6], ".. -");
  // A full buffer from the start: ".", "..", then the first name, and still success.
  auto refused = layer_.Call("readdir /dir 0 0");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rc, "0");
  EXPECT_EQ(refused->fields[0], "3");
  EXPECT_EQ(call("readdir /missing 0 -1"), "-2 0");
}

} // namespace
