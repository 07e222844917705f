#include "base/text.h"

#include "base/path.h"
#include "common/name_rules.h"

#include <windows.h>

namespace parlin::base {
namespace {

// Appends the UTF-16 form of `utf8` to `out`; on failure `out` is left as it was.
template <typename Out> WinError appendUtf16(std::string_view utf8, Out &out) {
  const size_t from = out.size();
  auto fail = [&] {
    out.resize(from);
    return WinError(ERROR_INVALID_PARAMETER);
  };
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t len = names::decodeUtf8(utf8.substr(i), cp);
    if (len == 0 || cp == 0)
      return fail();
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += len;
  }
  return WinError();
}

} // namespace

WinError utf8ToWide(std::string_view utf8, std::wstring &out) {
  out.clear();
  out.reserve(utf8.size());
  return appendUtf16(utf8, out);
}

WinError appendWide(std::string_view utf8, WidePath &out) { return appendUtf16(utf8, out); }

std::string wideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  appendUtf8(wide, out);
  return out;
}

void appendUtf8(std::wstring_view wide, std::string &out) {
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = static_cast<char16_t>(wide[i]);
    if (cp == 0)
      break;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
      char32_t lo = static_cast<char16_t>(wide[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

void appendFuseText(std::wstring_view wide, std::string &out) {
  const size_t from = out.size();
  appendUtf8(wide, out);
  toFuseText(out, from);
}

WinError toWinPath(std::string_view path, std::wstring &out) {
  // The extended form switches off Windows' own rewriting of names (nul, con, "a." and "b "
  // open devices or other files without it) and of "/", "." and "..": so every absolute path
  // gets it, whatever its length, after cleaning here.
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  bool drive = path.size() >= 3 && path[1] == ':' && isSep(path[2]);
  bool unc =
      path.size() >= 3 && isSep(path[0]) && isSep(path[1]) && path[2] != '?' && path[2] != '.';
  if (!drive && !unc)
    return utf8ToWide(path, out);
  std::string cleaned;
  if (!isClean(path))
    cleaned = cleanPath(path);
  std::string_view clean = cleaned.empty() ? path : std::string_view(cleaned);
  if (WinError err = utf8ToWide(clean, out))
    return err;
  if (drive) {
    out.insert(0, L"\\\\?\\");
  } else {
    out.replace(0, 2, L"\\\\?\\UNC\\");
    // A share's root is a directory only with its separator: \\?\UNC\srv\share\.
    if (clean.size() == volumeNameLength(clean))
      out.push_back(L'\\');
  }
  return WinError();
}

} // namespace parlin::base
