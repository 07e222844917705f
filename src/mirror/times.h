// POSIX times as the layer passes them, turned into Windows FILETIME values.
#pragma once

#include "base/last_error.h"
#include "fusehost/fuse_file_system.h"

#include <cstdint>

namespace parlin::mirror {

// 0001-01-01 00:00:00 UTC: a time that is to stay unchanged.
inline constexpr fusehost::Timespec kUnchangedTime{-62135596800, 0};

// Carries tv_nsec into tv_sec so that 0 <= tv_nsec < 10^9, keeping the instant. Fails
// (false) when the seconds overflow.
bool normalizeTimespec(fusehost::Timespec &t);

// The FILETIME (100 ns since 1601) for `t`, or 0 for kUnchangedTime. Returns 0, or
// ERROR_INVALID_PARAMETER when the nanoseconds since 1970 do not fit in 64 bits.
base::WinError toFiletime(fusehost::Timespec t, uint64_t &filetime);

} // namespace parlin::mirror
