// Volume figures in the layer's statvfs form.
#pragma once

#include "fusehost/fuse_file_system.h"

#include <cstdint>

namespace parlin::mirror {

inline constexpr uint64_t kVolumeBlockSize = 4096;

// Byte counts as GetDiskFreeSpaceExW gives them; a partial block is not counted.
constexpr void fillStatvfs(fusehost::Statvfs &st, uint64_t available, uint64_t total,
                           uint64_t free) {
  st.f_bsize = kVolumeBlockSize;
  st.f_frsize = kVolumeBlockSize;
  st.f_blocks = total / kVolumeBlockSize;
  st.f_bfree = free / kVolumeBlockSize;
  st.f_bavail = available / kVolumeBlockSize;
  st.f_namemax = 255;
}

} // namespace parlin::mirror
