// The version resource of parlin.exe as Windows reads it (Explorer's Properties show the same).
#include "parlin_version.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace parlin::testing {
namespace {

// Turns each char into one wchar_t, so it is right for ASCII only; a UTF-8 character of several
// bytes would become several wrong wide characters.
std::wstring wide(const char *ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }

TEST(VersionResource, ReadsBackWithTheBuildsVersionAndCommit) {
  const std::wstring exe = ParlinExe().wstring();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version resource in parlin.exe; error " << ::GetLastError();
  // VerQueryValueW hands out pointers into this buffer, not copies, so it must stay alive and keep
  // its size until the last check.
  std::vector<char> data(size);
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, size, data.data()));

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &len));
  ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const unsigned numbers[] = {PARLIN_VERSION_NUMBERS};
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), numbers[0]);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), numbers[1]);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), numbers[2]);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), numbers[3]);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, DWORD{VFT_APP});

  // Programs find the strings through the translation the resource names.
  struct Translation {
    WORD language, codePage;
  } *translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &len));
  ASSERT_GE(len, sizeof *translation);
  wchar_t block[64];
  // A string table's key is the language, then the code page, as four hex digits each: 0x0409 with
  // 0x04b0 gives \StringFileInfo\040904b0\. The name of the string is appended to it.
  swprintf(block, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language,
           translation->codePage);
  // A missing string becomes a marker instead of ending the test, so the checks below each report
  // on their own string.
  auto text = [&](const wchar_t *name) {
    wchar_t *value = nullptr;
    UINT chars = 0;
    if (!::VerQueryValueW(data.data(), (block + std::wstring(name)).c_str(),
                          reinterpret_cast<void **>(&value), &chars) ||
        !value)
      return std::wstring(L"<missing>");
    return std::wstring(value);
  };
  EXPECT_EQ(text(L"FileVersion"), wide(PARLIN_VERSION_TEXT));
  EXPECT_EQ(text(L"ProductVersion"), wide(PARLIN_VERSION_TEXT));
  EXPECT_EQ(text(L"ProductName"), L"parlin");
  EXPECT_EQ(text(L"OriginalFilename"), L"parlin.exe");
  EXPECT_NE(text(L"FileDescription").find(L"parlin"), std::wstring::npos);
  EXPECT_EQ(text(L"Commit"), wide(PARLIN_COMMIT));
  EXPECT_NE(text(L"Comments").find(wide(PARLIN_COMMIT)), std::wstring::npos);
}

} // namespace
} // namespace parlin::testing
