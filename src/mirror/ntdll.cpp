#include "mirror/ntdll.h"

namespace parlin::mirror {

base::WinError winErrorOf(LONG status) {
  // A lookup's usual failures without a second call, as the general mapping gives them.
  constexpr auto kObjectNameNotFound = static_cast<LONG>(0xC0000034);
  constexpr auto kObjectPathNotFound = static_cast<LONG>(0xC000003A);
  if (status == kObjectNameNotFound)
    return base::WinError(ERROR_FILE_NOT_FOUND);
  if (status == kObjectPathNotFound)
    return base::WinError(ERROR_PATH_NOT_FOUND);
  unsigned long err = RtlNtStatusToDosError(status);
  return base::WinError(err != 0 ? err : ERROR_GEN_FAILURE);
}

} // namespace parlin::mirror
