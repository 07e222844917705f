// Names through the mirror object on a real tree: the case the source spells, characters
// Windows forbids, and the questions the layer asks about links and the root.
#include "base/text.h"
#include "mirror/mirror.h"
#include "mirror/open_flags.h"
#include "on_wine.h"
#include "temp_tree.h"
#include "watcher/change_batch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace parlin::mirror {
namespace {

using fusehost::kNoHandle;

constexpr uint32_t kModeDir = 0040000;
constexpr uint32_t kModeType = 0170000;

class NamesTest : public ::testing::Test {
protected:
  NamesTest() : fs(NewMirror(tree.root())) {}

  std::string getpath(const std::string &path, fusehost::FileHandle fh = kNoHandle,
                      int expected = 0) {
    std::string out = "stale";
    EXPECT_EQ(fs->Getpath(path, out, fh), expected) << path;
    return out;
  }
  std::vector<std::string> list(const std::string &path) {
    std::vector<std::string> names;
    EXPECT_EQ(fs->Readdir(
                  path,
                  [&](const char *name, const fusehost::Stat *, int64_t) {
                    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                      names.push_back(name);
                    return true;
                  },
                  0, 0),
              0);
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempTree tree;
  std::unique_ptr<Mirror> fs;
};

TEST_F(NamesTest, GetpathSpellsEveryNameAsTheSourceDoes) {
  tree.mkdir("Dir");
  tree.write("Dir/Mixed.Txt", "x");
  struct Case {
    const char *path, *full;
  } cases[] = {
      {"/", "/"},
      {"/dir", "/Dir"},
      {"/DIR/mixed.txt", "/Dir/Mixed.Txt"},
      {"/Dir/Mixed.Txt", "/Dir/Mixed.Txt"},
      {"/dir/./x/../MIXED.TXT", "/Dir/Mixed.Txt"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(getpath(c.path), c.full) << c.path;
  EXPECT_EQ(getpath("/missing", kNoHandle, -2), "");
  EXPECT_EQ(getpath("/missing/x", kNoHandle, -2), "");
}

TEST_F(NamesTest, GetpathFollowsTheHandleWhereTheFileWent) {
  tree.mkdir("later");
  tree.write("Open.txt", "x");
  fusehost::FileHandle fh = kNoHandle;
  ASSERT_EQ(fs->Open("/open.txt", 0, fh), 0);
  // The handle decides, not the path the layer hands over with it.
  EXPECT_EQ(getpath("/missing", fh), "/Open.txt");
  ASSERT_EQ(fs->Rename("/open.txt", "/later/Moved.txt"), 0);
  // The layer keeps the path it opened with; the handle knows better. Wine's handle keeps
  // the name it was opened with.
  EXPECT_EQ(getpath("/open.txt", fh), testing::onWine() ? "/Open.txt" : "/later/Moved.txt");
  // Without a handle (0 is what Opendir hands out) the path decides.
  EXPECT_EQ(getpath("/LATER/moved.txt", 0), "/later/Moved.txt");
  EXPECT_EQ(fs->Release("/open.txt", fh), 0);
}

TEST_F(NamesTest, ForbiddenCharactersLiveInTheSourceAsPrivateUseCharacters) {
  const std::string fuseName = "a:b?*|\"<>\\c";
  fusehost::FileHandle fh = kNoHandle;
  ASSERT_EQ(fs->Create("/" + fuseName, kORdwr, 0644, fh), 0);
  ASSERT_EQ(fs->Write("/" + fuseName, std::span<const char>("data", 4), 0, fh), 4);
  ASSERT_EQ(fs->Release("/" + fuseName, fh), 0);
  // In the source: U+F000 + each character, no stream "b..." of a file "a".
  const std::string stored =
      "a\xEF\x80\xBA"
      "b\xEF\x80\xBF\xEF\x80\xAA\xEF\x81\xBC\xEF\x80\xA2\xEF\x80\xBC\xEF\x80\xBE"
      "\xEF\x81\x9C"
      "c";
  EXPECT_EQ(tree.read(stored), "data");
  EXPECT_FALSE(tree.exists("a"));
  EXPECT_EQ(list("/"), std::vector<std::string>{fuseName});
  EXPECT_EQ(getpath("/" + fuseName), "/" + fuseName);
  fusehost::Stat st;
  EXPECT_EQ(fs->Getattr("/" + fuseName, st, kNoHandle), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(fs->Unlink("/" + fuseName), 0);
  EXPECT_FALSE(tree.exists(stored));
}

TEST_F(NamesTest, CaseOnlyRenameChangesTheCase) {
  tree.write("a.txt", "content");
  tree.mkdir("dir");
  EXPECT_EQ(fs->Rename("/a.txt", "/A.TXT"), 0);
  EXPECT_EQ(fs->Rename("/dir", "/Dir"), 0);
  EXPECT_EQ(list("/"), (std::vector<std::string>{"A.TXT", "Dir"}));
  EXPECT_EQ(tree.read("A.TXT"), "content");
  EXPECT_EQ(getpath("/a.txt"), "/A.TXT");
  // Opening "A.TXT" under any case finds it.
  fusehost::FileHandle fh = kNoHandle;
  ASSERT_EQ(fs->Open("/a.Txt", 0, fh), 0);
  EXPECT_EQ(fs->Release("/a.Txt", fh), 0);
}

// "LINK/." asks where a link leads; the root is always a directory. On a plain entry both
// describe the entry itself (links cannot be made under Wine: see the pure tables).
TEST_F(NamesTest, GetattrOfTheRootAndOfADotPath) {
  tree.mkdir("d");
  tree.write("f", "xyz");
  struct Case {
    const char *path;
    uint32_t type;
  } cases[] = {{"/", kModeDir}, {"/.", kModeDir}, {"/d/.", kModeDir}, {"/f/.", 0100000}};
  for (const Case &c : cases) {
    fusehost::Stat st;
    EXPECT_EQ(fs->Getattr(c.path, st, kNoHandle), 0) << c.path;
    EXPECT_EQ(st.st_mode & kModeType, c.type) << c.path;
  }
  std::string target = "stale";
  EXPECT_EQ(fs->Readlink("/", target), -22);
  EXPECT_EQ(target, "");
}

TEST_F(NamesTest, SymlinkRefusesWhatNoWindowsLinkCanHold) {
  for (const char *target : {"/etc/passwd", ""})
    EXPECT_EQ(fs->Symlink(target, "/l"), -22) << target;
  EXPECT_FALSE(tree.exists("l"));
}

// A change record's name goes back in the layer's form, like a listed name.
TEST(ChangeBatchNames, ForbiddenCharactersAndSeparators) {
  const std::wstring name = L"d\\a\xF03A"
                            L"b\\q\xF05C";
  std::vector<std::byte> batch(12 + name.size() * 2);
  uint32_t header[3] = {0, 1, static_cast<uint32_t>(name.size() * 2)};
  std::memcpy(batch.data(), header, sizeof header);
  std::memcpy(batch.data() + 12, name.data(), name.size() * 2);
  std::vector<std::string> paths;
  watcher::walkChangeBatch(
      batch, watcher::RecordForm::kPlain, [](std::wstring_view) { return EntryKind::kFile; },
      [&](const SourceChange &c) { paths.push_back(c.path); });
  EXPECT_EQ(paths, std::vector<std::string>{"/d/a:b/q\\"});
}

} // namespace
} // namespace parlin::mirror
