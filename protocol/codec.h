// The text fields of the stand-in layer's frame headers (protocol/PROTOCOL.md). Plain C++
// with no platform dependency: shared by the stand-in DLL, the test client and other drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlin::protocol {

// Percent-encodes a text field: bytes outside 0x21..0x7E, '%', '*' and '~' become %XX; "" is
// "~". A bare "*" stands for the frame's tail.
inline std::string Encode(std::string_view bytes) {
  if (bytes.empty())
    return "~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x21 && b <= 0x7E && b != '%' && b != '*' && b != '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

namespace detail {
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}
} // namespace detail

// Reverses Encode; any byte may arrive as %XX. Nothing for a malformed field.
inline std::optional<std::string> Decode(std::string_view field) {
  if (field == "~")
    return std::string();
  if (field.empty())
    return std::nullopt;
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    auto b = static_cast<unsigned char>(field[i]);
    if (b < 0x21 || b > 0x7E || b == '~')
      return std::nullopt;
    if (b != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size())
      return std::nullopt;
    int hi = detail::HexDigit(field[i + 1]);
    int lo = detail::HexDigit(field[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Fields are separated by exactly one space; an empty field marks a malformed line.
inline std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t sp = line.find(' ', start);
    fields.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos)
      return fields;
    start = sp + 1;
  }
}

// A number: decimal with an optional '-', or 0x-hex. The result is the two's-complement bit
// pattern, so "-1" fits any unsigned field as all ones.
inline std::optional<uint64_t> ParseNumber(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty())
    return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = detail::HexDigit(c);
    if (d < 0 || static_cast<unsigned>(d) >= base)
      return std::nullopt;
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base)
      return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
  }
  return negative ? ~v + 1 : v;
}

inline std::string Hex(uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v);
  return "0x" + digits;
}

// The nanosecond markers of utimens, in FUSE's numbering.
inline constexpr int64_t kUtimeNow = (int64_t{1} << 30) - 1;
inline constexpr int64_t kUtimeOmit = (int64_t{1} << 30) - 2;

// A time is "<sec>.<nsec>"; nsec is a whole count (not a fraction), written with 9 digits when
// it lies in 0..999999999. "now" and "omit" stand for a zero second and the marker.
inline std::string FormatTime(int64_t sec, int64_t nsec) {
  std::string frac = std::to_string(nsec);
  if (nsec >= 0 && nsec < 1000000000 && frac.size() < 9)
    frac.insert(0, 9 - frac.size(), '0');
  return std::to_string(sec) + "." + frac;
}

struct Time {
  int64_t sec = 0;
  int64_t nsec = 0;
};

inline std::optional<Time> ParseTime(std::string_view s) {
  if (s == "now")
    return Time{0, kUtimeNow};
  if (s == "omit")
    return Time{0, kUtimeOmit};
  size_t dot = s.find('.');
  if (dot == std::string_view::npos)
    return std::nullopt;
  auto sec = ParseNumber(s.substr(0, dot));
  auto nsec = ParseNumber(s.substr(dot + 1));
  if (!sec || !nsec)
    return std::nullopt;
  return Time{static_cast<int64_t>(*sec), static_cast<int64_t>(*nsec)};
}

} // namespace parlin::protocol
