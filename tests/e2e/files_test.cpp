// File contents end to end: parlin.exe serves open, create, mknod, read, write, flush, fsync,
// truncate and release from the stand-in layer, on real files of a source tree.
#include "../unit/on_wine.h"
#include "mounted_test.h"
#include "parlin_process.h"
#include "protocol/codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace pt = parlin::testing;
namespace protocol = parlin::protocol;

// The handle field expected when open or create fails, between the error code and the closing 0x0.
constexpr const char *kNoHandle = "18446744073709551615";

// Starts from an empty mount; the tests put files straight into the source while it is mounted,
// then check contents both through the layer and on disk.
class FilesE2E : public pt::MountedTest {
protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartMounted()); }
  // Handles are released before the base class takes the mount down, and only if there is one. The
  // path /x is a placeholder: the handle picks the file, and the answers are not checked.
  void TearDown() override {
    if (mounted_)
      for (const std::string &fh : open_)
        call("release /x " + fh);
    MountedTest::TearDown();
  }

  // Opens or creates and returns the handle the layer stored; empty on failure.
  std::string handle(const std::string &request) {
    // GoogleTest's ASSERT macros need a void function, so the failure is recorded with EXPECT and
    // the same condition is tested again to return early.
    auto reply = layer_.Call(request);
    EXPECT_TRUE(reply && reply->rc == "0" && !reply->fields.empty()) << request;
    if (!reply || reply->rc != "0" || reply->fields.empty())
      return "";
    open_.push_back(reply->fields[0]);
    return reply->fields[0];
  }

private:
  // Handles given out by handle(), for TearDown to release.
  std::vector<std::string> open_;
};

TEST_F(FilesE2E, ReadsAndWritesAtEveryOffset) {
  pt::WriteFile(src_ / "f", "0123456789");
  std::string ro = handle("open /f 0x0");
  // The file has 10 bytes: reading 10 at offset 8 gives the last 2, "89", and reading at or past
  // the end succeeds with 0 bytes, shown as "~". Writing through the read-only handle is refused
  // with -13, while fsync and flush on it succeed.
  struct Case {
    std::string request, reply;
  } reads[] = {
      {"read /f 4 0 " + ro, "4 0123"}, {"read /f 10 8 " + ro, "2 89"},
      {"read /f 4 10 " + ro, "0 ~"},   {"read /f 4 99 " + ro, "0 ~"},
      {"read /f 0 3 " + ro, "0 ~"},    {"write /f 0 " + ro + " x", "-13"},
      {"fsync /f 0 " + ro, "0"},       {"flush /f " + ro, "0"},
  };
  for (const Case &c : reads)
    EXPECT_EQ(call(c.request), c.reply) << c.request;

  std::string rw = handle("open /f 0x2");
  EXPECT_EQ(call("write /f 12 " + rw + " ab"), "2");
  // Writing at 12 leaves bytes 10 and 11 as zeros, 14 bytes in all. The explicit length keeps the
  // NULs, at which a plain literal would end.
  EXPECT_EQ(content("f"), std::string("0123456789\0\0ab", 14));
  // 5 GiB + 3: the high word of the offset must reach Windows.
  EXPECT_EQ(call("write /f 5368709123 " + rw + " xyz"), "3");
  EXPECT_EQ(call("read /f 8 5368709123 " + rw), "3 xyz");
  // 1073741827 is 1 GiB + 3, what remains of the offset above once its high word is dropped. Zeros
  // here show that the write did not land there.
  EXPECT_EQ(call("read /f 2 1073741827 " + rw), "2 %00%00");
  EXPECT_EQ(call("fsync /f 1 " + rw), "0");
  EXPECT_EQ(fs::file_size(src_ / "f"), 5368709126u);
}

// Both forms must cut and extend, and new bytes read as zeros: 4 leaves "0123", then 6 adds two
// NULs. The calls by path are made while the handle is still open.
TEST_F(FilesE2E, TruncateByHandleAndByPath) {
  pt::WriteFile(src_ / "f", "0123456789");
  std::string fh = handle("open /f 0x1");
  EXPECT_EQ(call("ftruncate /f 4 " + fh), "0");
  EXPECT_EQ(content("f"), "0123");
  EXPECT_EQ(call("ftruncate /f 6 " + fh), "0");
  EXPECT_EQ(content("f"), std::string("0123\0\0", 6));
  EXPECT_EQ(call("truncate /f 2"), "0");
  EXPECT_EQ(content("f"), "01");
  EXPECT_EQ(call("truncate /f 3"), "0");
  EXPECT_EQ(content("f"), std::string("01\0", 3));
  EXPECT_EQ(call("truncate /missing 0"), "-2");
}

