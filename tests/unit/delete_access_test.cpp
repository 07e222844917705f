// Access with the delete bit: whether deleting the entry would be refused right now.
#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/parlin.h"
#include "temp_tree.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>

namespace parlin::fs {
namespace {

using fusehost::kDeleteOk;

class DeleteAccessTest : public ::testing::Test {
protected:
  DeleteAccessTest() : fs(NewParlin(tree.root())) {}

  std::wstring wide(const std::string &rel) const {
    std::wstring w;
    EXPECT_EQ(toWinPath(tree.path(rel), w), 0u);
    return w;
  }
  // Another program's handle on the entry, sharing what `share` says.
  UniqueHandle hold(const std::string &rel, DWORD share) const {
    UniqueHandle h(::CreateFileW(wide(rel).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_TRUE(h) << rel;
    return h;
  }

  testing::TempTree tree;
  std::unique_ptr<Parlin> fs;
};

TEST_F(DeleteAccessTest, RefusedOnlyWhenADeleteWouldBe) {
  const DWORD kReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  tree.write("free.txt", "x");
  tree.write("ro.txt", "x");
  ASSERT_TRUE(::SetFileAttributesW(wide("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  tree.write("held.txt", "x");
  tree.write("shared.txt", "x");
  tree.mkdir("empty");
  tree.mkdir("full");
  tree.write("full/x", "x");
  tree.mkdir("helddir");
  UniqueHandle held = hold("held.txt", kReadWrite);
  UniqueHandle shared = hold("shared.txt", kReadWrite | FILE_SHARE_DELETE);
  UniqueHandle heldDir = hold("helddir", kReadWrite);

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
  EXPECT_TRUE(::DeleteFileW(wide("free.txt").c_str()));
  EXPECT_TRUE(::RemoveDirectoryW(wide("empty").c_str()));
  held.reset();
  EXPECT_EQ(fs->Access("/held.txt", kDeleteOk), 0);
}

} // namespace
} // namespace parlin::fs
