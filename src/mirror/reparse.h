// Reading the target of a symbolic link or junction out of its reparse data.
#pragma once

#include "base/last_error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace parlin::mirror {

inline constexpr unsigned long kReparseTagMountPoint = 0xA0000003;
inline constexpr unsigned long kReparseTagSymlink = 0xA000000C;
inline constexpr unsigned long kSymlinkFlagRelative = 0x1;
inline constexpr size_t kMaxReparseDataSize = 16 * 1024;

// The substitute name of a link as a calling program expects it: the NT prefix \??\ goes
// for a drive (X:...), becomes \\ for a share (UNC\...) and \\?\ for anything else.
std::wstring normalizeSubstituteName(std::wstring_view name);

// The link text held by a reparse buffer, in UTF-8 with Windows separators. Returns 0, or
// ERROR_NOT_A_REPARSE_POINT for a tag that is no link, ERROR_INVALID_DATA for a malformed
// buffer.
base::WinError parseReparseBuffer(const void *data, size_t size, std::string &target);

} // namespace parlin::mirror
