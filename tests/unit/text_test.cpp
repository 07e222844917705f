/*
 * Pins down the conversions between UTF-8 and Windows' UTF-16 names, and the building of full
 * Windows paths on top of them. Valid input is compared with exact expected text. Rejected input
 * must return code 87, ERROR_INVALID_PARAMETER, and leave the output empty.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace parlin::base {
namespace {

TEST(Text, RoundTripsEveryWindowsName) {
  const std::wstring names[] = {
      L"plain.txt",
      L"中文目录",
      L"caf\u00e9",
      L"\U0001F600.txt",
      std::wstring{L'a', wchar_t(0xD800), L'b'},      // unpaired high surrogate
      std::wstring{wchar_t(0xDC00)},                  // unpaired low surrogate
      std::wstring{wchar_t(0xDBFF), wchar_t(0xD800)}, // two highs in a row
  };
  // Windows does not require names to be valid UTF-16, so lone surrogates must survive the trip
  // too.
  for (const std::wstring &name : names) {
    std::wstring back;
    ASSERT_EQ(utf8ToWide(wideToUtf8(name), back).code(), 0u);
    EXPECT_EQ(back, name);
  }
  EXPECT_EQ(wideToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
  // A lone surrogate takes the ordinary three-byte pattern: 0xD800 splits into D, 20 and 00 (hex),
  // giving ED A0 80. Strict UTF-8 forbids this.
  EXPECT_EQ(wideToUtf8(std::wstring{wchar_t(0xD800)}), "\xED\xA0\x80");
  // The length of 5 carries the NUL into the string; the conversion stops there and keeps "ab".
  EXPECT_EQ(wideToUtf8(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(Text, RejectsNulAndInvalidUtf8) {
  std::wstring out = L"stale";
  // In order: an embedded NUL, a byte that UTF-8 never uses, an overlong "/", a three-byte
  // sequence missing its last byte, and U+110000, one past the last code point.
  for (std::string_view bad :
       {std::string_view("a\0b", 3), std::string_view("\xFF"), std::string_view("\xC0\xAF"),
        std::string_view("\xE2\x82"), std::string_view("\xF4\x90\x80\x80")}) {
    EXPECT_EQ(utf8ToWide(bad, out).code(), 87u);
    EXPECT_TRUE(out.empty());
  }
}

// Without the extended form Windows rewrites names before any file system sees them (nul
// opens a device, "a." opens "a"), so every absolute path gets it, short or long, after
// cleaning; relative and device paths are left alone.
TEST(Text, EveryAbsolutePathTakesTheExtendedForm) {
  // 300 characters exceed MAX_PATH (260) on their own. With "/../y" after it, the input is long
  // but the cleaned path is short, and the prefix is still expected.
  const std::string deep(300, 'd');
  const std::wstring wdeep(300, L'd');
  struct Case {
    std::string path;
    std::wstring out;
  } cases[] = {
      {"C:\\short", L"\\\\?\\C:\\short"},
      {"C:\\" + deep, L"\\\\?\\C:\\" + wdeep},
      {"C:\\", L"\\\\?\\C:\\"},
      {"c:/", L"\\\\?\\c:\\"},
      {"C:\\d\\nul", L"\\\\?\\C:\\d\\nul"},
      {"C:\\d\\com1", L"\\\\?\\C:\\d\\com1"},
      {"C:\\d\\a.", L"\\\\?\\C:\\d\\a."},
      {"C:\\d\\b ", L"\\\\?\\C:\\d\\b "},
      {"C:/a/./b/../c/", L"\\\\?\\C:\\a\\c"},
      {"C:/" + deep + "/../y", L"\\\\?\\C:\\y"},
      {"C:\\" + deep + "\\.\\y", L"\\\\?\\C:\\" + wdeep + L"\\y"},
      {"\\\\srv\\share\\x", L"\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\srv\\share", L"\\\\?\\UNC\\srv\\share\\"},
      {"\\\\srv\\share\\", L"\\\\?\\UNC\\srv\\share\\"},
      {"//srv/sh/" + deep + "/./y", L"\\\\?\\UNC\\srv\\sh\\" + wdeep + L"\\y"},
      {"\\\\srv\\share\\a\\..\\..", L"\\\\?\\UNC\\srv\\share\\"},
      {"../" + deep, L"../" + wdeep},
      {"nul", L"nul"},
      {"\\rooted", L"\\rooted"},
      {"C:drive-relative", L"C:drive-relative"},
      {"\\\\?\\C:\\" + deep + "\\..\\y", L"\\\\?\\C:\\" + wdeep + L"\\..\\y"},
      {"\\\\.\\X:", L"\\\\.\\X:"},
      {"C:\\\xF0\x9F\x98\x80", L"\\\\?\\C:\\\xD83D\xDE00"},
  };
  for (const Case &c : cases) {
    std::wstring out;
    ASSERT_EQ(toWinPath(c.path, out).code(), 0u) << c.path;
    EXPECT_EQ(out, c.out) << c.path;
  }
  std::wstring out = L"stale";
  // The explicit length of 6 takes in the NUL; without it the view would end at C:\a, a valid
  // path.
  EXPECT_EQ(toWinPath(std::string_view("C:\\a\0b", 6), out).code(), 87u);
  EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace parlin::base
