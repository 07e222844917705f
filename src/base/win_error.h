// Windows error codes (GetLastError's numbering) as a type of their own. Neither a WinError
// nor an errno converts to the other, so a code returned where an errno is due does not
// compile; the mirror's errors.cpp is where one becomes the other.
#pragma once

#include <windows.h>

namespace parlin::base {

class WinError {
public:
  // Success.
  constexpr WinError() = default;
  constexpr explicit WinError(unsigned long code) : code_(code) {}

  constexpr unsigned long code() const { return code_; }
  // True for a failure, so that `if (WinError err = call())` reads as "if it failed".
  constexpr explicit operator bool() const { return code_ != ERROR_SUCCESS; }
  friend constexpr bool operator==(WinError, WinError) = default;

private:
  unsigned long code_ = ERROR_SUCCESS;
};

} // namespace parlin::base
