// The code a failed Windows call left behind, as a WinError.
#pragma once

#include "base/win_error.h"

#include <windows.h>

namespace parlin::base {

// GetLastError for a call that reported failure; never success, so a failure cannot read as
// one. `whenNone` stands in where the call left no code.
inline WinError lastError(unsigned long whenNone = ERROR_GEN_FAILURE) {
  unsigned long err = ::GetLastError();
  return WinError(err != ERROR_SUCCESS ? err : whenNone);
}

} // namespace parlin::base
