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
