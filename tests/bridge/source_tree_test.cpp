// SRC as the bridge sees it: entries and links found without following.
#include "source_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace parlin::bridge {
namespace {

class SourceTreeTest : public testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlin-source-tree.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root_ = tmpl;
    ASSERT_EQ(std::system(("mkdir -p " + root_ + "/d/inner && touch " + root_ + "/d/f " + root_ +
                           "/Outside && ln -s ../Outside " + root_ + "/d/Link && ln -s nowhere " +
                           root_ + "/d/dangling && ln -s inner " + root_ + "/d/dirlink")
                              .c_str()),
              0);
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  std::string root_;
};

TEST_F(SourceTreeTest, KindsWithoutFollowing) {
  SourceTree tree(root_);
  struct Case {
    const char *path;
    SourceEntry::Kind kind;
    const char *stored; // relative to the root
  } cases[] = {
      {"/", SourceEntry::kOther, ""},
      {"/d/f", SourceEntry::kOther, "/d/f"},
      {"/d/Link", SourceEntry::kLink, "/d/Link"},
      {"/D/lInK", SourceEntry::kLink, "/d/Link"},
      {"/d/dangling", SourceEntry::kLink, "/d/dangling"},
      {"/d/dirlink/x", SourceEntry::kThroughLink, "/d/dirlink"},
      {"/d/new", SourceEntry::kMissing, "/d/new"},
      {"/d/a:b", SourceEntry::kMissing,
       "/d/a\xEF\x80\xBA"
       "b"},
      {"/gone/deeper/x", SourceEntry::kMissing, "/gone/deeper/x"},
      {"/d/f/under-a-file", SourceEntry::kMissing, "/d/f/under-a-file"},
  };
  for (const Case &c : cases) {
    SourceEntry e = tree.Resolve(c.path);
    EXPECT_EQ(e.kind, c.kind) << c.path;
    EXPECT_EQ(e.path, root_ + c.stored) << c.path;
  }
}

// A source removed while mounted: a link made by a name must not land where the source was.
TEST_F(SourceTreeTest, AGoneSourceKeepsEveryNameInsideIt) {
  SourceTree tree(root_ + "/removed");
  for (const char *path : {"/link", "/d/x"}) {
    SourceEntry e = tree.Resolve(path);
    EXPECT_EQ(e.kind, SourceEntry::kMissing) << path;
    EXPECT_EQ(e.path, root_ + "/removed" + path) << path;
  }
}

// A name is taken as absent, and parlin is not asked for it, only where Wine could find
// nothing either.
TEST_F(SourceTreeTest, AbsentOnlyWhereWineWouldFindNothingEither) {
  ASSERT_EQ(std::system(("mkdir " + root_ + "/odd " + root_ + "/odd2 && touch " + root_ +
                         "/odd/$(printf 'a\\xff') " + root_ + "/odd2/$(printf '\\xc4\\xb1tem')")
                            .c_str()),
            0);
  SourceTree tree(root_);
  struct Case {
    const char *path;
    bool absent;
  } cases[] = {
      {"/d/new", true},
      {"/new", true},
      {"/d/F", false},         // f, in another case
      {"/d/NEW~1.TXT", false}, // may be a long name's short one
      {"/d/new.", false},
      {"/d/new ", false},
      {"/d/a:b", false},               // stored as a private-use character
      {"/d/\xC3\xA9t\xC3\xA9", false}, // été: the case tables may differ
      {"/gone/new", false},
      {"/d/f/new", false},
      {"/odd/new", false},   // a name that is no UTF-8 in the folder
      {"/odd2/ITEM", false}, // dotless i: a capital I in some tables
  };
  for (const Case &c : cases)
    EXPECT_EQ(tree.Resolve(c.path).absent, c.absent) << c.path;
}

// The names of a folder are read once; what changes in SRC afterwards is seen at the next
// question, whoever made the change.
TEST_F(SourceTreeTest, ChangesInSrcSeenAtOnce) {
  SourceTree tree(root_);
  auto sh = [&](const std::string &command) {
    ASSERT_EQ(std::system(("cd " + root_ + " && " + command).c_str()), 0) << command;
  };
  auto expect = [&](const char *path, SourceEntry::Kind kind, const std::string &stored,
                    const char *after) {
    SourceEntry e = tree.Resolve(path);
    EXPECT_EQ(e.kind, kind) << path << " after " << after;
    EXPECT_EQ(e.path, root_ + stored) << path << " after " << after;
    EXPECT_EQ(e.absent, kind == SourceEntry::kMissing) << path << " after " << after;
  };
  expect("/d/new", SourceEntry::kMissing, "/d/new", "nothing");
  expect("/d/inner/x", SourceEntry::kMissing, "/d/inner/x", "nothing");
  struct Step {
    const char *command;
    const char *path;
    SourceEntry::Kind kind;
    const char *stored;
  } steps[] = {
      {"touch d/NEW", "/d/new", SourceEntry::kOther, "/d/NEW"},
      {"rm d/NEW", "/d/new", SourceEntry::kMissing, "/d/new"},
      {"mv Outside d/MOVED", "/d/moved", SourceEntry::kOther, "/d/MOVED"},
      {"mv d/MOVED Outside", "/d/moved", SourceEntry::kMissing, "/d/moved"},
      {"ln -s nowhere d/LNK", "/d/lnk", SourceEntry::kLink, "/d/LNK"},
      {"mkdir d/SUB", "/d/sub", SourceEntry::kOther, "/d/SUB"},
      // The folder replaced by another of the same name, and its parent renamed away.
      {"mv d/inner d/old && mkdir d/inner && touch d/inner/X", "/d/inner/x", SourceEntry::kOther,
       "/d/inner/X"},
      {"mv d e && mkdir -p d/inner", "/d/inner/x", SourceEntry::kMissing, "/d/inner/x"},
  };
  for (const Step &s : steps) {
    sh(s.command);
    expect(s.path, s.kind, s.stored, s.command);
  }
}

TEST_F(SourceTreeTest, LinksInAFolderWithTheirOwnStat) {
  auto links = SourceTree(root_).LinksIn(root_ + "/d");
  std::vector<std::string> names;
  for (const auto &l : links) {
    names.push_back(l.name);
    EXPECT_TRUE(S_ISLNK(l.st.st_mode)) << l.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Link", "dangling", "dirlink"}));
}

} // namespace
} // namespace parlin::bridge
