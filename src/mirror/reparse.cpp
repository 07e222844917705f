/*
 * Turns the raw bytes of a link's reparse point into its target text. The parser copies out the
 * header, the name fields and, for a symbolic link, the flags, each only after a length check, so
 * a short buffer ends in an error and an empty target. Absolute targets then pass through the
 * prefix rewriting; relative ones are converted to UTF-8 as stored.
 */
#include "mirror/reparse.h"

#include "base/text.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace parlin::mirror {
namespace {

// Declared here: not every tool chain's headers carry the reparse buffer layout.
struct ReparseHeader {
  uint32_t tag;
  uint16_t dataLength;
  uint16_t reserved;
};
struct NameFields {
  uint16_t substituteOffset;
  uint16_t substituteLength;
  uint16_t printOffset;
  uint16_t printLength;
};
static_assert(sizeof(ReparseHeader) == 8 && sizeof(NameFields) == 8);

bool isAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Folds only `s`, and only its ASCII letters, so `prefix` must be given in upper case.
bool startsWithFold(std::wstring_view s, std::wstring_view prefix) {
  if (s.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    wchar_t c = s[i];
    if (c >= L'a' && c <= L'z')
      c = static_cast<wchar_t>(c - L'a' + L'A');
    if (c != prefix[i])
      return false;
  }
  return true;
}

} // namespace

std::wstring normalizeSubstituteName(std::wstring_view name) {
  constexpr std::wstring_view kNtPrefix = L"\\??\\";
  if (name.substr(0, kNtPrefix.size()) != kNtPrefix)
    return std::wstring(name);
  std::wstring_view rest = name.substr(kNtPrefix.size());
  if (rest.size() >= 2 && isAsciiLetter(rest[0]) && rest[1] == L':')
    return std::wstring(rest);
  if (startsWithFold(rest, L"UNC\\"))
    return L"\\\\" + std::wstring(rest.substr(4));
  return L"\\\\?\\" + std::wstring(rest);
}

base::WinError parseReparseBuffer(const void *data, size_t size, std::string &target) {
  target.clear();
  const auto *bytes = static_cast<const unsigned char *>(data);
  ReparseHeader header;
  if (size < sizeof header)
    return base::WinError(ERROR_INVALID_DATA);
  std::memcpy(&header, bytes, sizeof header);
  if (header.tag != kReparseTagSymlink && header.tag != kReparseTagMountPoint)
    return base::WinError(ERROR_NOT_A_REPARSE_POINT);
  // The declared length, not the buffer size, bounds the reads below; bytes after it are ignored.
  size_t end = sizeof header + header.dataLength;
  if (end > size)
    return base::WinError(ERROR_INVALID_DATA);

  NameFields names;
  if (end < sizeof header + sizeof names)
    return base::WinError(ERROR_INVALID_DATA);
  std::memcpy(&names, bytes + sizeof header, sizeof names);
  size_t pathBuffer = sizeof header + sizeof names;
  uint32_t flags = 0;
  if (header.tag == kReparseTagSymlink) {
    if (end < pathBuffer + sizeof flags)
      return base::WinError(ERROR_INVALID_DATA);
    std::memcpy(&flags, bytes + pathBuffer, sizeof flags);
    // Name offsets count from after the flags, so names start at byte 20 for a symbolic link and
    // 16 for a junction.
    pathBuffer += sizeof flags;
  }
  // Offset and length are in bytes, hence the even-length check; as 16-bit values their sum cannot
  // overflow size_t.
  size_t nameStart = pathBuffer + names.substituteOffset;
  if (names.substituteLength % 2 != 0 || nameStart + names.substituteLength > end)
    return base::WinError(ERROR_INVALID_DATA);

  // The buffer need not be aligned for wchar_t: copy the name out.
  std::wstring name(names.substituteLength / 2, L'\0');
  std::memcpy(name.data(), bytes + nameStart, names.substituteLength);
  bool relative = header.tag == kReparseTagSymlink && (flags & kSymlinkFlagRelative);
  target = base::wideToUtf8(relative ? name : normalizeSubstituteName(name));
  return base::WinError();
}

} // namespace parlin::mirror
