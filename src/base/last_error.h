// GetLastError for a call that reported failure; never 0, so a failure cannot read as success.
#pragma once

#include <windows.h>

namespace parlin::fs {

// `whenNone` stands in where the call left no code.
inline unsigned long lastError(unsigned long whenNone = ERROR_GEN_FAILURE) {
  unsigned long err = ::GetLastError();
  return err != 0 ? err : whenNone;
}

} // namespace parlin::fs
