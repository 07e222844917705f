// Whether the tests run under Wine, for the checks only real Windows can pass.
#pragma once

#include <windows.h>

namespace parlin::testing {

inline bool onWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

} // namespace parlin::testing
