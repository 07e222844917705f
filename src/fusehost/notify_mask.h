// The layer's change-notification bits, and what a source change is told as.
#pragma once

#include "base/source_change.h"

#include <cstdint>

namespace parlin::fusehost {

// The layer reads only the first of the four name bits present in a mask, so a mask names
// exactly one of them.
inline constexpr uint32_t kNotifyDirectoryAdded = 0x1;
inline constexpr uint32_t kNotifyDirectoryRemoved = 0x2;
inline constexpr uint32_t kNotifyFileAdded = 0x4;
inline constexpr uint32_t kNotifyFileRemoved = 0x8;
inline constexpr uint32_t kNotifyMode = 0x10;
inline constexpr uint32_t kNotifyOwner = 0x20;
inline constexpr uint32_t kNotifyTimes = 0x40;
inline constexpr uint32_t kNotifyAttributes = 0x80;
inline constexpr uint32_t kNotifySize = 0x100;

// Whatever a modification may have touched.
inline constexpr uint32_t kNotifyModified =
    kNotifyMode | kNotifyOwner | kNotifyTimes | kNotifyAttributes | kNotifySize;

// An entry of unknown kind is told as a file. Lost changes are told as the root modified, so
// that the layer forgets what it holds of the tree.
constexpr uint32_t notifyMask(ChangeAction action, EntryKind kind) {
  const bool dir = kind == EntryKind::kDirectory;
  switch (action) {
  case ChangeAction::kAdded:
    return dir ? kNotifyDirectoryAdded : kNotifyFileAdded;
  case ChangeAction::kRemoved:
    return dir ? kNotifyDirectoryRemoved : kNotifyFileRemoved;
  case ChangeAction::kModified:
  case ChangeAction::kLost:
    return kNotifyModified;
  case ChangeAction::kOther:
    break;
  }
  return kNotifyFileAdded | kNotifyFileRemoved | kNotifySize;
}

} // namespace parlin::fusehost
