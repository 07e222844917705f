#include "base/path.h"
#include "mirror/parlin.h"

#include <gtest/gtest.h>

#include <random>

namespace parlin::fs {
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
    EXPECT_EQ(cleanPath(c.in), c.out) << "input: " << c.in;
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
      {"D:\\src", "//?/C:/x", "D:\\src\\?\\C:\\x"},
      {"D:\\src", "\\??\\UNC\\..\\..\\..", "D:\\src"},
  };
  for (const Case &c : cases) {
    Parlin p(c.root);
    EXPECT_EQ(p.realPath(c.fuse), c.out) << c.root << " + " << c.fuse;
  }
}

// realPath skips the second cleaning when it judges a path clean; that judgement must never
// be wrong, so it is checked against cleaning itself on many paths made of the tricky parts.
TEST(RealPath, SameAsCleaningTheRootedJoin) {
  const char *parts[] = {"a", "b.txt",   ".",       "..",     "...", "",    "C:", "c:", "\\",
                         "/", "\\\\?\\", "\\\\.\\", "\\??\\", "UNC", "srv", "x ", "a.", ":"};
  const char *roots[] = {"D:\\src",        "D:\\",      "\\\\srv\\share\\", "\\\\srv\\share\\d",
                         "\\\\?\\D:\\src", "D:\\src\\", "D:\\a\\..\\src"};
  std::mt19937 random(20261216);
  auto pick = [&](auto &list) { return list[random() % std::size(list)]; };
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    for (int n = random() % 6; n >= 0; --n)
      path += std::string(pick(parts)) + (random() % 2 ? "/" : "\\");
    if (random() % 3 == 0)
      path.pop_back();
    if (isClean(path)) {
      EXPECT_EQ(cleanPath(path), path) << "judged clean: " << path;
    }
    Parlin p(pick(roots));
    ASSERT_EQ(p.realPath(path), cleanPath(p.root() + cleanRooted(path)))
        << p.root() << " + " << path;
  }
}

} // namespace
} // namespace parlin::fs
