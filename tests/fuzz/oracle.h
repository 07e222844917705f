// What the fuzzers hold the product to, written apart from the product's own code so that a
// fault in it is not repeated here.
#pragma once

#include "common/name_rules.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace parlin::fuzz {

// Stops the run with the broken rule: libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char *rule, std::string_view detail = {}) {
  std::fprintf(stderr, "broken: %s [%.*s]\n", rule, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, const char *rule, std::string_view detail = {}) {
  if (!holds)
    fail(rule, detail);
}

// The names of a FUSE path once "." and ".." are resolved from the root: "/" separates, and
// nothing climbs above the root.
inline std::vector<std::string_view> resolvedNames(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view name = path.substr(start, end - start);
    if (name == "..") {
      if (!names.empty())
        names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  return names;
}

inline std::string joinedFusePath(const std::vector<std::string_view> &names) {
  std::string out;
  for (std::string_view n : names)
    out.append("/").append(n);
  return out.empty() ? "/" : out;
}

// One code point of UTF-8 (surrogates in their three-byte form too): its value and length, or
// length 0 where the bytes are none. Strict: no overlong form, nothing above U+10FFFF.
struct CodePoint {
  char32_t value = 0;
  size_t length = 0;
};
inline CodePoint codePointAt(std::string_view s) {
  if (s.empty())
    return {};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80)
    return {b(0), 1};
  size_t len = (b(0) & 0xE0) == 0xC0   ? 2
               : (b(0) & 0xF0) == 0xE0 ? 3
               : (b(0) & 0xF8) == 0xF0 ? 4
                                       : 0;
  if (len == 0 || s.size() < len)
    return {};
  char32_t v = b(0) & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80)
      return {};
    v = v << 6 | (b(i) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[len] || v > 0x10FFFF)
    return {};
  return {v, len};
}

// The UTF-16 units Windows would hold for a name, or nothing (false) where it cannot be one.
inline bool utf16Of(std::string_view s, std::u16string &out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    CodePoint cp = codePointAt(s.substr(i));
    if (cp.length == 0 || cp.value == 0)
      return false;
    if (cp.value >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp.value - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp.value - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp.value));
    }
    i += cp.length;
  }
  return true;
}

// A character Windows forbids in a name, or the separator.
inline bool forbiddenInWindowsName(char32_t c) {
  return c < 0x20 || std::u32string_view(U":*?\"<>|\\/").find(c) != std::u32string_view::npos;
}

// The private-use character that stands in the source for a character Windows forbids.
inline bool isStoredForm(char32_t c) {
  return c > 0xF000 && c < 0xF080 && c != 0xF000 + '/' && forbiddenInWindowsName(c - 0xF000);
}

// Whether the layer can hand over `name` as it is: every name it hands over comes from a
// Windows name, so it is UTF-8 (a lone surrogate in its three-byte form), holds no NUL, no
// stored form of a forbidden character (the layer gives the plain one) and no surrogate pair
// written as two halves (Windows' pair comes as one four-byte character).
inline bool layerCanHandOver(std::string_view name) {
  bool afterHigh = false;
  for (size_t i = 0; i < name.size();) {
    CodePoint cp = codePointAt(name.substr(i));
    if (cp.length == 0 || cp.value == 0 || cp.value == '/' || isStoredForm(cp.value) ||
        (afterHigh && cp.value >= 0xDC00 && cp.value <= 0xDFFF))
      return false;
    afterHigh = cp.value >= 0xD800 && cp.value <= 0xDBFF;
    i += cp.length;
  }
  return true;
}

// The volume's rule for names: UTF-16 units compared one by one after the case table's upper
// case, looked up here run by run.
inline char16_t tableUpper(char16_t unit) {
  for (const auto &run : names::detail::kCaseRuns)
    if (unit >= run.first && unit <= run.last && (unit - run.first) % run.step == 0)
      return static_cast<char16_t>(unit + run.delta);
  return unit;
}

inline std::u16string volumeFolded(std::u16string units) {
  for (char16_t &u : units)
    u = tableUpper(u);
  return units;
}

} // namespace parlin::fuzz
