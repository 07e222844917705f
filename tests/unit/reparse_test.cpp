/*
 * Checks how the raw reparse data of symbolic links and junctions becomes a target path in UTF-8.
 * A small builder lays out buffers byte by byte, and the parser's tests feed them in whole, cut
 * short or with single bytes altered. The rewriting of NT-style names is also tested alone, as its
 * rules decide what an absolute target looks like. The altered buffers rely on fixed byte
 * positions, so a change to the builder's layout must be carried over to them.
 */
#include "mirror/reparse.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace parlin::mirror {
namespace {

using Bytes = std::vector<unsigned char>;

// Writes the low byte first, so uint16_t 0x1234 becomes 34 12, whatever the width of T.
template <typename T> void put(Bytes &b, T v) {
  for (size_t i = 0; i < sizeof v; ++i)
    b.push_back(static_cast<unsigned char>(uint64_t(v) >> (8 * i)));
}

void putName(Bytes &b, std::wstring_view s) {
  for (wchar_t c : s)
    put<uint16_t>(b, static_cast<uint16_t>(c));
}

// A reparse buffer as Windows returns it: print name first, then the substitute name, as
// the I/O manager does not require any order.
Bytes buffer(unsigned long tag, std::wstring_view substitute, uint32_t flags = 0,
             std::wstring_view print = L"print") {
  // With the default print name the substitute name starts at byte 10, so a parser that ignored
  // the offset would return "print".
  Bytes names;
  putName(names, print);
  putName(names, substitute);
  Bytes b;
  put<uint32_t>(b, static_cast<uint32_t>(tag));
  bool symlink = tag == kReparseTagSymlink;
  put<uint16_t>(b, static_cast<uint16_t>(8 + (symlink ? 4 : 0) + names.size()));
  put<uint16_t>(b, 0);
  put<uint16_t>(b, static_cast<uint16_t>(print.size() * 2)); // substitute offset
  put<uint16_t>(b, static_cast<uint16_t>(substitute.size() * 2));
  put<uint16_t>(b, 0); // print offset
  put<uint16_t>(b, static_cast<uint16_t>(print.size() * 2));
  if (symlink)
    put<uint32_t>(b, flags);
  b.insert(b.end(), names.begin(), names.end());
  return b;
}

TEST(NormalizeSubstituteName, Table) {
  struct Case {
    const wchar_t *in, *out;
  } cases[] = {
      {L"\\??\\C:\\dir\\x", L"C:\\dir\\x"},
      {L"\\??\\z:", L"z:"},
      {L"\\??\\UNC\\srv\\share\\d", L"\\\\srv\\share\\d"},
      {L"\\??\\unc\\srv\\share", L"\\\\srv\\share"},
      {L"\\??\\Volume{0f1e2d3c-0000-0000-0000-100000000000}\\d",
       L"\\\\?\\Volume{0f1e2d3c-0000-0000-0000-100000000000}\\d"},
      {L"\\??\\UNCX\\a", L"\\\\?\\UNCX\\a"},
      {L"\\??\\1:\\a", L"\\\\?\\1:\\a"},
      {L"..\\x", L"..\\x"},
      {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
      {L"\\??", L"\\??"},
      {L"", L""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(normalizeSubstituteName(c.in), c.out);
}

TEST(ParseReparseBuffer, LinksAndJunctions) {
  struct Case {
    const char *what;
    Bytes buf;
    std::string target;
  } cases[] = {
      {"relative link", buffer(kReparseTagSymlink, L"..\\x", kSymlinkFlagRelative), "..\\x"},
      {"relative link kept as stored", buffer(kReparseTagSymlink, L"\\??\\C:\\x", 1),
       "\\??\\C:\\x"},
      {"absolute link", buffer(kReparseTagSymlink, L"\\??\\D:\\data\\f.txt"), "D:\\data\\f.txt"},
      {"rooted link", buffer(kReparseTagSymlink, L"\\a\\b"), "\\a\\b"},
      {"link to a share", buffer(kReparseTagSymlink, L"\\??\\UNC\\srv\\sh\\f"), "\\\\srv\\sh\\f"},
      {"link by volume name", buffer(kReparseTagSymlink, L"\\??\\Volume{1}\\f"),
       "\\\\?\\Volume{1}\\f"},
      {"junction", buffer(kReparseTagMountPoint, L"\\??\\X:\\target dir"), "X:\\target dir"},
      {"non-ASCII name", buffer(kReparseTagSymlink, L"\u4e2d\\\U0001F600", 1),
       "\xe4\xb8\xad\\\xf0\x9f\x98\x80"},
      {"unpaired surrogate", buffer(kReparseTagSymlink, L"a\xD800", 1), "a\xed\xa0\x80"},
  };
  for (const Case &c : cases) {
    std::string target = "stale";
    EXPECT_EQ(parseReparseBuffer(c.buf.data(), c.buf.size(), target).code(), 0u) << c.what;
    EXPECT_EQ(target, c.target) << c.what;
  }
}

TEST(ParseReparseBuffer, RejectsOtherTagsAndMalformedBuffers) {
  Bytes link = buffer(kReparseTagSymlink, L"\\??\\C:\\x");
  Bytes junction = buffer(kReparseTagMountPoint, L"\\??\\C:\\x");
  Bytes lyingLength = link;
  // Bytes 4 and 5 hold the data length: 38 becomes 40, with only 38 bytes after the header.
  lyingLength[4] += 2; // data length past the end
  Bytes nameOutside = junction;
  // Offset 240, where the junction has 34 bytes of data.
  nameOutside[8] = 0xF0; // substitute offset past the data
  Bytes shortData = link;
  shortData[4] = 6; // too short for the name fields
  shortData[5] = 0;
  Bytes oddLength = link;
  // Byte 10 is the low byte of the substitute name's length; 3 bytes are not a whole number of
  // UTF-16 units.
  oddLength[10] = 3;
  // The cuts fall at layout borders: 6 bytes is less than the header, and 18 leaves two of the
  // four flag bytes. The dedup buffer is otherwise well formed, so only its tag can cause the
  // error.
  struct Case {
    const char *what;
    Bytes buf;
    unsigned long error;
  } cases[] = {
      {"dedup tag", buffer(0x80000013, L"\\??\\C:\\x"), ERROR_NOT_A_REPARSE_POINT},
      {"empty", {}, ERROR_INVALID_DATA},
      {"header only, cut", Bytes(link.begin(), link.begin() + 6), ERROR_INVALID_DATA},
      {"link cut in its flags", Bytes(link.begin(), link.begin() + 18), ERROR_INVALID_DATA},
      {"link cut in its name", Bytes(link.begin(), link.end() - 2), ERROR_INVALID_DATA},
      {"junction cut in its name", Bytes(junction.begin(), junction.end() - 1), ERROR_INVALID_DATA},
      {"data length past the end", lyingLength, ERROR_INVALID_DATA},
      {"data length short of the fields", shortData, ERROR_INVALID_DATA},
      {"name outside the data", nameOutside, ERROR_INVALID_DATA},
      {"odd name length", oddLength, ERROR_INVALID_DATA},
  };
  for (const Case &c : cases) {
    // A failure must also clear the target, so a caller cannot take old text for a result.
    std::string target = "stale";
    EXPECT_EQ(parseReparseBuffer(c.buf.data(), c.buf.size(), target).code(), c.error) << c.what;
    EXPECT_EQ(target, "") << c.what;
  }
}

} // namespace
} // namespace parlin::mirror
