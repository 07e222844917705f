// The rules for names that parlin.exe and the Linux bridge share: what Windows forbids in a
// name and how the source stores it, UTF-8 as names are read, the case folding of a
// case-insensitive volume, and the number that stands for a path. Both builds include this
// one header, so that a name means the same on either side.
#pragma once

#include "case_table.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace parlin::names {

// A character Windows forbids in a name (: * ? " < > | \\ and controls 1-31). The layer hands
// it over plain where the Windows name holds U+F000 + the character.
constexpr bool isForbiddenInName(char32_t c) {
  return (c >= 1 && c <= 31) || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
         c == '>' || c == '|' || c == '\\';
}

// Appends `name` to `out` as the source stores it: every character forbidden in a name
// becomes U+F000 + it. Byte by byte, so that any text maps, UTF-8 or not.
template <typename Out> constexpr void appendStoredName(Out &out, std::string_view name) {
  for (char c : name) {
    if (!isForbiddenInName(static_cast<unsigned char>(c))) {
      out.push_back(c);
      continue;
    }
    // UTF-8 of U+F000 + c, c below 0x80.
    out.push_back('\xEF');
    out.push_back(static_cast<char>(0x80 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The length of the stored form of a forbidden character.
inline constexpr size_t kStoredLength = 3;

// The forbidden character whose stored form starts `s`, or 0 where none does: other
// private-use characters stand for themselves.
constexpr char plainFromStored(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() < kStoredLength || byte(0) != 0xEF || (byte(1) != 0x80 && byte(1) != 0x81) ||
      (byte(2) & 0xC0) != 0x80)
    return 0;
  char32_t plain = ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  return isForbiddenInName(plain) ? static_cast<char>(plain) : 0;
}

// Undoes appendStoredName in `s` from `from` on, in place (the text only shrinks): every
// stored form becomes its forbidden character. `backslashAs` replaces a backslash, the
// separator of a Windows path, where the text is one.
template <typename Text>
constexpr void restorePlainNames(Text &s, size_t from = 0, char backslashAs = '\\') {
  size_t to = from;
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      c = backslashAs;
    } else if (char plain = plainFromStored(std::string_view(s).substr(i))) {
      c = plain;
      i += kStoredLength - 1;
    }
    s[to++] = c;
  }
  s.resize(to);
}

// The code point of the UTF-8 sequence at the start of `utf8` (a three-byte surrogate too, as
// WTF-8 writes it) and the sequence's length; 0 for an empty text or an invalid, overlong or
// cut-short sequence.
constexpr size_t decodeUtf8(std::string_view utf8, char32_t &cp) {
  if (utf8.empty())
    return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(utf8[i]); };
  const unsigned char lead = byte(0);
  const size_t len = lead < 0x80                    ? 1
                     : lead >= 0xC2 && lead <= 0xDF ? 2
                     : lead >= 0xE0 && lead <= 0xEF ? 3
                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                    : 0;
  if (len == 0 || len > utf8.size())
    return 0;
  char32_t value = len == 1   ? lead
                   : len == 2 ? (lead & 0x1F)
                   : len == 3 ? (lead & 0x0F)
                              : (lead & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (byte(k) & 0x3F);
  }
  // Lone surrogates are accepted (WTF-8) so that names read from Windows can be given back.
  if ((len == 3 && value < 0x800) || (len == 4 && (value < 0x10000 || value > 0x10FFFF)))
    return 0;
  cp = value;
  return len;
}

// The upper case of one UTF-16 unit, as the volume compares names: simple mappings only, so a
// unit never becomes two, and nothing outside the Basic Multilingual Plane has a case.
constexpr char16_t upperUnit(char16_t unit) {
  if (unit < 0x80)
    return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - ('a' - 'A')) : unit;
  const auto *runs = detail::kCaseRuns;
  size_t lo = 0, hi = std::size(detail::kCaseRuns);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (runs[mid].last < unit)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == std::size(detail::kCaseRuns) || unit < runs[lo].first ||
      (unit - runs[lo].first) % runs[lo].step != 0)
    return unit;
  return static_cast<char16_t>(unit + runs[lo].delta);
}

// A byte that is no UTF-8 comes out of FoldedUnits as kNotUtf8 + the byte: above every code
// point, so that it only ever equals the same byte.
inline constexpr char32_t kNotUtf8 = 0x110000;

// The UTF-16 units of a UTF-8 text, each upper-cased: equal for every spelling of a name, a
// forbidden character and its stored form included.
class FoldedUnits {
public:
  constexpr explicit FoldedUnits(std::string_view utf8) : rest_(utf8) {}

  // The next unit; false at the end.
  constexpr bool next(char32_t &unit) {
    if (low_ != 0) {
      unit = low_;
      low_ = 0;
      return true;
    }
    if (rest_.empty())
      return false;
    char32_t cp = 0;
    size_t len = decodeUtf8(rest_, cp);
    if (len == 0) {
      unit = kNotUtf8 + static_cast<unsigned char>(rest_[0]);
      rest_.remove_prefix(1);
      return true;
    }
    rest_.remove_prefix(len);
    // The volume holds a forbidden character as its stored form: the two are one name.
    if (cp > 0xF000 && cp < 0xF080 && isForbiddenInName(cp - 0xF000))
      cp -= 0xF000;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit = 0xD800 + (cp >> 10);
      low_ = 0xDC00 + (cp & 0x3FF);
      return true;
    }
    unit = upperUnit(static_cast<char16_t>(cp));
    return true;
  }

private:
  std::string_view rest_;
  char32_t low_ = 0;
};

// The number that stands for a path, the same for every spelling of it: FNV-1a over its
// folded UTF-16 units, a byte that is no UTF-8 standing for itself. Fed piece by piece, so
// that a listing hashes a folder's path and each name without joining them.
class PathHash {
public:
  constexpr void add(std::string_view utf8) {
    FoldedUnits units(utf8);
    for (char32_t unit = 0; units.next(unit);) {
      hash_ ^= unit >= kNotUtf8 ? unit - kNotUtf8 : unit;
      hash_ *= 0x100000001B3;
    }
  }
  // Never 0: a listed entry numbered 0 is one that programs skip as deleted.
  constexpr uint64_t value() const { return hash_ ? hash_ : 1; }

private:
  uint64_t hash_ = 0xCBF29CE484222325;
};

constexpr uint64_t pathHash(std::string_view utf8) {
  PathHash hash;
  hash.add(utf8);
  return hash.value();
}

} // namespace parlin::names
