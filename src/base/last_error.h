// GetLastError for a call that reported failure; never 0, so a failure cannot read as success.
#pragma once

#include <windows.h>

namespace parlin::fs {

inline unsigned long lastError() {
  unsigned long err = ::GetLastError();
  return err != 0 ? err : ERROR_GEN_FAILURE;
}

} // namespace parlin::fs
