// Generated inputs by the thousand through the path mapping and the name rules, checked against
// Windows itself: what its own path conversion makes of a mapped path, and how its
// case-insensitive comparison (CompareStringOrdinal) judges two stored names. The fuzzers in
// tests/fuzz hold the same rules natively (tests/fuzz/oracle.h). A fixed seed, so a failure
// repeats; PARLIN_FUZZ_RUNS sets the number of inputs (scripts/fuzz --wine).
#include "../fuzz/oracle.h"
#include "base/path.h"
#include "base/text.h"
#include "mirror/mirror.h"
#include "mirror/stat.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace parlin::mirror {
namespace {

int runs(int fallback) {
  const char *n = std::getenv("PARLIN_FUZZ_RUNS");
  return n ? std::atoi(n) : fallback;
}

std::wstring unitsOf(char32_t cp) {
  if (cp < 0x10000)
    return std::wstring(1, static_cast<wchar_t>(cp));
  return {static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)),
          static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))};
}

std::string utf8(char32_t cp) { return base::wideToUtf8(unitsOf(cp)); }

// What CreateFileW hands the kernel for `path`: ntdll's own conversion, looked up by name.
struct NtText {
  USHORT length, capacity;
  PWSTR buffer;
};
using ToNtPath = BOOLEAN(NTAPI *)(PCWSTR, NtText *, PWSTR *, void *);
using FreeNtText = void(NTAPI *)(NtText *);

