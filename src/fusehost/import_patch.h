// Redirects a function one loaded module imports, through its import address table: that
// module's calls reach the replacement, every other module's the real function.
#pragma once

#include <windows.h>

namespace parlin::fusehost {

// Writes one import slot; false when it cannot be written.
using SlotWriter = bool (*)(ULONG_PTR *slot, void *value);
bool writeImportSlot(ULONG_PTR *slot, void *value);

// Points every slot of `module`'s import table that imports `function` (by name, from any
// DLL) at `replacement`. Returns what the first such slot held, or null when `module` imports
// no such function or a slot cannot be written; then every slot holds what it held before.
void *patchImport(HMODULE module, const char *function, void *replacement,
                  SlotWriter write = &writeImportSlot);

} // namespace parlin::fusehost
