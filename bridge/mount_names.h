// Names as the mount shows them against names as SRC stores them, and the rules parlin gives
// them on a case-insensitive volume: the bridge's face of common/name_rules.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace parlin::bridge {

// A name as the mount shows it, stored in SRC as parlin stores it: characters Windows forbids
// in names become U+F000 + the character.
std::string SourceName(std::string_view mountName);
// The reverse, for names read from SRC.
std::string MountName(std::string_view sourceName);

// Whether two names are the same for a case-insensitive volume, folded as parlin folds them.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);
// A name or path folded as SameNameIgnoringCase compares it: equal for every spelling of it.
std::u32string FoldedCase(std::string_view s);

// A stable number for an entry whose file system reports none: find and tar tell entries
// apart by it. parlin's own for the path, the same for every spelling of it.
uint64_t PathNumber(std::string_view path);

} // namespace parlin::bridge