std::wstring ntPathOf(const wchar_t *path) {
  static const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  static const auto convert = reinterpret_cast<ToNtPath>(
      reinterpret_cast<void *>(::GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U")));
  static const auto release = reinterpret_cast<FreeNtText>(
      reinterpret_cast<void *>(::GetProcAddress(ntdll, "RtlFreeUnicodeString")));
  NtText nt{};
  if (!convert || !release || !convert(path, &nt, nullptr, nullptr))
    return L"(no NT path)";
  std::wstring out(nt.buffer, nt.length / sizeof(wchar_t));
  release(&nt);
  return out;
}

// Every FUSE path made of these pieces maps to an error or to a path below the root, as
// Windows itself reads the mapped form, and comes back as the same FUSE path.
TEST(PathMappingProperty, BelowTheRootAsWindowsReadsIt) {
  const std::string pieces[] = {"a",
                                "B.txt",
                                ".",
                                "..",
                                "...",
                                "",
                                "C:",
                                "c:x",
                                "\\",
                                "\\\\?\\",
                                "\\\\.\\",
                                "\\??\\",
                                "UNC",
                                "con",
                                "NUL",
                                "com1",
                                "aux.txt",
                                "a.",
                                "a ",
                                " ",
                                "::$DATA",
                                "*",
                                "?",
                                "<>|\"",
                                "\x01",
                                "\x1F",
                                "\xEF\x80\xBA",
                                "\xEF\x81\x9C",
                                "\xEF\x80\x80",
                                "é",
                                "Σς",
                                "ß",
                                "中",
                                "\xF0\x9F\x98\x80",
                                "\xED\xA0\x80",
                                "\xED\xA0\x80\xED\xB0\x80",
                                "\xFF",
                                "\xC3",
                                std::string(1, '\0'),
                                std::string(300, 'x')};
  const std::string seps[] = {"/", "/", "/", "", "//"};
  const std::string roots[] = {"C:\\", "C:\\src", "Z:\\tmp\\source dir\\\xC3\xBC", "\\\\srv\\share",
                               "\\\\srv\\share\\dir"};
  std::mt19937 random(20261217);
  auto pick = [&](const auto &list) -> const std::string & {
    return list[random() % std::size(list)];
  };
  std::vector<std::unique_ptr<Mirror>> mirrors;
  for (const std::string &root : roots)
    mirrors.push_back(NewMirror(root));

  const int count = runs(20000);
  for (int i = 0; i < count; ++i) {
    std::string path = random() % 8 ? "/" : "";
    for (int n = random() % 10; n >= 0; --n)
      path += pick(pieces) + pick(seps);
    const Mirror &mirror = *mirrors[random() % mirrors.size()];
    SCOPED_TRACE(mirror.root() + " + " + path);

    auto names = fuzz::resolvedNames(path);
    bool text = true;
    std::u16string units;
    for (std::string_view n : names)
      text = text && fuzz::utf16Of(n, units);
    base::WidePath mapped;
    base::WinError err = mirror.winPath(path, mapped);
    ASSERT_EQ(!err, text) << "refused exactly when a name is no text";
    if (err)
      continue;

    // Windows takes the extended form as it is: no "..", trailing dot or device name is
    // rewritten on the way to the kernel, so what is checked below is what the kernel gets.
    // (Wine's GetFullPathNameW does rewrite it, unlike Windows'; no file call goes through it.)
    std::wstring_view out = mapped.view();
    ASSERT_EQ(ntPathOf(mapped.c_str()), L"\\??\\" + std::wstring(out.substr(4)));

    std::wstring root;
    ASSERT_EQ(base::toWinPath(mirror.root(), root).code(), 0u);
    if (names.empty()) {
      ASSERT_EQ(out, root);
      continue;
    }
    size_t stem = root.size() - (root.back() == L'\\');
    ASSERT_EQ(out.substr(0, stem), std::wstring_view(root).substr(0, stem));
    ASSERT_EQ(out.at(stem), L'\\');
    std::wstring_view rest = out.substr(stem + 1);
    size_t segments = 0;
    for (size_t start = 0; start <= rest.size(); ++segments) {
      size_t end = std::min(rest.find(L'\\', start), rest.size());
      std::wstring_view seg = rest.substr(start, end - start);
      ASSERT_FALSE(seg.empty() || seg == L"." || seg == L"..");
      for (wchar_t c : seg)
        ASSERT_FALSE(fuzz::forbiddenInWindowsName(c)) << "unit " << int(c);
      start = end + 1;
    }
    ASSERT_EQ(segments, names.size());

    std::string back = "/";
    base::appendFuseText(rest, back);
    bool layerPath = true;
    for (std::string_view n : names)
      layerPath = layerPath && fuzz::layerCanHandOver(n);
    if (layerPath) {
      ASSERT_EQ(back, fuzz::joinedFusePath(names));
    }
    base::WidePath again;
    ASSERT_EQ(mirror.winPath(back, again).code(), 0u);
    ASSERT_EQ(again.view(), out);
  }
}

// Windows' own case mapping of one character, for respelling a name.
std::wstring mapped(const std::wstring &s, DWORD how) {
  std::wstring out(s.size(), L'\0');
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, how, s.c_str(), static_cast<int>(s.size()),
                          out.data(), static_cast<int>(out.size()), nullptr, nullptr, 0);
  out.resize(n > 0 ? n : 0);
  return n > 0 ? out : s;
}

// Two names get the same number exactly when Windows' case-insensitive comparison takes their
// stored forms for the same name.
TEST(NameRulesProperty, OneNumberExactlyForOneName) {
  std::vector<char32_t> pool;
  auto add = [&](char32_t first, char32_t last) {
    for (char32_t c = first; c <= last; ++c)
      pool.push_back(c);
  };
  add('0', '9');
  add('A', 'Z');
  add('a', 'z');
  add(0xB5, 0xFF);       // Latin-1 letters and the micro sign
  add(0x100, 0x24F);     // Latin Extended-A and -B, the dotless and dotted i, long s, digraphs
  add(0x370, 0x3FF);     // Greek, final sigma
  add(0x400, 0x52F);     // Cyrillic
  add(0x531, 0x586);     // Armenian
  add(0x10A0, 0x10FF);   // Georgian
  add(0x13A0, 0x13FF);   // Cherokee
  add(0x1E00, 0x1FFF);   // Latin Extended Additional, Greek Extended, capital sharp s
  add(0x2126, 0x212B);   // Ohm, Kelvin and Angstrom signs
  add(0x2C00, 0x2C7F);   // Glagolitic, Latin Extended-C
  add(0xAB70, 0xABBF);   // Cherokee small letters
  add(0xFF21, 0xFF5A);   // fullwidth letters
  add(0x10400, 0x1044F); // Deseret
  for (char32_t c : std::u32string_view(U":*?\"<>|\\\x01\x1F"))
    pool.push_back(c);
  add(0xF001, 0xF005); // stored forms, and private-use characters that are none
  add(0xF03A, 0xF03F);
  add(0xD800, 0xD801); // lone surrogates
  add(0xDC00, 0xDC01);

  std::mt19937 random(20261218);
  Mirror mirror("C:\\src");
  auto stored = [&](const std::string &name) {
    base::WidePath out;
    EXPECT_EQ(mirror.winPath("/" + name, out).code(), 0u) << name;
    EXPECT_GT(out.size(), 11u) << name;
    return std::wstring(out.view().substr(std::min<size_t>(out.size(), 11)));
  };
  const int count = runs(20000);
  int same = 0;
  for (int i = 0; i < count; ++i) {
    std::string a, b;
    for (int n = random() % 4; n >= 0; --n) {
      char32_t c = pool[random() % pool.size()];
      a += utf8(c);
      // The other name: the same character, or Windows' upper or lower case of it, or another.
      std::wstring w = unitsOf(c);
      switch (random() % 4) {
      case 0:
        b += utf8(c);
        break;
      case 1:
        b += base::wideToUtf8(mapped(w, LCMAP_UPPERCASE));
        break;
      case 2:
        b += base::wideToUtf8(mapped(w, LCMAP_LOWERCASE));
        break;
      default:
        b += utf8(pool[random() % pool.size()]);
      }
    }
    std::wstring wa = stored(a), wb = stored(b);
    bool windowsSame = ::CompareStringOrdinal(wa.c_str(), static_cast<int>(wa.size()), wb.c_str(),
                                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
    same += windowsSame;
    ASSERT_EQ(inodeNumber("/" + a) == inodeNumber("/" + b), windowsSame) << a << " | " << b;
  }
  // Most pairs are spellings of one name, so the rule is tried both ways.
  EXPECT_GT(same, count / 10);
}

} // namespace
} // namespace parlin::mirror
