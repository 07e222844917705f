// Any bytes as names: the decoder never misreads or overruns; a name the layer hands over
// becomes a stored name and comes back unchanged, on parlin's side (UTF-16) and the bridge's
// (the source's UTF-8); and two names get the same number exactly when the volume takes them
// for the same name.
#include "base/text.h"
#include "mount_names.h"
#include "oracle.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace parlin;
using fuzz::check;

void appendUtf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A lower case for each unit the table upper-cases to, so that a spelling can be made both ways.
const std::array<char16_t, 0x10000> &lowerOf() {
  static const auto table = [] {
    auto t = std::make_unique<std::array<char16_t, 0x10000>>();
    for (size_t u = 0; u < t->size(); ++u)
      (*t)[u] = static_cast<char16_t>(u);
    for (size_t u = 0; u < t->size(); ++u)
      if (char16_t up = fuzz::tableUpper(static_cast<char16_t>(u)); up != u)
        (*t)[up] = static_cast<char16_t>(u);
    return t;
  }();
  return *table;
}

// Another spelling of `name`, character by character as the input chooses: the other case,
// the stored form of a forbidden character (or the reverse), a pair as two halves, or another
// character.
std::string respelled(std::string_view name, FuzzedDataProvider &in) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    fuzz::CodePoint cp = fuzz::codePointAt(name.substr(i));
    if (cp.length == 0) {
      out.push_back(name[i++]);
      continue;
    }
    char32_t c = cp.value;
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 1:
      if (c < 0x10000)
        c = fuzz::tableUpper(static_cast<char16_t>(c));
      break;
    case 2:
      if (c < 0x10000)
        c = lowerOf()[c];
      break;
    case 3:
      if (names::isForbiddenInName(c))
        c += 0xF000;
      else if (fuzz::isStoredForm(c))
        c -= 0xF000;
      break;
    case 4:
      if (c >= 0x10000) {
        appendUtf8(out, 0xD800 + ((c - 0x10000) >> 10));
        c = 0xDC00 + ((c - 0x10000) & 0x3FF);
      }
      break;
    case 5:
      c = in.ConsumeIntegralInRange<char32_t>(1, 0x10FFFF);
      break;
    default:
      break;
    }
    appendUtf8(out, c);
    i += cp.length;
  }
  return out;
}

void checkDecoder(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t cp = 0;
    size_t len = names::decodeUtf8(s.substr(i), cp);
    fuzz::CodePoint expected = fuzz::codePointAt(s.substr(i));
    check(len == expected.length && (len == 0 || cp == expected.value),
          "the decoder reads what UTF-8 says", s.substr(i));
  }
  names::FoldedUnits units(s);
  size_t count = 0;
  for (char32_t unit = 0; units.next(unit);)
    check(++count <= 2 * s.size(), "folding ends", s);
}

// The name as Windows holds it, or false where it holds none.
bool storedUnits(std::string_view name, std::u16string &units) {
  std::string stored;
  names::appendStoredName(stored, name);
  std::wstring wide;
  if (base::utf8ToWide(stored, wide))
    return false;
  units.assign(wide.begin(), wide.end());
  return true;
}

void checkRoundTrip(std::string_view name) {
  std::string stored;
  names::appendStoredName(stored, name);
  for (char c : stored)
    check(!names::isForbiddenInName(static_cast<unsigned char>(c)),
          "no forbidden character is stored", name);
  check(bridge::SourceName(name) == stored, "the bridge stores a name as parlin does", name);

  std::u16string expected;
  bool text = fuzz::utf16Of(name, expected);
  std::wstring wide;
  check(static_cast<bool>(base::utf8ToWide(stored, wide)) != text, "only text is refused", name);
  if (!text)
    return;
  std::string back;
  base::appendFuseText(wide, back);
  if (fuzz::layerCanHandOver(name)) {
    check(back == name, "a name makes the round trip", name);
    check(bridge::MountName(stored) == name, "a name makes the bridge's round trip", name);
  } else {
    // Another spelling of a name comes back as the one the layer gives.
    check(fuzz::layerCanHandOver(back), "what comes back is the layer's spelling", name);
    std::u16string again;
    check(storedUnits(back, again) && std::wstring(again.begin(), again.end()) == wide,
          "what comes back is stored alike", name);
  }
}

void checkSameName(std::string_view a, std::string_view b) {
  std::u16string unitsA, unitsB;
  if (!storedUnits(a, unitsA) || !storedUnits(b, unitsB))
    return;
  bool same = fuzz::volumeFolded(unitsA) == fuzz::volumeFolded(unitsB);
  std::string pathA = "/" + std::string(a), pathB = "/" + std::string(b);
  check((names::pathHash(pathA) == names::pathHash(pathB)) == same,
        "one number exactly for one name", pathA + " " + pathB);
  check(bridge::SameNameIgnoringCase(a, b) == same, "the bridge compares as the volume",
        pathA + " " + pathB);
}

std::string withoutSlashes(std::string s) {
  std::erase(s, '/');
  return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string a = withoutSlashes(in.ConsumeRandomLengthString(256));
  std::string b = in.ConsumeBool() ? withoutSlashes(respelled(a, in))
                                   : withoutSlashes(in.ConsumeRandomLengthString(256));
  for (const std::string &name : {a, b}) {
    checkDecoder(name);
    checkRoundTrip(name);
  }
  checkSameName(a, b);
  return 0;
}
