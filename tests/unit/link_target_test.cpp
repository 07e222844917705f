// Link targets between the Windows form in the source and the POSIX text the layer speaks.
#include "base/path.h"
#include "base/text.h"
#include "mirror/link_target.h"
#include "mirror/reparse.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace parlin::mirror {
namespace {

std::string toSlashes(std::string s) {
  for (char &c : s)
    if (c == '\\')
      c = '/';
  return s;
}

TEST(ResolveLinkTarget, Table) {
  struct Case {
    const char *link, *target, *resolved;
  } cases[] = {
      {"D:\\src\\a\\ln", "..\\x", "D:\\src\\x"},
      {"D:\\src\\a\\ln", "b\\c", "D:\\src\\a\\b\\c"},
      {"D:\\src\\a\\ln", ".", "D:\\src\\a"},
      {"D:\\ln", "x", "D:\\x"},
      {"D:\\ln", "..\\..\\x", "D:\\x"},
      {"D:\\src\\a\\ln", "\\a\\b", "D:\\a\\b"},
      {"\\\\?\\D:\\src\\ln", "\\a\\b", "\\\\?\\D:\\a\\b"},
      {"\\\\srv\\sh\\src\\ln", "\\a", "\\\\srv\\sh\\a"},
      {"\\\\srv\\sh\\ln", "x", "\\\\srv\\sh\\x"},
      {"D:\\src\\ln", "E:\\data\\..\\y", "E:\\y"},
      {"D:\\src\\ln", "\\\\other\\share\\y", "\\\\other\\share\\y"},
      {"D:\\src\\ln", "\\\\?\\E:\\y", "\\\\?\\E:\\y"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(resolveLinkTarget(c.link, c.target), c.resolved) << c.link << " -> " << c.target;
}

TEST(IsDirectoryLink, AsksAboutTheResolvedTargetOnly) {
  std::string asked;
  auto isDir = [&](const std::string &p) {
    asked = p;
    return p == "D:\\src\\dir";
  };
  EXPECT_TRUE(isDirectoryLink("D:\\src\\a\\ln", "..\\dir", isDir));
  EXPECT_EQ(asked, "D:\\src\\dir");
  EXPECT_FALSE(isDirectoryLink("D:\\src\\a\\ln", "dir", isDir));
  EXPECT_EQ(asked, "D:\\src\\a\\dir");
}

// What readlink hands the layer: relative POSIX text from the link's directory, or ELOOP
// (1921 here) for what the mirror cannot reach. Targets as the reparse data holds them, after
// normalizeSubstituteName.
TEST(PosixLinkTarget, Table) {
  constexpr unsigned long kOut = ERROR_CANT_RESOLVE_FILENAME;
  const std::string deep =
      std::string(120, 'd') + "\\" + std::string(120, 'e') + "\\" + std::string(120, 'f');
  struct Case {
    std::string root, link, target;
    unsigned long err;
    std::string posix;
  } cases[] = {
      // Relative targets, with "..".
      {"C:\\src", "C:\\src\\dir\\l", "x", 0, "x"},
      {"C:\\src", "C:\\src\\dir\\l", "sub\\x", 0, "sub/x"},
      {"C:\\src", "C:\\src\\dir\\l", "..\\y", 0, "../y"},
      {"C:\\src", "C:\\src\\dir\\l", "..\\other\\..\\y\\z", 0, "../y/z"},
      {"C:\\src", "C:\\src\\dir\\l", ".", 0, "."},
      {"C:\\src", "C:\\src\\dir\\l", "..", 0, ".."},
      {"C:\\src", "C:\\src\\dir\\l", "..\\..\\y", kOut, ""},
      {"C:\\src", "C:\\src\\l", "..\\src\\y", 0, "y"},
      // Absolute targets inside the source: relative to the link's directory, any case.
      {"C:\\src", "C:\\src\\dir\\l", "C:\\src\\y", 0, "../y"},
      {"C:\\src", "C:\\src\\dir\\l", "c:\\SRC\\Dir\\f", 0, "f"},
      {"C:\\src", "C:\\src\\dir\\l", "C:\\src", 0, ".."},
      {"C:\\src", "C:\\src\\a\\b\\c\\l", "C:\\src\\a\\x\\y", 0, "../../x/y"},
      {"C:\\src", "C:\\src\\l", "\\src\\y", 0, "y"}, // rooted: the link's drive
      {"C:\\", "C:\\l", "C:\\y", 0, "y"},
      // Absolute targets outside the source; another drive; a name that only begins alike.
      {"C:\\src", "C:\\src\\dir\\l", "C:\\other", kOut, ""},
      {"C:\\src", "C:\\src\\dir\\l", "C:\\srcx\\y", kOut, ""},
      {"C:\\src", "C:\\src\\dir\\l", "D:\\src\\y", kOut, ""},
      {"C:\\src", "C:\\src\\dir\\l", "C:y", kOut, ""},
      // Shares.
      {"\\\\srv\\share\\", "\\\\srv\\share\\d\\l", "\\\\srv\\share\\x", 0, "../x"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\l", "\\\\SRV\\Share\\d\\f", 0, "d/f"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\l", "\\\\srv\\other\\x", kOut, ""},
      {"C:\\src", "C:\\src\\l", "\\\\srv\\share\\x", kOut, ""},
      // Extended and device forms, on either side.
      {"C:\\src", "C:\\src\\dir\\l", "\\\\?\\C:\\src\\y", 0, "../y"},
      {"\\\\?\\C:\\src", "\\\\?\\C:\\src\\dir\\l", "C:\\src\\dir\\y", 0, "y"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\l", "\\\\?\\UNC\\srv\\share\\x", 0, "x"},
      {"C:\\src", "C:\\src\\l", "\\\\?\\Volume{0f1e2d3c-0000-0000-0000-100000000000}\\x", kOut, ""},
      // Long targets and names outside the BMP.
      {"C:\\src", "C:\\src\\l", "C:\\src\\" + deep, 0, toSlashes(deep)},
      {"C:\\src", "C:\\src\\" + deep + "\\l", "C:\\src\\x", 0, "../../../x"},
      {"C:\\src", "C:\\src\\\xF0\x9F\x98\x80\\l", "C:\\src\\\xF0\x9F\x98\x80\\\xF0\x9D\x84\x9E", 0,
       "\xF0\x9D\x84\x9E"},
      {"C:\\src", "C:\\src\\l", "C:\\src\\\xF0\x9F\x98\x80\\x", 0, "\xF0\x9F\x98\x80/x"},
      // Names with characters Windows forbids come back plain; a "\" in a name stays one.
      {"C:\\src", "C:\\src\\l",
       "a\xEF\x80\xBA"
       "b\\q\xEF\x80\xBF",
       0, "a:b/q?"},
      {"C:\\src", "C:\\src\\l", "C:\\src\\x\xEF\x81\x9Cy", 0, "x\\y"},
  };
  for (const Case &c : cases) {
    std::string out = "stale";
    EXPECT_EQ(posixLinkTarget(c.root, c.link, c.target, out).code(), c.err)
        << c.link << " -> " << c.target;
    EXPECT_EQ(out, c.posix) << c.link << " -> " << c.target;
  }
}

// A junction holds an absolute substitute name in the NT form; a link may hold one too.
TEST(PosixLinkTarget, SubstituteNamesOfJunctionsAndLinks) {
  struct Case {
    const wchar_t *substitute;
    unsigned long err;
    const char *posix;
  } cases[] = {
      {L"\\??\\C:\\src\\real", 0, "../real"},
      {L"\\??\\c:\\Src\\dir\\deeper", 0, "deeper"},
      {L"\\??\\C:\\elsewhere", ERROR_CANT_RESOLVE_FILENAME, ""},
      {L"\\??\\UNC\\srv\\share\\x", ERROR_CANT_RESOLVE_FILENAME, ""},
      {L"\\??\\Volume{0f1e2d3c-0000-0000-0000-100000000000}\\src", ERROR_CANT_RESOLVE_FILENAME, ""},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(posixLinkTarget("C:\\src", "C:\\src\\dir\\j",
                              base::wideToUtf8(normalizeSubstituteName(c.substitute)), out)
                  .code(),
              c.err)
        << base::wideToUtf8(c.substitute);
    EXPECT_EQ(out, c.posix) << base::wideToUtf8(c.substitute);
  }
}

// What symlink stores: the layer's text with Windows separators and names.
TEST(WindowsLinkTarget, Table) {
  struct Case {
    std::string posix;
    unsigned long err;
    std::string windows;
  } cases[] = {
      {"x", 0, "x"},
      {"../y/z", 0, "..\\y\\z"},
      {"./a/../b", 0, ".\\a\\..\\b"},
      {"a//b/", 0, "a\\b"},
      {"a:b", 0,
       "a\xEF\x80\xBA"
       "b"},
      {"back\\slash", 0, "back\xEF\x81\x9Cslash"},
      {"C:/x", 0, "C\xEF\x80\xBA\\x"},
      {"\xF0\x9F\x98\x80/x.", 0, "\xF0\x9F\x98\x80\\x."},
      {std::string(300, 'l'), 0, std::string(300, 'l')},
      {"/etc/passwd", ERROR_INVALID_PARAMETER, ""},
      {"/", ERROR_INVALID_PARAMETER, ""},
      {"", ERROR_INVALID_PARAMETER, ""},
  };
  for (const Case &c : cases) {
    std::string out = "stale";
    EXPECT_EQ(windowsLinkTarget(c.posix, out).code(), c.err) << c.posix;
    EXPECT_EQ(out, c.windows) << c.posix;
  }
}

// Both directions together: what symlink stores, readlink gives back.
TEST(LinkTargets, RoundTrip) {
  for (const char *posix : {"x", "../y", "sub/a:b", "../d/\xF0\x9F\x98\x80", "q?/r|s", ".."}) {
    std::string windows, back;
    ASSERT_EQ(windowsLinkTarget(posix, windows).code(), 0u) << posix;
    ASSERT_EQ(posixLinkTarget("C:\\src", "C:\\src\\dir\\l", windows, back).code(), 0u) << posix;
    EXPECT_EQ(back, posix);
  }
}

} // namespace
} // namespace parlin::mirror
