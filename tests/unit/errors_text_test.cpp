/*
 * Checks the conversions at the border between UTF-8 paths and Windows: error codes to negative
 * errno, names to UTF-8 and back, and absolute paths to the form that Windows accepts at any
 * length. The text functions return a Windows error code, 0 for success, and put their result in
 * the last argument. No file is touched, so the paths need not exist.
 */
#include "base/text.h"
#include "mirror/errors.h"

#include <gtest/gtest.h>

namespace parlin::fs {
namespace {

TEST(ToErrno, TranslatesWindowsCodes) {
  struct Case {
    std::initializer_list<unsigned long> codes;
    int result;
  } cases[] = {
      {{0}, 0},
      {{2, 3, 15, 18, 53, 67, 123, 161}, -2},
      {{5, 32, 33, 65, 82, 108, 1920}, -13},
      {{1314}, -1},
      {{6}, -9},
      {{8, 14}, -12},
      {{4}, -24},
      {{17}, -18},
      {{80, 183}, -17},
      {{145}, -41},
      {{267}, -20},
      {{39, 112}, -28},
      {{19}, -30},
      {{206}, -38},
      {{1142}, -31},
      {{170}, -16},
      {{1921}, -114},
      {{1, 50}, -40},
      {{12, 13, 87, 4390}, -22},
      {{21, 23, 1117, 0x20000027, 0xFFFFFFFF}, -5},
  };
  for (const Case &c : cases)
    for (unsigned long code : c.codes)
      EXPECT_EQ(toErrno(code), c.result) << "code " << code;
}

TEST(Text, RoundTripsEveryWindowsName) {
  // Windows accepts names that are not valid UTF-16, so unpaired surrogates must survive both
  // directions, or such an entry could be listed but not opened.
  const std::wstring names[] = {
      L"plain.txt",
      L"中文目录",
      L"caf\u00e9",
      L"\U0001F600.txt",
      std::wstring{L'a', wchar_t(0xD800), L'b'},      // unpaired high surrogate
      std::wstring{wchar_t(0xDC00)},                  // unpaired low surrogate
      std::wstring{wchar_t(0xDBFF), wchar_t(0xD800)}, // two highs in a row
  };
  for (const std::wstring &name : names) {
    std::wstring back;
    ASSERT_EQ(utf8ToWide(wideToUtf8(name), back), 0u);
    EXPECT_EQ(back, name);
  }
  EXPECT_EQ(wideToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
  // A lone surrogate becomes the three bytes its value would take, which strict UTF-8 forbids; a
  // proper pair, as above, becomes one four-byte sequence.
  EXPECT_EQ(wideToUtf8(std::wstring{wchar_t(0xD800)}), "\xED\xA0\x80");
  // The conversion ends at the first NUL, though the string's length is 5.
  EXPECT_EQ(wideToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(Text, RejectsNulAndInvalidUtf8) {
  // Starts non-empty, so that the check below proves a failure clears the output.
  std::wstring out = L"stale";
  for (std::string_view bad :
       {std::string_view("a\0b", 3), std::string_view("\xFF"), std::string_view("\xC0\xAF"),
        std::string_view("\xE2\x82"), std::string_view("\xF4\x90\x80\x80")}) {
    // 87 is ERROR_INVALID_PARAMETER. The inputs are an embedded NUL, a byte that never occurs in
    // UTF-8, an overlong form, a cut-off sequence and a value above U+10FFFF.
    EXPECT_EQ(utf8ToWide(bad, out), 87u);
    EXPECT_TRUE(out.empty());
  }
}

TEST(Text, LongAbsolutePathsGetTheExtendedPrefix) {
  std::string longName(260, 'x');
  std::wstring out;
  ASSERT_EQ(toWinPath("C:\\" + longName, out), 0u);
  EXPECT_EQ(out.substr(0, 7), L"\\\\?\\C:\\");
  ASSERT_EQ(toWinPath("\\\\srv\\share\\" + longName, out), 0u);
  // The prefix replaces the two leading backslashes of a share path instead of standing before
  // them.
  EXPECT_EQ(out.substr(0, 18), L"\\\\?\\UNC\\srv\\share\\");
  ASSERT_EQ(toWinPath("C:\\short", out), 0u);
  EXPECT_EQ(out, L"C:\\short");
  ASSERT_EQ(toWinPath(longName, out), 0u); // relative: never prefixed
  EXPECT_EQ(out.size(), 260u);
  ASSERT_EQ(toWinPath("\\\\?\\C:\\" + longName, out), 0u); // already extended
  EXPECT_EQ(out.substr(0, 8), L"\\\\?\\C:\\x");
}

// The prefix switches off Windows' handling of "/", "." and "..", so a long path (a symbolic
// link's target, say) is cleaned before it gets it; relative and device paths are left alone.
TEST(Text, LongPathsAreCleanedBeforeTheyGetThePrefix) {
  const std::string deep(250, 'd');
  const std::wstring wdeep(250, L'd');
  struct Case {
    std::string path;
    std::wstring out;
  } cases[] = {
      {"C:/" + deep + "/../y", L"\\\\?\\C:\\y"},
      {"C:\\" + deep + "\\.\\y", L"\\\\?\\C:\\" + wdeep + L"\\y"},
      {"//srv/sh/" + deep + "/./y", L"\\\\?\\UNC\\srv\\sh\\" + wdeep + L"\\y"},
      {"../" + deep, L"../" + wdeep},
      {"\\\\?\\C:\\" + deep + "\\..\\y", L"\\\\?\\C:\\" + wdeep + L"\\..\\y"},
  };
  for (const Case &c : cases) {
    std::wstring out;
    // Length is judged before cleaning: the first path has 258 characters and shrinks to C:\y, yet
    // keeps the prefix.
    ASSERT_EQ(toWinPath(c.path, out), 0u) << c.path;
    EXPECT_EQ(out, c.out) << c.path;
  }
}

} // namespace
} // namespace parlin::fs
