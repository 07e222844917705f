// Redirects a function one loaded module imports, through its import address table: that
// module's calls reach the replacement, every other module's the real function.
#pragma once

#include <windows.h>

namespace parlin::fusehost {

// Points every slot of `module`'s import table that imports `function` (by name, from any
// DLL) at `replacement`. Returns what the first such slot held, or null when `module` imports
// no such function or a slot cannot be written.
void *patchImport(HMODULE module, const char *function, void *replacement);

} // namespace parlin::fusehost
