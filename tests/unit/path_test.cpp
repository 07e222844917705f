#include "base/path.h"
#include "base/text.h"
#include "mirror/mirror.h"

#include <gtest/gtest.h>

#include <random>

namespace parlin::mirror {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"D:/mnt/", "D:\\mnt"},
      {"..\\data", "..\\data"},
      {"D:/src/../..", "D:\\"},
      {"a/b/../../..", ".."},
      {"//server/share/x/../y", "\\\\server\\share\\y"},
      {"//server/share", "\\\\server\\share"},
      {"X:", "X:."},
      {"X:\\", "X:\\"},
      {"X:/", "X:\\"},
      {"", "."},
      {"*", "*"},
      {"\\\\.\\X:", "\\\\.\\X:"},
      {"//?/c:/a/../b", "\\\\?\\c:\\b"},
      {"\\??\\c:\\x\\..", "\\??\\c:\\"},
      {"\\\\?\\UNC\\srv\\sh\\a\\..\\b", "\\\\?\\UNC\\srv\\sh\\b"},
      {"\\\\.\\unc\\srv\\sh", "\\\\.\\unc\\srv\\sh"},
      {"a/../c:", ".\\c:"},
      {"a/../c:/d", ".\\c:\\d"},
      {"\\a\\..\\??\\c:\\b", "\\.\\??\\c:\\b"},
      {"/a/./b//c/", "\\a\\b\\c"},
      {"../../x", "..\\..\\x"},
      {"/../x", "\\x"},
      {"X:a/../..", "X:.."},
      {".a/a..b/...", ".a\\a..b\\..."},
      {"中文/./目录", "中文\\目录"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(base::cleanPath(c.in), c.out) << "input: " << c.in;
}

TEST(RealPath, MapsUnderRootAndNeverLeavesIt) {
  struct Case {
    const char *root, *fuse, *out;
  } cases[] = {
      {"D:\\src", "/", "D:\\src"},
      {"D:\\src", "/a/b.txt", "D:\\src\\a\\b.txt"},
      {"D:\\src", "/a/./b//c", "D:\\src\\a\\b\\c"},
      {"D:\\src", "/a/../b", "D:\\src\\b"},
      {"D:\\src", "/../x", "D:\\src\\x"},
      {"D:\\src", "/a/../../x", "D:\\src\\x"},
      {"D:\\src", "/x/y/", "D:\\src\\x\\y"},
      {"D:\\src", "/.hidden/a..b/...", "D:\\src\\.hidden\\a..b\\..."},
      {"D:\\", "/", "D:\\"},
      {"D:\\", "/x", "D:\\x"},
      {"\\\\srv\\share\\", "/", "\\\\srv\\share\\"},
      {"\\\\srv\\share\\", "/a", "\\\\srv\\share\\a"},
      // Not well-formed FUSE paths: still rooted, still inside root.
      {"D:\\src", "../x", "D:\\src\\x"},
      {"D:\\src", "//../..", "D:\\src"},
      // "\\" and ":" are characters of a name, never separators or drives.
      {"D:\\src", "//?/C:/x", "D:\\src\\\xEF\x80\xBF\\C\xEF\x80\xBA\\x"},
      {"D:\\src", "\\..\\x", "D:\\src\\\xEF\x81\x9C..\xEF\x81\x9Cx"},
      {"D:\\src", "/a\\..", "D:\\src\\a\xEF\x81\x9C.."},
      // Names Windows would otherwise rewrite stay as they are.
      {"D:\\src", "/nul", "D:\\src\\nul"},
      {"D:\\src", "/d/a. /b.", "D:\\src\\d\\a. \\b."},
  };
  for (const Case &c : cases) {
    Mirror p(c.root);
    EXPECT_EQ(p.realPath(c.fuse), c.out) << c.root << " + " << c.fuse;
  }
}

// The names of a FUSE path as Windows holds them, "/" kept: a reference written the long way.
std::string mappedNames(std::string_view fusePath) {
  std::string out;
  for (char c : fusePath) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 1 && u <= 31) || std::string_view(":*?\"<>|\\").find(c) != std::string_view::npos) {
      char32_t cp = 0xF000 + u;
      out += {'\xEF', static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      out += c;
    }
  }
  return out;
}

