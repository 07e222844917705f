/*
 * Walks a loaded module's PE headers to its import descriptors and swaps the address slots of one
 * named function. Two parallel tables are stepped together, the lookup table giving the name and
 * the address table the slot. Each changed slot is kept with its old value, so a failed write can
 * undo the earlier ones.
 */
#include "fusehost/import_patch.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace parlin::fusehost {
namespace {

template <typename T> T *at(HMODULE module, DWORD rva) {
  return reinterpret_cast<T *>(reinterpret_cast<BYTE *>(module) + rva);
}

// Each check guards the next read. The optional header's magic also turns away an image of the
// other pointer width, whose thunks would have a different size.
const IMAGE_DATA_DIRECTORY *importDirectory(HMODULE module) {
  auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
  if (!module || dos->e_magic != IMAGE_DOS_SIGNATURE)
    return nullptr;
  auto *nt = at<const IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
    return nullptr;
  const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  return dir->VirtualAddress && dir->Size ? dir : nullptr;
}

} // namespace

bool writeImportSlot(ULONG_PTR *slot, void *value) {
  DWORD old = 0;
  // The slot may lie in a read-only page, so it is made writable for the store and then given back
  // its former protection.
  if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
    return false;
  *slot = reinterpret_cast<ULONG_PTR>(value);
  ::VirtualProtect(slot, sizeof *slot, old, &old);
  ::FlushInstructionCache(::GetCurrentProcess(), slot, sizeof *slot);
  return true;
}

void *patchImport(HMODULE module, const char *function, void *replacement, SlotWriter write) {
  const IMAGE_DATA_DIRECTORY *dir = importDirectory(module);
  if (!dir)
    return nullptr;
  void *original = nullptr;
  std::vector<std::pair<ULONG_PTR *, void *>> changed;
  for (auto *d = at<const IMAGE_IMPORT_DESCRIPTOR>(module, dir->VirtualAddress); d->Name; ++d) {
    // Names are in the lookup table; a module bound without one cannot be matched by name.
    if (!d->OriginalFirstThunk || !d->FirstThunk)
      continue;
    auto *names = at<const IMAGE_THUNK_DATA>(module, d->OriginalFirstThunk);
    auto *slots = at<IMAGE_THUNK_DATA>(module, d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal holds a number, not the address of a name, and must not be followed.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
        continue;
      auto *byName =
          at<const IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(names->u1.AddressOfData));
      if (std::strcmp(reinterpret_cast<const char *>(byName->Name), function) != 0)
        continue;
      void *held = reinterpret_cast<void *>(slots->u1.Function);
      // A slot already redirected is not counted: repeating a successful call returns null, never
      // the replacement as if it were the original.
      if (held == replacement)
        continue;
      if (!write(&slots->u1.Function, replacement)) {
        // All or nothing: a caller told of a failure must not find a slot redirected.
        for (auto it = changed.rbegin(); it != changed.rend(); ++it)
          write(it->first, it->second);
        return nullptr;
      }
      changed.emplace_back(&slots->u1.Function, held);
      if (!original)
        original = held;
    }
  }
  return original;
}

} // namespace parlin::fusehost
