// FILETIME (100 ns ticks since 1601, unsigned 64-bit) to a POSIX time value.
#pragma once

#include "fusehost/fuse_file_system.h"

#include <cstdint>

namespace parlin::mirror {

inline constexpr uint64_t kTicksPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
inline constexpr int64_t kEpochDeltaSeconds = 11644473600;

// Floors towards the past, so tv_nsec is never negative. The epoch delta is a whole number
// of seconds, so dividing the unsigned tick count first stays exact over the whole range,
// where subtracting in signed 64-bit would overflow for the largest values.
constexpr fusehost::Timespec ticksToTimespec(uint64_t ticks) {
  return {static_cast<int64_t>(ticks / kTicksPerSecond) - kEpochDeltaSeconds,
          static_cast<int64_t>(ticks % kTicksPerSecond) * 100};
}

inline constexpr uint64_t fileTimeTicks(uint32_t low, uint32_t high) {
  return (uint64_t{high} << 32) | low;
}

} // namespace parlin::mirror
