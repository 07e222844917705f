// Deleting through the mount: the layer deletes at the last close and ignores what unlink and
// rmdir answer, so parlin.exe must refuse a delete the source would refuse when the layer asks
// access(path, delete) first.
#include "mounted_test.h"
#include "parlin_process.h"
#include "protocol/codec.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace pt = parlin::testing;
namespace protocol = parlin::protocol;

constexpr const char *kDeleteOk = "0x40000000";

class DeleteE2E : public pt::MountedTest {
protected:
  void SetUp() override {
    pt::WriteFile(src_ / "free.txt", "x");
    pt::WriteFile(src_ / "ro.txt", "x");
    ASSERT_TRUE(::SetFileAttributesW((src_ / "ro.txt").wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    pt::WriteFile(src_ / "held.txt", "x");
    pt::WriteFile(src_ / "full" / "inner.txt", "x");
    std::filesystem::create_directory(src_ / "empty");
    ASSERT_NO_FATAL_FAILURE(StartMounted());
  }

  // Another program's handle on a source entry, without delete sharing.
  pt::UniqueHandle holdWithoutDeleteSharing(const std::string &rel) {
    return pt::UniqueHandle(::CreateFileW((src_ / rel).wstring().c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  }
  std::string access(const std::string &path, const char *mask = kDeleteOk) {
    return rc("access " + protocol::Encode(path) + " " + mask);
  }
};

TEST_F(DeleteE2E, AccessAnswersWhetherADeleteWouldBeRefused) {
  pt::UniqueHandle held = holdWithoutDeleteSharing("held.txt");
  ASSERT_TRUE(held);
  EXPECT_EQ(access("/held.txt"), "-13");
  EXPECT_EQ(access("/held.txt", "4"), "0") << "without the delete bit a holder changes nothing";
  EXPECT_EQ(access("/free.txt"), "0");
  EXPECT_EQ(access("/ro.txt"), "0");
  EXPECT_EQ(access("/empty"), "0");
  EXPECT_EQ(access("/full"), "0") << "emptiness is the layer's own check";
  EXPECT_EQ(access("/missing"), "-2");
  held.reset();
  EXPECT_EQ(access("/held.txt"), "0");
  for (const char *rel : {"held.txt", "free.txt", "ro.txt", "empty", "full/inner.txt"})
    EXPECT_NE(attributes(rel), INVALID_FILE_ATTRIBUTES) << rel;
}

// As Windows deletes: the layer asks access(path, delete) when a program opens an entry for
// deletion or marks it, and removes the name at the last close whatever unlink or rmdir
// answer; so a delete the source would refuse must be refused there, and the rest must go.
TEST_F(DeleteE2E, WindowsDeletesOnlyWhatTheSourceLetsGo) {
  pt::UniqueHandle held = holdWithoutDeleteSharing("held.txt");
  ASSERT_TRUE(held);
  EXPECT_EQ(layer_.WinOpen("/held.txt", "delete=1").rc, -13);
  pt::WinHandleResult open = layer_.WinOpen("/held.txt", "access=0");
  ASSERT_TRUE(open) << open.rc;
  EXPECT_EQ(layer_.WinDelete(open.handle), -13);
  EXPECT_EQ(layer_.WinClose(open.handle), 0);
  EXPECT_NE(attributes("held.txt"), INVALID_FILE_ATTRIBUTES);

  for (const char *path : {"/free.txt", "/ro.txt", "/empty"}) {
    pt::WinHandleResult d = layer_.WinOpen(path, "delete=1");
    ASSERT_TRUE(d) << path << " " << d.rc;
    EXPECT_EQ(layer_.WinClose(d.handle), 0) << path;
    EXPECT_EQ(attributes(path + 1), INVALID_FILE_ATTRIBUTES) << path;
  }

  pt::WinHandleResult full = layer_.WinOpen("/full", "delete=1");
  ASSERT_TRUE(full) << full.rc;
  EXPECT_EQ(layer_.WinDelete(full.handle), -41);
  EXPECT_EQ(layer_.WinClose(full.handle), 0);
  EXPECT_NE(attributes("full/inner.txt"), INVALID_FILE_ATTRIBUTES);
}

} // namespace
