// The operations on the tree's shape, and links, on a real tree through the mirror object.
#include "base/unique_handle.h"
#include "mirror/mirror.h"
#include "temp_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace parlin::mirror {
namespace {

using testing::TempTree;

// Each test gets its own tree, and fs is rooted at it, so "/full" given to fs and "full" given to
// tree name the same entry.
class NamespaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    tree.write("file.txt", "content");
    tree.mkdir("empty");
    tree.mkdir("full");
    tree.write("full/inner.txt", "x");
    fs = NewMirror(tree.root());
  }
  bool setReadOnly(const std::string &rel) {
    return tree.setAttributes(rel, FILE_ATTRIBUTE_READONLY);
  }

  // Declared before fs, so the mirror is destroyed before the tree it serves.
  TempTree tree;
  std::unique_ptr<Mirror> fs;
};

TEST_F(NamespaceTest, MkdirKeepsTheCause) {
  EXPECT_EQ(fs->Mkdir("/new", 0), 0);
  EXPECT_EQ(tree.attributes("new") & FILE_ATTRIBUTE_DIRECTORY, DWORD{FILE_ATTRIBUTE_DIRECTORY});
  EXPECT_EQ(fs->Mkdir("/empty", 0755), -17);
  EXPECT_EQ(fs->Mkdir("/file.txt", 0755), -17);
  EXPECT_EQ(fs->Mkdir("/missing/new", 0755), -2);
}

TEST_F(NamespaceTest, RemoveTakesFilesAndEmptyDirectoriesAlike) {
  struct Case {
    const char *what;
    int (Mirror::*op)(std::string_view);
    const char *path;
    int rc;
    bool gone;
  } cases[] = {
      {"unlink an empty directory", &Mirror::Unlink, "empty", 0, true},
      {"rmdir a file", &Mirror::Rmdir, "file.txt", 0, true},
      {"rmdir a full directory", &Mirror::Rmdir, "full", -41, false},
      {"unlink a full directory", &Mirror::Unlink, "full", -41, false},
      {"unlink a missing name", &Mirror::Unlink, "nothing", -2, true},
      {"rmdir in a missing directory", &Mirror::Rmdir, "nothing/x", -2, true},
  };
  // The cases share one tree and run in order: "empty" and "file.txt" are used up by their own
  // case, while "full" must survive the first refusal to be tried again.
  for (const Case &c : cases) {
    std::string fusePath = "/";
    fusePath += c.path;
    EXPECT_EQ((fs.get()->*c.op)(fusePath), c.rc) << c.what;
    EXPECT_EQ(tree.exists(c.path), !c.gone) << c.what;
  }
}

TEST_F(NamespaceTest, UnlinkDeletesAReadOnlyFile) {
  // DeleteFileW refuses a file with this attribute, so Unlink has to deal with it to succeed.
  ASSERT_TRUE(setReadOnly("file.txt"));
  EXPECT_EQ(fs->Unlink("/file.txt"), 0);
  EXPECT_FALSE(tree.exists("file.txt"));
}

TEST_F(NamespaceTest, FailedUnlinkReportsTheDeleteAndKeepsReadOnly) {
  tree.write("plain.txt", "p");
  ASSERT_TRUE(setReadOnly("file.txt"));
  // Without FILE_SHARE_DELETE in the share mode, nobody else can open the file for deletion while
  // the handle lives. Both handles are locals, so they close before the fixture's tree goes.
  base::UniqueHandle ro = tree.hold("file.txt", FILE_SHARE_READ);
  base::UniqueHandle plain = tree.hold("plain.txt", FILE_SHARE_READ);
  ASSERT_TRUE(ro && plain);
  // A sharing violation, not RemoveDirectoryW's "not a directory".
  EXPECT_EQ(fs->Unlink("/plain.txt"), -13);
  EXPECT_EQ(fs->Unlink("/file.txt"), -13);
  // The attribute must still be there after the failed delete, whatever Unlink did to it on the
  // way.
  EXPECT_EQ(tree.attributes("file.txt") & FILE_ATTRIBUTE_READONLY, DWORD{FILE_ATTRIBUTE_READONLY});
  EXPECT_TRUE(tree.exists("plain.txt"));
}

TEST_F(NamespaceTest, LinkSharesContent) {
  EXPECT_EQ(fs->Link("/file.txt", "/empty/second.txt"), 0);
  // Written through the second name and read through the first, which tells a hard link from a
  // copy.
  tree.write("empty/second.txt", "changed");
  EXPECT_EQ(tree.read("file.txt"), "changed");
  EXPECT_EQ(fs->Link("/file.txt", "/empty/second.txt"), -17);
  // Windows has no hard links to directories, so an existing directory gives -13 (EACCES), not the
  // -2 of a missing source.
  EXPECT_EQ(fs->Link("/full", "/dirlink"), -13);
  EXPECT_EQ(fs->Link("/nothing", "/x"), -2);
  EXPECT_FALSE(tree.exists("dirlink"));
}

TEST_F(NamespaceTest, RenameReplacesFilesButNeverDirectories) {
  tree.write("other.txt", "other");
  EXPECT_EQ(fs->Rename("/other.txt", "/file.txt"), 0);
  EXPECT_EQ(tree.read("file.txt"), "other");
  EXPECT_FALSE(tree.exists("other.txt"));

  // Even an empty directory is no valid target, for a file or for a directory.
  EXPECT_EQ(fs->Rename("/file.txt", "/empty"), -13);
  EXPECT_EQ(fs->Rename("/full", "/empty"), -13);
  EXPECT_EQ(tree.read("file.txt"), "other");
  EXPECT_EQ(tree.read("full/inner.txt"), "x");

  // "/empty" is still there because both renames above failed; the directory moves into it with
  // its content.
  EXPECT_EQ(fs->Rename("/full", "/empty/moved"), 0);
  EXPECT_EQ(tree.read("empty/moved/inner.txt"), "x");
  EXPECT_EQ(fs->Rename("/nothing", "/x"), -2);
  EXPECT_EQ(fs->Rename("/file.txt", "/nothing/x"), -2);
}

TEST_F(NamespaceTest, ReadlinkOfWhatIsNoLink) {
  struct Case {
    const char *path;
    int rc;
  } cases[] = {{"/file.txt", -22}, {"/empty", -22}, {"/nothing", -2}, {"/nothing/x", -2}};
  for (const Case &c : cases) {
    // Filled beforehand, so the test fails if Readlink returns an error and leaves the old text in
    // place.
    std::string target = "stale";
    EXPECT_EQ(fs->Readlink(c.path, target), c.rc) << c.path;
    EXPECT_EQ(target, "") << c.path;
  }
}

TEST_F(NamespaceTest, SymlinkRefusesATargetWithNul) {
  using namespace std::string_literals;
  // The s suffix keeps all three characters; a plain literal would end at the NUL and pass the
  // valid target "a".
  EXPECT_EQ(fs->Symlink("a\0b"s, "/ln"), -22);
}

} // namespace
} // namespace parlin::mirror
