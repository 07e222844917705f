// Names as both builds must treat them: the name the source stores, and the number that
// stands for "/" + name, whichever side answers. The Windows unit tests check them through
// the mirror, the bridge's through its own mapping; a number written here is the one
// parlin.exe has always given, so a change to either side shows up as a failure.
#pragma once

#include <cstdint>

namespace parlin::names::testing {

struct NameCase {
  const char *name;   // as the mount shows it
  const char *stored; // as the source holds it
  uint64_t number;    // of "/" + name
  bool utf8 = true;   // Windows can hold it; a name that is no UTF-8 maps all the same
};

// Rows with the same number are spellings of one name.
inline constexpr NameCase kNameCases[] = {
    {"plain.txt", "plain.txt", 0x3A16A389CDFF348C},
    {"Mixed Case.TXT", "Mixed Case.TXT", 0x7ED1B500CE8F4FA1},
    {"mixed case.txt", "mixed case.txt", 0x7ED1B500CE8F4FA1},
    {"Été.txt", "Été.txt", 0x3E79D5896415EBE8},
    {"éTÉ.TXT", "éTÉ.TXT", 0x3E79D5896415EBE8},
    {"Ωμέγα", "Ωμέγα", 0xE1E0782518174B9D},
    {"ΩΜΈΓΑ", "ΩΜΈΓΑ", 0xE1E0782518174B9D},
    {"Привет", "Привет", 0xD501E8A1DF572660},
    {"пРИВЕТ", "пРИВЕТ", 0xD501E8A1DF572660},
    // A pair that goes one way only keeps its case, as in Windows' table: the final sigma is
    // no spelling of sigma.
    {"σ", "σ", 0x07D72507B49E1C07},
    {"Σ", "Σ", 0x07D72507B49E1C07},
    {"ς", "ς", 0x07D70407B49DE3F4},
    {"中文目录", "中文目录", 0x54878BBD24D5C49B},
    // Outside the Basic Multilingual Plane nothing has a case, as on a Windows volume.
    {"😀.txt", "😀.txt", 0xF2F08C781409981D},
    {"𐐨", "𐐨", 0x315497174641C39F}, // Deseret small long i
    {"𐐀", "𐐀", 0x31547F1746419AD7}, // and its capital
    // No simple upper case: ß stays, and is no spelling of "SS".
    {"straße", "straße", 0x170A83E69F0F36C8},
    {"STRASSE", "STRASSE", 0x794365DD97DD7EE1},
    // Each character Windows forbids is stored as U+F000 + it; the number is of the plain name.
    {"a\\b",
     "a\xEF\x81\x9C"
     "b",
     0x4CE7629D51D044D3},
    {"c:d",
     "c\xEF\x80\xBA"
     "d",
     0x3A8AD69D471E3419},
    {"e*f",
     "e\xEF\x80\xAA"
     "f",
     0x29E8A29D3DE46C15},
    {"g?h", "g\xEF\x80\xBFh", 0x1825789D33B50EAC},
    {"i\"j", "i\xEF\x80\xA2j", 0x064E0A9D297494AD},
    {"k<l", "k\xEF\x80\xBCl", 0xF5DBD29D2063E99F},
    {"m>n", "m\xEF\x80\xBEn", 0xE3D1629D15F812A1},
    {"o|p", "o\xEF\x81\xBCp", 0xD2AE0A9D0C509287},
    {"\x01", "\xEF\x80\x81", 0x07D6C707B49D7C4D},
    {"tab\t", "tab\xEF\x80\x89", 0xEF34E5A06FD0A67C},
    {"\x1F", "\xEF\x80\x9F", 0x07D6A907B49D4953},
    // Not UTF-8: the byte stands for itself, in the stored name and in the number.
    {"bad\xFF", "bad\xFF", 0x2EC0C0367F86D64A, false},
};

} // namespace parlin::names::testing
