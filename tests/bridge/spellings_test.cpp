// The spellings of one path that the kernel knows apart, on a case-insensitive volume.
#include "spellings.h"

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

} // namespace
} // namespace parlin::bridge
