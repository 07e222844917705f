// The names both builds share, through the mirror on a real tree: where each is stored and
// the number it is known by, in a stat and in a listing.
#include "../names/name_cases.h"
#include "common/name_rules.h"
#include "fusehost/errno_values.h"
#include "mirror/mirror.h"
#include "mirror/open_flags.h"
#include "temp_tree.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace parlin::mirror {
namespace {

using names::testing::kNameCases;
using names::testing::NameCase;

// The number the root's listing gives `name`, if it lists it.
std::optional<uint64_t> listedNumber(Mirror &fs, const std::string &name) {
  std::optional<uint64_t> number;
  EXPECT_EQ(fs.Readdir(
                "/",
                [&](const char *listed, const fusehost::Stat *st, int64_t) {
                  if (st && name == listed)
                    number = st->st_ino;
                  return true;
                },
                0, 0),
            0);
  return number;
}

TEST(NameCases, TheMirrorStoresAndNumbersEachName) {
  testing::TempTree tree;
  std::unique_ptr<Mirror> fs = NewMirror(tree.root());
  for (const NameCase &c : kNameCases) {
    const std::string path = std::string("/").append(c.name);
    EXPECT_EQ(fs->realPath(path), tree.path(c.stored)) << c.name;
    fusehost::FileHandle fh = fusehost::kNoHandle;
    if (!c.utf8) {
      EXPECT_EQ(fs->Create(path, kORdwr, 0644, fh), -fusehost::kEINVAL) << c.name;
      continue;
    }
    ASSERT_EQ(fs->Create(path, kORdwr, 0644, fh), 0) << c.name;
    EXPECT_EQ(fs->Release(path, fh), 0) << c.name;
    EXPECT_TRUE(tree.exists(c.stored)) << c.name;
    fusehost::Stat st;
    EXPECT_EQ(fs->Getattr(path, st, fusehost::kNoHandle), 0) << c.name;
    EXPECT_EQ(st.st_ino, c.number) << c.name;
    EXPECT_EQ(listedNumber(*fs, c.name), c.number) << c.name;
    EXPECT_EQ(fs->Unlink(path), 0) << c.name;
  }
}

// The folding is a table made from Unicode's data, the volume's is Windows' upper case: they
// must agree on every unit, or a name would get another number than before.
TEST(NameCases, FoldingIsWindowsUpperCase) {
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    wchar_t unit = static_cast<wchar_t>(u), upper = unit;
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1, nullptr,
                        nullptr, 0) != 1)
      upper = unit;
    EXPECT_EQ(names::upperUnit(static_cast<char16_t>(u)), static_cast<char16_t>(upper))
        << std::hex << u;
  }
}

} // namespace
} // namespace parlin::mirror
