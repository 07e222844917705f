// The names both builds share, as the bridge maps them: where each is stored, the number it
// is known by when parlin gives none, and which names are spellings of one another.
#include "../names/name_cases.h"
#include "mount_names.h"

#include <gtest/gtest.h>

#include <string>

namespace parlin::bridge {
namespace {

using names::testing::kNameCases;
using names::testing::NameCase;

TEST(NameCases, TheBridgeStoresAndNumbersEachName) {
  for (const NameCase &c : kNameCases) {
    EXPECT_EQ(SourceName(c.name), c.stored) << c.name;
    EXPECT_EQ(MountName(c.stored), c.name) << c.name;
    EXPECT_EQ(PathNumber(std::string("/").append(c.name)), c.number) << c.name;
  }
}

// Two names are one entry exactly where they share a number.
TEST(NameCases, SpellingsOfOneNameShareItsNumber) {
  for (const NameCase &a : kNameCases) {
    for (const NameCase &b : kNameCases) {
      EXPECT_EQ(SameNameIgnoringCase(a.name, b.name), a.number == b.number)
          << a.name << " / " << b.name;
      EXPECT_EQ(FoldedCase(a.name) == FoldedCase(b.name), a.number == b.number)
          << a.name << " / " << b.name;
    }
  }
}

} // namespace
} // namespace parlin::bridge
