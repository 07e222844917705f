// How the layer's open flags become one CreateFileW call, and the few other decisions of
// opening and creating that need no file system.
#pragma once

#include "fusehost/fuse_file_system.h"

#include <cstdint>

namespace parlin::mirror {

using fusehost::kOAccessMode;
using fusehost::kOAppend;
using fusehost::kOCreat;
using fusehost::kOExcl;
using fusehost::kORdonly;
using fusehost::kORdwr;
using fusehost::kOTrunc;
using fusehost::kOWronly;

struct OpenPlan {
  uint32_t access = 0;
  uint32_t disposition = 0;
  // Empty the file once it is open: O_TRUNC without O_CREAT, which no disposition expresses.
  bool truncate = false;
  friend bool operator==(const OpenPlan &, const OpenPlan &) = default;
};

OpenPlan planOpen(int flags);

// File attributes for a node made by Mknod: read-only when the owner may not write.
uint32_t mknodAttributes(uint32_t mode);

} // namespace parlin::mirror
