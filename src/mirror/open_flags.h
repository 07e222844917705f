// How the layer's open flags become one CreateFileW call, and the few other decisions of
// opening and creating that need no file system.
#pragma once

#include <cstdint>

namespace parlin::fs {

// The open flags the layer passes, in the Linux numbering; every other bit is ignored.
inline constexpr int kOAccessMode = 0x3;
inline constexpr int kORdonly = 0x0;
inline constexpr int kOWronly = 0x1;
inline constexpr int kORdwr = 0x2;
inline constexpr int kOCreat = 0x40;
inline constexpr int kOExcl = 0x80;
inline constexpr int kOTrunc = 0x200;
inline constexpr int kOAppend = 0x400;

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

// Result of a failed Mknod; `isDirectory` tells whether the name is an existing directory.
int mknodFailure(unsigned long winError, bool isDirectory);

} // namespace parlin::fs
