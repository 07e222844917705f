// Names as SRC stores them and as the mount shows them, beyond the table both builds share.
#include "mount_names.h"

#include <gtest/gtest.h>

namespace parlin::bridge {
namespace {

TEST(SourceNames, ForbiddenCharactersAsPrivateUseAndBack) {
  struct Case {
    const char *mount;
    const char *source;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"a:b", "a\xEF\x80\xBA"
              "b"},
      {"q?*|", "q\xEF\x80\xBF\xEF\x80\xAA\xEF\x81\xBC"},
      {"back\\slash", "back\xEF\x81\x9C"
                      "slash"},
      {"tab\t", "tab\xEF\x80\x89"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SourceName(c.mount), c.source) << c.mount;
    EXPECT_EQ(MountName(c.source), c.mount) << c.mount;
  }
  // Private-use characters that stand for nothing forbidden stay as they are.
  EXPECT_EQ(MountName("\xEF\x80\xC1x"), "\xEF\x80\xC1x");
  EXPECT_EQ(MountName("\xEF\x81\x81"), "\xEF\x81\x81"); // U+F041, "A" is allowed
  EXPECT_EQ(MountName("\xFF\xFE"), "\xFF\xFE");
}

TEST(SourceNames, CaseInsensitiveLikeWindows) {
  EXPECT_TRUE(SameNameIgnoringCase("Link", "lINK"));
  EXPECT_TRUE(SameNameIgnoringCase("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9")); // ÉTÉ, été
  EXPECT_FALSE(SameNameIgnoringCase("link", "link2"));
  EXPECT_FALSE(SameNameIgnoringCase("a\xFF", "a\xFE"));
  EXPECT_TRUE(SameNameIgnoringCase("a\xFF", "A\xFF"));
}

} // namespace
} // namespace parlin::bridge
