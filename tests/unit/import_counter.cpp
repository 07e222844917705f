/*
 * Walks a loaded module's import table, records each named function outside the C run-time, and
 * points its slot at a small machine-code thunk that counts the call and jumps to the real
 * function. The constructor gathers names and addresses first, then fills the thunks, then patches
 * the slots; the destructor undoes this in reverse. The entry at index i of the import list and
 * thunk i belong together throughout.
 */
#include "import_counter.h"

#include "fusehost/import_patch.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace parlin::testing {

// x64 code that counts and jumps on: `lock inc qword [counter]; jmp [original]`, both
// addressed relative to the thunk itself. Flags are not preserved across calls anyway.
struct ImportCounter::Thunk {
  uint8_t code[16];
  // Volatile because the thunk's machine code changes it, which the compiler cannot see.
  volatile uint64_t calls;
  void *original;
};

namespace {

template <typename T> T *at(HMODULE module, DWORD rva) {
  return reinterpret_cast<T *>(reinterpret_cast<BYTE *>(module) + rva);
}

// The C run-time and the compiler's own support libraries: what they call is theirs.
bool isRuntime(std::string_view dll) {
  std::string lower(dll);
  for (char &c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view prefix : {"msvcrt", "ucrtbase", "api-ms-win-crt-", "vcruntime", "libstdc++",
                                  "libgcc", "libwinpthread"})
    if (lower.starts_with(prefix))
      return true;
  return false;
}

} // namespace

ImportCounter::ImportCounter(HMODULE module) : module_(module) {
  static_assert(sizeof(Thunk) == 32, "the code addresses its counter and target at 16 and 24");
#if defined(__x86_64__) || defined(_M_X64)
  auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
  auto *nt = at<const IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress)
    return;
  for (auto *d = at<const IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); d->Name; ++d) {
    // Without OriginalFirstThunk the names are gone, since the loader has written addresses over
    // the FirstThunk entries.
    if (isRuntime(at<const char>(module, d->Name)) || !d->OriginalFirstThunk)
      continue;
    auto *names = at<const IMAGE_THUNK_DATA>(module, d->OriginalFirstThunk);
    auto *slots = at<const IMAGE_THUNK_DATA>(module, d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal has no name, and patchImport finds slots by name.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
        continue;
      auto *byName =
          at<const IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(names->u1.AddressOfData));
      std::string name = reinterpret_cast<const char *>(byName->Name);
      if (std::none_of(imports_.begin(), imports_.end(),
                       [&](const Import &i) { return i.name == name; }))
        imports_.push_back({name, reinterpret_cast<void *>(slots->u1.Function)});
    }
  }
  // With no imports recorded the size is 0, VirtualAlloc fails and ok_ stays false.
  thunks_ = static_cast<Thunk *>(::VirtualAlloc(nullptr, imports_.size() * sizeof(Thunk),
                                                MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
  if (!thunks_)
    return;
  // Displacements count from the end of each instruction: the increment ends at 8, and 8 + 8 = 16
  // is the counter; the jump ends at 14, and 14 + 10 = 24 is the target.
  static constexpr uint8_t kCode[16] = {0xF0, 0x48, 0xFF, 0x05, 0x08, 0x00, 0x00, 0x00,
                                        0xFF, 0x25, 0x0A, 0x00, 0x00, 0x00, 0xCC, 0xCC};
  for (size_t i = 0; i < imports_.size(); ++i) {
    std::memcpy(thunks_[i].code, kCode, sizeof kCode);
    thunks_[i].calls = 0;
    thunks_[i].original = imports_[i].original;
  }
  ::FlushInstructionCache(::GetCurrentProcess(), thunks_, imports_.size() * sizeof(Thunk));
  // The thunk is complete before its slot points at it: the patching itself calls imports.
  for (; patched_ < imports_.size(); ++patched_) {
    // On failure patched_ holds the number of slots already redirected, so the destructor restores
    // just those.
    if (!fusehost::patchImport(module_, imports_[patched_].name.c_str(), &thunks_[patched_]))
      return;
  }
  ok_ = true;
#endif
}

ImportCounter::~ImportCounter() {
  // Slots get their originals back before the thunks are freed; otherwise the module would jump
  // into released memory.
  while (patched_ > 0) {
    --patched_;
    fusehost::patchImport(module_, imports_[patched_].name.c_str(), imports_[patched_].original);
  }
  if (thunks_)
    ::VirtualFree(thunks_, 0, MEM_RELEASE);
}

void ImportCounter::reset() {
  // The list may be filled while thunks_ is null, when the allocation failed.
  for (size_t i = 0; thunks_ && i < imports_.size(); ++i)
    thunks_[i].calls = 0;
}

std::vector<std::string> ImportCounter::calls() const {
  std::vector<std::string> made;
  // Two calls to B and one to A give A, B, B after the sort, whatever the import order.
  for (size_t i = 0; thunks_ && i < imports_.size(); ++i)
    made.insert(made.end(), static_cast<size_t>(thunks_[i].calls), imports_[i].name);
  std::sort(made.begin(), made.end());
  return made;
}

} // namespace parlin::testing
