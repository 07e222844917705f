#include "mirror/open_flags.h"

#include "mirror/stat.h"

#include <windows.h>

namespace parlin::mirror {
namespace {

uint32_t accessOf(int flags) {
  uint32_t access = 0;
  switch (flags & kOAccessMode) {
  case kORdonly:
    access = GENERIC_READ;
    break;
  case kOWronly:
    access = GENERIC_WRITE;
    break;
  case kORdwr:
    access = GENERIC_READ | GENERIC_WRITE;
    break;
  default: // 3: no access right at all
    break;
  }
  if (flags & kOCreat)
    access |= GENERIC_WRITE;
  // Last, so that O_CREAT cannot bring back a write access that would ignore the end of file.
  if (flags & kOAppend)
    access = (access & ~uint32_t{GENERIC_WRITE}) | FILE_APPEND_DATA;
  // The layer describes the open file through its handle before every write and flush;
  // GENERIC_WRITE alone does not allow reading its attributes.
  return access | FILE_READ_ATTRIBUTES;
}

uint32_t dispositionOf(int flags) {
  if (!(flags & kOCreat))
    return OPEN_EXISTING;
  if (flags & kOExcl)
    return CREATE_NEW;
  return (flags & kOTrunc) ? CREATE_ALWAYS : OPEN_ALWAYS;
}

} // namespace

OpenPlan planOpen(int flags) {
  return {accessOf(flags), dispositionOf(flags), (flags & kOTrunc) && !(flags & kOCreat)};
}

uint32_t mknodAttributes(uint32_t mode) {
  return (mode & kModeOwnerWrite) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

} // namespace parlin::mirror
