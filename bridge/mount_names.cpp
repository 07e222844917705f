/*
 * Converts names between the form the mount shows and the form SRC stores, and compares, folds or
 * numbers them by the rules of common/name_rules.h. Comparison and folding both read
 * names::FoldedUnits, so two names compare equal exactly when their folded strings are equal.
 */
#include "mount_names.h"

#include "common/name_rules.h"

namespace parlin::bridge {

std::string SourceName(std::string_view mountName) {
  std::string out;
  out.reserve(mountName.size());
  names::appendStoredName(out, mountName);
  return out;
}

std::string MountName(std::string_view sourceName) {
  std::string out(sourceName);
  names::restorePlainNames(out);
  return out;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  names::FoldedUnits unitsA(a), unitsB(b);
  char32_t unitA = 0, unitB = 0;
  for (;;) {
    bool moreA = unitsA.next(unitA), moreB = unitsB.next(unitB);
    // Names are equal only when both run out in the same round: "ab" against "abc" leaves one side
    // over and gives false.
    if (!moreA || !moreB)
      return moreA == moreB;
    if (unitA != unitB)
      return false;
  }
}

std::u32string FoldedCase(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  names::FoldedUnits units(s);
  for (char32_t unit = 0; units.next(unit);)
    out += unit;
  return out;
}

uint64_t PathNumber(std::string_view path) { return names::pathHash(path); }

} // namespace parlin::bridge
