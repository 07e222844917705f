// parlin.exe answering the calls the real layer makes, in its numbering: handles that outlive
// their path, attributes through st_flags, and results that report failures.
#include "mounted_test.h"
#include "parlin_process.h"
#include "protocol/codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace pt = parlin::testing;
namespace protocol = parlin::protocol;

// Puts two small files in the source before mounting; a.txt holds exactly 10 bytes, and the
// offsets in the rename test build on that.
class LayerSemanticsE2E : public pt::MountedTest {
protected:
  void SetUp() override {
    pt::WriteFile(src_ / "a.txt", "0123456789");
    pt::WriteFile(src_ / "b.txt", "b");
    ASSERT_NO_FATAL_FAILURE(StartMounted());
  }

  // Gives "" after recording a failure. The handle is not remembered, so the test that opens it
  // must release it.
  std::string handle(const std::string &request) {
    auto reply = layer_.Call(request);
    EXPECT_TRUE(reply && reply->rc == "0" && !reply->fields.empty()) << request;
    return reply && reply->rc == "0" && !reply->fields.empty() ? reply->fields[0] : "";
  }

  // An unreadable field turns into all ones, which fails a check that expects some bit to be
  // clear.
  uint64_t flags(const std::string &path) {
    return protocol::ParseNumber(stat("getattr " + path)["flags"]).value_or(~uint64_t{0});
  }
};

// The layer keeps the path a file was opened with, and makes fgetattr before every write.
TEST_F(LayerSemanticsE2E, AFileRenamedWhileOpenKeepsTakingWrites) {
  const std::string fh = handle("open /a.txt 0x2");
  ASSERT_EQ(rc("rename /a.txt /moved.txt"), "0");
  // Each write goes to the size just reported, 10 and then 12, so the file ends at 14 bytes. The
  // old path no longer names anything by then; the handle alone leads to the file.
  for (const char *chunk : {"xy", "zw"}) {
    auto st = stat("fgetattr /a.txt " + fh);
    ASSERT_EQ(st["rc"], "0");
    ASSERT_EQ(call("write /a.txt " + st["size"] + " " + fh + " " + chunk), "2");
  }
  EXPECT_EQ(rc("flush /a.txt " + fh), "0");
  EXPECT_EQ(stat("fgetattr /a.txt " + fh)["size"], "14");
  // Cutting to 12 drops "zw" again and leaves "0123456789xy" under the new name.
  EXPECT_EQ(rc("ftruncate /a.txt 12 " + fh), "0");
  EXPECT_EQ(rc("release /a.txt " + fh), "0");
  EXPECT_EQ(content("moved.txt"), "0123456789xy");
  // None of the calls made with the old path may have created it anew.
  EXPECT_FALSE(fs::exists(src_ / "a.txt"));
}

TEST_F(LayerSemanticsE2E, AttributesSetThroughChflagsReachTheSource) {
  ASSERT_EQ(rc("chflags /b.txt 0x8000"), "0"); // hidden
  EXPECT_NE(attributes("b.txt") & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(flags("/b.txt") & 0x8000, 0x8000u);
  // Chflags replaces the whole set instead of adding to it: hidden was set before and must be gone
  // after.
  ASSERT_EQ(rc("chflags /b.txt 0x1080"), "0"); // read-only and system, no longer hidden
  // Masked to the three attributes under test, as Windows may set others, such as archive.
  EXPECT_EQ(attributes("b.txt") &
                (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
            DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM});
  EXPECT_EQ(flags("/b.txt") & 0x9080, 0x1080u);
  // Read-only also takes the write bit out of the mode, 0700 to 0500, and clearing the flags
  // brings it back.
  EXPECT_EQ(stat("getattr /b.txt")["mode"], protocol::Hex(0100500));
  ASSERT_EQ(rc("chflags /b.txt 0"), "0");
  EXPECT_EQ(attributes("b.txt") &
                (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
            0u);
  EXPECT_EQ(stat("getattr /b.txt")["mode"], protocol::Hex(0100700));
}

TEST_F(LayerSemanticsE2E, OnlyRegularFilesAreMade) {
  EXPECT_EQ(rc("mknod /fifo 0x11a4 0"), "-1");
  // 0xc000 is the socket type, 0x1000 the FIFO and 0x8000 a regular file; the low part, 0x1a4, is
  // octal 0644 in all three requests.
  EXPECT_EQ(rc("mknod /socket 0xc1a4 0"), "-1");
  EXPECT_FALSE(fs::exists(src_ / "fifo"));
  EXPECT_FALSE(fs::exists(src_ / "socket"));
  EXPECT_EQ(rc("mknod /file 0x81a4 0"), "0");
  EXPECT_TRUE(fs::is_regular_file(src_ / "file"));
}

} // namespace
