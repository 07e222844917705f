// The FUSE options parlin reads itself; it still hands every one of them to the layer.
#pragma once

#include <span>
#include <string>

namespace parlin {

struct MountOptions {
  // `ro`: the mirror refuses every change (a later `rw` takes it back).
  bool readOnly = false;
  // `FileInfoTimeout=-1`: Windows keeps file data cached, which no change notice refreshes.
  bool cachesFileData = false;
};

// `words` as they follow the mount point: `-o a,b`, `-oa,b`, and words that are no options.
MountOptions readMountOptions(std::span<const std::string> words);

} // namespace parlin
