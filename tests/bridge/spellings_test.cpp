// The spellings of one path that the kernel knows apart, on a case-insensitive volume.
#include "spellings.h"

#include "invalidator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlin::bridge {
namespace {

using Names = std::vector<std::string>;

TEST(Spellings, EverySpellingOfAPathAndNoOtherName) {
  Spellings s;
  for (const char *seen : {"/Dir/\xC3\xA9t\xC3\xA9", "/DIR/\xC3\x89T\xC3\x89", "/dir/ete",
                           "/Dir/\xC3\xA9t\xC3\xA9", "/dir"})
    s.Remember(seen);
  // Asked by a spelling never seen, folded in every segment, non-ASCII letters too.
  EXPECT_EQ(s.Of("/dIr/\xC3\xA9T\xC3\xA9"),
            (Names{"/dIr/\xC3\xA9T\xC3\xA9", "/Dir/\xC3\xA9t\xC3\xA9", "/DIR/\xC3\x89T\xC3\x89"}));
  EXPECT_EQ(s.Of("/DIR/\xC3\x89T\xC3\x89"),
            (Names{"/DIR/\xC3\x89T\xC3\x89", "/Dir/\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(s.Of("/DIR"), (Names{"/DIR", "/dir"}));
  EXPECT_EQ(s.Of("/missing"), (Names{"/missing"}));

  s.Forget("/dir/\xC3\xA9T\xC3\xA9");
  EXPECT_EQ(s.Of("/Dir/\xC3\xA9t\xC3\xA9"), (Names{"/Dir/\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(s.Of("/DIR/ETE"), (Names{"/DIR/ETE", "/dir/ete"}));
}

// A name the kernel knows by SRC's own spelling needs no memory: change notices use it.
// Another spelling is kept with SRC's, and then SRC's is refreshed by a change through it.
TEST(Spellings, OnlySpellingsOtherThanTheStoredOne) {
  Spellings s;
  s.Remember("/d/plain", "/d/plain");
  s.Remember("/d/Other", "/D/other");
  s.Remember("/D/other", "/D/other");
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_EQ(s.Of("/d/plain"), (Names{"/d/plain"}));
  EXPECT_EQ(s.Of("/D/other"), (Names{"/D/other", "/d/Other"}));
  EXPECT_EQ(s.Of("/d/Other"), (Names{"/d/Other", "/D/other"}));
}

// Hard links are names of one file that no folding relates: a change by one refreshes the
// others, with their spellings, once each is known as a name of that file.
TEST(Spellings, TheOtherLinksOfAFile) {
  Spellings s;
  const FileId file{1, 42}, other{1, 43};
  s.RememberLinked("/a/x", file);
  s.Remember("/A/X");
  s.RememberLinked("/b/y", file);
  s.RememberLinked("/c/z", other);
  s.Remember("/plain");
  struct Case {
    const char *asked;
    Names want;
  } cases[] = {
      {"/a/x", {"/a/x", "/A/X", "/b/y"}},
      {"/B/Y", {"/B/Y", "/b/y", "/a/x", "/A/X"}},
      {"/c/z", {"/c/z"}},
      {"/plain", {"/plain"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(s.Of(c.asked), c.want) << c.asked;

  // Removed by one name, the file keeps its others; a name taken by another file leaves it.
  s.Forget("/b/y");
  EXPECT_EQ(s.Of("/a/x"), (Names{"/a/x", "/A/X"}));
  s.RememberLinked("/b/y", file);
  s.RememberLinked("/a/x", other);
  EXPECT_EQ(s.Of("/b/y"), (Names{"/b/y"}));
  EXPECT_EQ(s.Of("/c/z"), (Names{"/c/z", "/a/x"}));
}

// However many names come and go, no more than the capacity is kept, the newest first; and
// a name forgotten on its removal leaves room for others.
TEST(Spellings, KeepsNoMoreThanItsCapacity) {
  Spellings s(100);
  for (int i = 0; i < 100'000; ++i) {
    s.Remember("/churn/n" + std::to_string(i));
    s.Remember("/CHURN/N" + std::to_string(i));
    s.RememberLinked("/links/l" + std::to_string(i), FileId{1, static_cast<ino_t>(i / 2)});
  }
  EXPECT_EQ(s.Size(), 100u);
  EXPECT_EQ(s.Of("/churn/n99999"), (Names{"/churn/n99999", "/CHURN/N99999"}));
  EXPECT_EQ(s.Of("/links/l99999"), (Names{"/links/l99999", "/links/l99998"}));
  EXPECT_EQ(s.Of("/churn/n0"), (Names{"/churn/n0"}));

  for (int i = 0; i < 100'000; ++i) {
    s.Remember("/gone/g" + std::to_string(i));
    s.Forget("/GONE/G" + std::to_string(i));
  }
  EXPECT_EQ(s.Of("/churn/n99999"), (Names{"/churn/n99999", "/CHURN/N99999"}));
}

// A name that goes to make room is handed out when the kernel may hold a spelling of it that
// nothing would refresh any more: one of several spellings, or one of several links.
TEST(Spellings, HandsOutWhatGoesToMakeRoom) {
  Spellings s(2);
  std::vector<Names> evicted;
  s.OnEvict([&](const Names &names) { evicted.push_back(names); });
  s.Remember("/A", "/a");
  s.Remember("/b");
  s.RememberLinked("/l", FileId{1, 7});
  s.RememberLinked("/m", FileId{1, 7});
  s.Remember("/c");
  EXPECT_EQ(evicted, (std::vector<Names>{{"/a", "/A"}, {"/l"}}));
  EXPECT_EQ(s.Of("/m"), (Names{"/m"}));
}

// The notices that forget a name: those the layer reads as a removal, from the first of the
// four name bits a mask holds.
TEST(Spellings, ForgottenOnlyOnANoticeOfRemoval) {
  struct Case {
    uint64_t mask;
    bool removes;
  } cases[] = {
      {0x1, false},  {0x2, true},    {0x4, false}, {0x8, true}, {0x1f0, false},
      {0x108, true}, {0x10c, false}, {0x3, false}, {0xa, true}, {0x0, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(RemovesName(c.mask), c.removes) << std::hex << c.mask;
}

} // namespace
} // namespace parlin::bridge