// realPath skips the second cleaning when it judges a path clean; that judgement must never
// be wrong, so it is checked against cleaning itself on many paths made of the tricky parts.
// winPath builds below a root converted once: it must give what converting realPath gives,
// failures (text that is no UTF-8) included.
TEST(RealPath, SameAsCleaningTheRootedJoin) {
  const char *parts[] = {"a",
                         "b.txt",
                         ".",
                         "..",
                         "...",
                         "",
                         "C:",
                         "c:",
                         "\\",
                         "/",
                         "\\\\?\\",
                         "\\\\.\\",
                         "\\??\\",
                         "UNC",
                         "srv",
                         "x ",
                         "a.",
                         ":",
                         "\x01",
                         "|<>",
                         "nul",
                         "é",
                         "中",
                         "\xF0\x9F\x98\x80",
                         "\xED\xA0\x80",
                         "\xFF",
                         "\xC3"};
  const char *roots[] = {"D:\\src",
                         "D:\\",
                         "\\\\srv\\share\\",
                         "\\\\srv\\share",
                         "\\\\srv\\share\\d",
                         "\\\\?\\D:\\src",
                         "\\\\?\\D:\\src\\",
                         "\\\\?\\D:\\",
                         "\\\\?\\UNC\\srv\\share",
                         "D:\\src\\",
                         "D:\\a\\..\\src",
                         "D:\\src\\..",
                         "D:/src/./é",
                         "D:\\\xFF"};
  std::mt19937 random(20261216);
  auto pick = [&](auto &list) { return list[random() % std::size(list)]; };
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    for (int n = random() % 6; n >= 0; --n)
      path += std::string(pick(parts)) + (random() % 2 ? "/" : "\\");
    if (random() % 3 == 0)
      path.pop_back();
    if (base::isClean(path)) {
      EXPECT_EQ(base::cleanPath(path), path) << "judged clean: " << path;
    }
    Mirror p(pick(roots));
    std::string rooted;
    base::appendRooted(rooted, mappedNames(path));
    ASSERT_EQ(p.realPath(path), base::cleanPath(p.root() + rooted)) << p.root() << " + " << path;
    std::wstring expected;
    unsigned long expectedError = base::toWinPath(p.realPath(path), expected).code();
    base::WidePath built;
    ASSERT_EQ(p.winPath(path, built).code(), expectedError) << p.root() << " + " << path;
    if (expectedError == 0) {
      ASSERT_EQ(built.view(), expected) << p.root() << " + " << path;
    }
  }
}

// The layer hands a Windows name's U+F000 + c over as the plain c; every name handed back
// must turn it into the plain c again, so that a name makes the same round trip.
TEST(ForbiddenCharacters, MappedIntoNamesAndBackOut) {
  struct Case {
    const char *fuse, *windows;
  } cases[] = {
      {"/a:b", "\\a\xEF\x80\xBA"
               "b"},
      {"/q?", "\\q\xEF\x80\xBF"},
      {"/*\"<>|", "\\\xEF\x80\xAA\xEF\x80\xA2\xEF\x80\xBC\xEF\x80\xBE\xEF\x81\xBC"},
      {"/back\\slash", "\\back\xEF\x81\x9Cslash"},
      {"/tab\tbell\x07\x1F", "\\tab\xEF\x80\x89"
                             "bell\xEF\x80\x87\xEF\x80\x9F"},
      {"/d/e:f/g", "\\d\\e\xEF\x80\xBA"
                   "f\\g"},
      {"/\xF0\x9F\x98\x80:", "\\\xF0\x9F\x98\x80\xEF\x80\xBA"},
      {"/trail./sp ", "\\trail.\\sp "},
      {"/", "\\"},
  };
  for (const Case &c : cases) {
    std::string windows;
    base::appendWindowsPath(windows, c.fuse);
    EXPECT_EQ(windows, c.windows) << c.fuse;
    std::string back = windows;
    base::toFuseText(back);
    EXPECT_EQ(back, c.fuse) << c.fuse;
  }
  // Only the forbidden characters travel: other private-use characters stay as they are.
  std::string other = "\xEF\x81\x81\xEF\x80\xB0\xEF\x82\xBA\xEF\x80"; // U+F041 U+F030 U+F0BA, cut
  base::toFuseText(other);
  EXPECT_EQ(other, "\xEF\x81\x81\xEF\x80\xB0\xEF\x82\xBA\xEF\x80");
  std::string wide;
  base::appendFuseText(L"a\xF03A\x62\\\xF05C\xF041", wide);
  EXPECT_EQ(wide, "a:b/\\\xEF\x81\x81");
}

TEST(IsFuseRoot, OnlyWhenNoNameIsLeft) {
  for (const char *root : {"/", "", "/.", "//", "/..", "/a/..", "/a/b/../..", "/./"})
    EXPECT_TRUE(base::isFuseRoot(root)) << root;
  for (const char *entry : {"/a", "/a/.", "/../a", "/a/b/..", "/\\..", "/..."})
    EXPECT_FALSE(base::isFuseRoot(entry)) << entry;
}

} // namespace
} // namespace parlin::mirror
