// The namespace operations end to end: parlin.exe serves mkdir, unlink, rmdir, link, rename,
// readlink, chmod, utimens, chown and the extended attributes from the stand-in layer, on a
// real source tree, with each failure's own result code.
#include "mounted_test.h"
#include "parlin_process.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace pt = parlin::testing;

// The Unix epoch in FILETIME units: 100 ns ticks counted from 1601 to the start of 1970.
constexpr uint64_t kEpoch = 116444736000000000;

class NamespaceE2E : public pt::MountedTest {
protected:
  // The tree is complete before StartMounted runs. The macro stops the set-up when StartMounted
  // fails, since a fatal assertion inside a helper returns only from that helper.
  void SetUp() override {
    pt::WriteFile(src_ / "file.txt", "content");
    pt::WriteFile(src_ / "other.txt", "other");
    pt::WriteFile(src_ / "ro.txt", "ro");
    pt::WriteFile(src_ / "full" / "inner.txt", "x");
    std::filesystem::create_directory(src_ / "empty");
    ASSERT_NO_FATAL_FAILURE(StartMounted());
  }
  bool exists(const std::string &rel) { return attributes(rel) != INVALID_FILE_ATTRIBUTES; }
};

TEST_F(NamespaceE2E, ChangesTheTreeWithTheTrueCauseOfEachFailure) {
  // The steps share one tree and depend on their order: /new must exist before the link into it,
  // the second identical link fails with -17 because the first made the name, and the rename then
  // moves that link over inner.txt. unlink takes the directory /empty and rmdir takes the file
  // /other.txt, both with 0.
  struct Step {
    const char *request, *rc;
  } steps[] = {
      {"mkdir /new 0", "0"},
      {"mkdir /file.txt 493", "-17"},
      {"mkdir /missing/new 493", "-2"},
      {"rmdir /full", "-41"},
      {"unlink /empty", "0"},
      {"rmdir /other.txt", "0"},
      {"unlink /nothing", "-2"},
      {"chmod /ro.txt 292", "0"}, // 0444
      {"unlink /ro.txt", "0"},
      {"link /file.txt /new/second.txt", "0"},
      {"link /full /dirlink", "-13"},
      {"link /file.txt /new/second.txt", "-17"},
      {"rename /new/second.txt /full/inner.txt", "0"},
      {"rename /file.txt /new", "-13"},
      {"rename /nothing /x", "-2"},
  };
  for (const Step &s : steps)
    EXPECT_EQ(rc(s.request), s.rc) << s.request;

  EXPECT_TRUE(attributes("new") & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(exists("empty") || exists("other.txt") || exists("ro.txt") || exists("dirlink"));
  EXPECT_FALSE(exists("new/second.txt"));
  // The renamed hard link replaced inner.txt and still shares content with file.txt.
  std::ofstream(src_ / "full" / "inner.txt", std::ios::binary) << "changed";
  EXPECT_EQ(content("file.txt"), "changed");
}

TEST_F(NamespaceE2E, ChmodSetsAndClearsReadOnly) {
  // 292 is 0444, with no write bit at all; 420 gives the owner's write bit back.
  EXPECT_EQ(rc("chmod /file.txt 292"), "0");
  EXPECT_TRUE(attributes("file.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(rc("chmod /file.txt 420"), "0"); // 0644
  EXPECT_FALSE(attributes("file.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(rc("chmod /empty 292"), "0"); // Wine keeps no read-only on directories
  EXPECT_EQ(rc("chmod /empty 420"), "0");
  EXPECT_EQ(rc("chmod /nothing 420"), "-2");
}

TEST_F(NamespaceE2E, UtimensSetsAccessAndWriteTimes) {
  EXPECT_EQ(rc("utimens /file.txt 1.1500000000 5.-1"), "0");
  EXPECT_EQ(rc("utimens /empty 1.1500000000 5.-1"), "0");
  // 9300000000 s exceeds what signed 64-bit nanoseconds can hold, about 9223372036 s. The access
  // time alone would fit, so the checks below also show that it was not applied by itself.
  EXPECT_EQ(rc("utimens /file.txt 4000.0 9300000000.0"), "-22"); // past 2262: nothing changes
  EXPECT_EQ(rc("utimens /nothing 1.0 1.0"), "-2");
  for (const char *rel : {"file.txt", "empty"}) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(
        ::GetFileAttributesExW((src_ / rel).wstring().c_str(), GetFileExInfoStandard, &data));
    auto ticks = [](FILETIME ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
    // 1 s plus 1500000000 ns is 2.5 s, or 25000000 ticks; 5 s less 1 ns is 4.999999999 s, which
    // rounds down to 49999999 ticks.
    EXPECT_EQ(ticks(data.ftLastAccessTime), kEpoch + 25000000) << rel;
    EXPECT_EQ(ticks(data.ftLastWriteTime), kEpoch + 49999999) << rel;
  }
}

TEST_F(NamespaceE2E, ReadlinkOfWhatIsNoLink) {
  struct Case {
    const char *request, *rc;
  } cases[] = {{"readlink /file.txt 64", "-22"}, {"readlink /nothing 64", "-2"}};
  for (const Case &c : cases) {
    auto reply = layer_.Call(c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->rc, c.rc) << c.request;
    EXPECT_EQ(reply->Text(0), "") << c.request;
  }
}

TEST_F(NamespaceE2E, OwnershipAndExtendedAttributesAreUnsupported) {
  // /nothing does not exist, yet the answer is -40 and not -2, so the lack of support is reported
  // ahead of the missing path.
  for (const char *request :
       {"chown /nothing 0 0", "setxattr /nothing user.a v 0", "getxattr /nothing user.a 16",
        "listxattr /file.txt 16", "removexattr /nothing user.a"})
    EXPECT_EQ(rc(request), "-40") << request;
}

} // namespace
