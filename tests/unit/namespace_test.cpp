// The namespace operations on a real tree, through the mirror object.
#include "base/text.h"
#include "base/unique_handle.h"
#include "mirror/parlin.h"
#include "on_wine.h"
#include "temp_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlin::fs {
namespace {

using fusehost::Timespec;
using testing::TempTree;

constexpr uint64_t kEpoch = 116444736000000000;

struct Times {
  uint64_t creation, access, write;
};

uint64_t value(const FILETIME &ft) {
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::wstring wide(const std::string &s) {
  std::wstring w;
  EXPECT_EQ(toWinPath(s, w), 0u) << s;
  return w;
}

Times timesOf(const std::string &path) {
  UniqueHandle h(::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  FILETIME c{}, a{}, w{};
  EXPECT_TRUE(h && ::GetFileTime(h.get(), &c, &a, &w)) << path;
  return {value(c), value(a), value(w)};
}

UniqueHandle holdOpen(const std::string &path, DWORD share) {
  return UniqueHandle(::CreateFileW(wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

class NamespaceTest : public ::testing::Test {
protected:
  void SetUp() override {
    tree.write("file.txt", "content");
    tree.mkdir("empty");
    tree.mkdir("full");
    tree.write("full/inner.txt", "x");
    fs = NewParlin(tree.root());
  }
  bool setReadOnly(const std::string &rel) {
    return ::SetFileAttributesW(wide(tree.path(rel)).c_str(), FILE_ATTRIBUTE_READONLY);
  }

  TempTree tree;
  std::unique_ptr<Parlin> fs;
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
    int (Parlin::*op)(std::string_view);
    const char *path;
    int rc;
    bool gone;
  } cases[] = {
      {"unlink an empty directory", &Parlin::Unlink, "empty", 0, true},
      {"rmdir a file", &Parlin::Rmdir, "file.txt", 0, true},
      {"rmdir a full directory", &Parlin::Rmdir, "full", -41, false},
      {"unlink a full directory", &Parlin::Unlink, "full", -41, false},
      {"unlink a missing name", &Parlin::Unlink, "nothing", -2, true},
      {"rmdir in a missing directory", &Parlin::Rmdir, "nothing/x", -2, true},
  };
  for (const Case &c : cases) {
    std::string fusePath = "/";
    fusePath += c.path;
    EXPECT_EQ((fs.get()->*c.op)(fusePath), c.rc) << c.what;
    EXPECT_EQ(tree.exists(c.path), !c.gone) << c.what;
  }
}

TEST_F(NamespaceTest, UnlinkDeletesAReadOnlyFile) {
  ASSERT_TRUE(setReadOnly("file.txt"));
  EXPECT_EQ(fs->Unlink("/file.txt"), 0);
  EXPECT_FALSE(tree.exists("file.txt"));
}

TEST_F(NamespaceTest, FailedUnlinkReportsTheDeleteAndKeepsReadOnly) {
  tree.write("plain.txt", "p");
  ASSERT_TRUE(setReadOnly("file.txt"));
  UniqueHandle ro = holdOpen(tree.path("file.txt"), FILE_SHARE_READ);
  UniqueHandle plain = holdOpen(tree.path("plain.txt"), FILE_SHARE_READ);
  ASSERT_TRUE(ro && plain);
  // A sharing violation, not RemoveDirectoryW's "not a directory".
  EXPECT_EQ(fs->Unlink("/plain.txt"), -13);
  EXPECT_EQ(fs->Unlink("/file.txt"), -13);
  EXPECT_EQ(tree.attributes("file.txt") & FILE_ATTRIBUTE_READONLY, DWORD{FILE_ATTRIBUTE_READONLY});
  EXPECT_TRUE(tree.exists("plain.txt"));
}

TEST_F(NamespaceTest, LinkSharesContent) {
  EXPECT_EQ(fs->Link("/file.txt", "/empty/second.txt"), 0);
  tree.write("empty/second.txt", "changed");
  EXPECT_EQ(tree.read("file.txt"), "changed");
  EXPECT_EQ(fs->Link("/file.txt", "/empty/second.txt"), -17);
  EXPECT_EQ(fs->Link("/full", "/dirlink"), -13);
  EXPECT_EQ(fs->Link("/nothing", "/x"), -2);
  EXPECT_FALSE(tree.exists("dirlink"));
}

TEST_F(NamespaceTest, RenameReplacesFilesButNeverDirectories) {
  tree.write("other.txt", "other");
  EXPECT_EQ(fs->Rename("/other.txt", "/file.txt"), 0);
  EXPECT_EQ(tree.read("file.txt"), "other");
  EXPECT_FALSE(tree.exists("other.txt"));

  EXPECT_EQ(fs->Rename("/file.txt", "/empty"), -13);
  EXPECT_EQ(fs->Rename("/full", "/empty"), -13);
  EXPECT_EQ(tree.read("file.txt"), "other");
  EXPECT_EQ(tree.read("full/inner.txt"), "x");

  EXPECT_EQ(fs->Rename("/full", "/empty/moved"), 0);
  EXPECT_EQ(tree.read("empty/moved/inner.txt"), "x");
  EXPECT_EQ(fs->Rename("/nothing", "/x"), -2);
  EXPECT_EQ(fs->Rename("/file.txt", "/nothing/x"), -2);
}

TEST_F(NamespaceTest, ChmodFollowsTheOwnerWriteBit) {
  ASSERT_TRUE(::SetFileAttributesW(wide(tree.path("file.txt")).c_str(), FILE_ATTRIBUTE_HIDDEN));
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

TEST_F(NamespaceTest, UtimensSetsAccessAndWriteTimes) {
  for (const char *rel : {"file.txt", "empty"}) {
    uint64_t created = timesOf(tree.path(rel)).creation;
    Timespec times[] = {{1, 1500000000}, {5, -1}};
    EXPECT_EQ(fs->Utimens(std::string("/") + rel, times), 0) << rel;
    Times t = timesOf(tree.path(rel));
    EXPECT_EQ(t.access, kEpoch + 25000000) << rel;
    EXPECT_EQ(t.write, kEpoch + 49999999) << rel;
    if (!testing::onWine()) { // Wine keeps no creation time: it reports the write time
      EXPECT_EQ(t.creation, created) << rel;
    }
  }
}

TEST_F(NamespaceTest, UtimensMarkerAndOverflowLeaveTimesAlone) {
  Timespec start[] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(fs->Utimens("/file.txt", start), 0);
  Timespec markerFirst[] = {{-62135596800, 0}, {3000, 0}};
  EXPECT_EQ(fs->Utimens("/file.txt", markerFirst), 0);
  Times t = timesOf(tree.path("file.txt"));
  EXPECT_EQ(t.access, kEpoch + 10000000000);
  EXPECT_EQ(t.write, kEpoch + 30000000000);

  Timespec overflow[] = {{4000, 0}, {9300000000, 0}};
  EXPECT_EQ(fs->Utimens("/file.txt", overflow), -22);
  Timespec one[] = {{4000, 0}};
  EXPECT_EQ(fs->Utimens("/file.txt", one), -22);
  t = timesOf(tree.path("file.txt"));
  EXPECT_EQ(t.access, kEpoch + 10000000000);
  EXPECT_EQ(t.write, kEpoch + 30000000000);

  EXPECT_EQ(fs->Utimens("/nothing", start), -2);
}

TEST_F(NamespaceTest, ReadlinkOfWhatIsNoLink) {
  struct Case {
    const char *path;
    int rc;
  } cases[] = {{"/file.txt", -22}, {"/empty", -22}, {"/nothing", -2}, {"/nothing/x", -2}};
  for (const Case &c : cases) {
    std::string target = "stale";
    EXPECT_EQ(fs->Readlink(c.path, target), c.rc) << c.path;
    EXPECT_EQ(target, "") << c.path;
  }
}

TEST_F(NamespaceTest, SymlinkRefusesATargetWithNul) {
  using namespace std::string_literals;
  EXPECT_EQ(fs->Symlink("a\0b"s, "/ln"), -22);
}

TEST_F(NamespaceTest, OwnershipAndExtendedAttributesAreUnsupported) {
  std::string value = "stale";
  bool filled = false;
  auto fill = [&](const char *) { return filled = true; };
  std::vector<char> bytes{'v'};
  EXPECT_EQ(fs->Chown("/nothing", 0, 0), -40);
  EXPECT_EQ(fs->Setxattr("/nothing", "user.a", bytes, 0), -40);
  EXPECT_EQ(fs->Getxattr("/nothing", "user.a", value), -40);
  EXPECT_EQ(fs->Removexattr("/nothing", "user.a"), -40);
  EXPECT_EQ(fs->Listxattr("/file.txt", fill), -40);
  EXPECT_EQ(value, "");
  EXPECT_FALSE(filled);
}

} // namespace
} // namespace parlin::fs