TEST_F(FilesE2E, CreateAndMknod) {
  // The layer's create is always 0x502, O_CREAT|O_EXCL|O_RDWR in the C run-time numbering.
  pt::WriteFile(src_ / "f", "old");
  // An existing file answers -17, and its content must survive the refused create.
  EXPECT_EQ(call("create /f 0x1a4 0x502"), std::string("-17 ") + kNoHandle + " 0x0");
  EXPECT_EQ(content("f"), "old");
  std::string fh = handle("create /g 0x1a4 0x502");
  EXPECT_EQ(call("write /g 10 " + fh + " late"), "4");
  EXPECT_EQ(call("write /g 0 " + fh + " early"), "5");
  // The second write fills the front of the gap: 5 bytes of "early", 5 zeros and 4 of "late" make
  // 14.
  EXPECT_EQ(call("read /g 20 0 " + fh), "14 early%00%00%00%00%00late");
  EXPECT_EQ(content("g"), std::string("early\0\0\0\0\0late", 14));

  // 0x124 is octal 0444, no write bits. Create still leaves the file writable, whereas mknod with
  // the same permissions makes it read-only.
  handle("create /c444 0x124 0x502");
  EXPECT_EQ(attributes("c444") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(call("mknod /m444 0x8124 0"), "0");
  EXPECT_NE(attributes("m444") & FILE_ATTRIBUTE_READONLY, 0u);
  // The type bits decide: 0x1000 is a FIFO and is refused with nothing created, while 0x8000 is a
  // regular file.
  EXPECT_EQ(call("mknod /fifo 0x11a4 0"), "-1");
  EXPECT_FALSE(fs::exists(src_ / "fifo"));
  EXPECT_EQ(call("mknod /f 0x81a4 0"), "-17");
}

// Once cut to 0 through the handle, the file must hold just the 3 new bytes, with no rest of the 9
// old ones.
TEST_F(FilesE2E, OverwriteIsOpenThenFtruncate) {
  pt::WriteFile(src_ / "f", "old bytes");
  std::string fh = handle("open /f 0x2");
  EXPECT_EQ(call("ftruncate /f 0 " + fh), "0");
  EXPECT_EQ(content("f"), "");
  EXPECT_EQ(call("write /f 0 " + fh + " new"), "3");
  EXPECT_EQ(content("f"), "new");
}

TEST_F(FilesE2E, OpenFlags) {
  fs::create_directory(src_ / "d");
  EXPECT_EQ(call("open /d 0x0"), std::string("-13 ") + kNoHandle + " 0x0");
  EXPECT_EQ(call("open /missing 0x0"), std::string("-2 ") + kNoHandle + " 0x0");

  pt::WriteFile(src_ / "w", "data");
  // 0x201 is O_WRONLY|O_TRUNC: the open alone empties the file.
  handle("open /w 0x201");
  EXPECT_EQ(content("w"), "");

  // The same truncation asked for with read-only access, 0x200. Where it is refused, with -22, the
  // data must be untouched.
  pt::WriteFile(src_ / "r", "data");
  if (pt::onWine()) { // the read-only fall-back truncates only where Windows lets it
    handle("open /r 0x200");
    EXPECT_EQ(content("r"), "");
  } else {
    EXPECT_EQ(call("open /r 0x200"), std::string("-22 ") + kNoHandle + " 0x0");
    EXPECT_EQ(content("r"), "data");
  }

  pt::WriteFile(src_ / "a", "0123");
  std::string fh = handle("open /a 0x9"); // O_WRONLY|O_APPEND
  // The append flag outweighs the offset: a write at 0 lands after "0123".
  EXPECT_EQ(call("write /a 0 " + fh + " xy"), "2");
  EXPECT_EQ(content("a"), "0123xy");
  EXPECT_EQ(call("release /a " + fh), "0");
}

} // namespace
