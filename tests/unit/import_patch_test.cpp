#include "fusehost/import_patch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace parlin::fusehost {
namespace {

DWORD WINAPI fakeProcessId() { return 12345; }

// Called through a pointer the compiler cannot see through, so that every call reads the slot
// anew: a function that calls an import twice may read its slot once.
DWORD (*volatile processId)() = [] { return ::GetCurrentProcessId(); };

// This program's own import slot stands in for the layer's: after the patch its calls reach
// the replacement, and patching the original back restores them.
TEST(ImportPatch, RedirectsTheModulesCallsAndGivesBackTheOriginal) {
  HMODULE self = ::GetModuleHandleW(nullptr);
  const DWORD real = processId();
  void *original =
      patchImport(self, "GetCurrentProcessId", reinterpret_cast<void *>(&fakeProcessId));
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(processId(), 12345u);
  EXPECT_EQ(patchImport(self, "GetCurrentProcessId", original),
            reinterpret_cast<void *>(&fakeProcessId));
  EXPECT_EQ(processId(), real);
}

TEST(ImportPatch, NothingToPatch) {
  HMODULE self = ::GetModuleHandleW(nullptr);
  auto any = reinterpret_cast<void *>(&fakeProcessId);
  EXPECT_EQ(patchImport(self, "NoSuchFunctionAnywhere", any), nullptr);
  EXPECT_EQ(patchImport(nullptr, "GetCurrentProcessId", any), nullptr);
  // kernel32 itself imports by other routes or not at all; either way nothing may break.
  patchImport(::GetModuleHandleW(L"ntdll.dll"), "GetCurrentProcessId", any);
  EXPECT_NE(processId(), 12345u);
}

// A module image in memory whose import table names "Fn" twice, from two DLLs, as a module
// linked against two libraries that both export it does.
class TwiceImporting {
public:
  static constexpr ULONG_PTR kFirst = 0x1111, kSecond = 0x2222;

  TwiceImporting() {
    auto &dos = at<IMAGE_DOS_HEADER>(0);
    dos.e_magic = IMAGE_DOS_SIGNATURE;
    dos.e_lfanew = 0x40;
    auto &nt = at<IMAGE_NT_HEADERS>(0x40);
    nt.Signature = IMAGE_NT_SIGNATURE;
    nt.OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR_MAGIC;
    nt.OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = {
        kDescriptors, 3 * sizeof(IMAGE_IMPORT_DESCRIPTOR)};
    at<IMAGE_IMPORT_BY_NAME>(kName).Name[0] = 'F';
    at<IMAGE_IMPORT_BY_NAME>(kName).Name[1] = 'n';
    const DWORD dlls[] = {0x400, 0x410};
    for (DWORD i = 0; i < 2; ++i) {
      auto &d = at<IMAGE_IMPORT_DESCRIPTOR>(kDescriptors + i * sizeof(IMAGE_IMPORT_DESCRIPTOR));
      d.OriginalFirstThunk = 0x300 + i * 0x40;
      d.FirstThunk = 0x380 + i * 0x40;
      d.Name = dlls[i];
      std::memcpy(&at<char>(dlls[i]), i ? "b.dll" : "a.dll", 6);
      at<IMAGE_THUNK_DATA>(d.OriginalFirstThunk).u1.AddressOfData = kName;
      slot(i) = i ? kSecond : kFirst;
    }
  }
  HMODULE module() { return reinterpret_cast<HMODULE>(bytes_); }
  ULONG_PTR &slot(DWORD i) { return at<IMAGE_THUNK_DATA>(0x380 + i * 0x40).u1.Function; }

private:
  static constexpr DWORD kDescriptors = 0x200, kName = 0x500;
  template <typename T> T &at(DWORD rva) { return *reinterpret_cast<T *>(bytes_ + rva); }
  alignas(16) BYTE bytes_[0x600] = {};
};

// Counts the writes and refuses the one numbered `refused` (from 1; 0 refuses none).
int writes = 0, refused = 0;
bool countingWriter(ULONG_PTR *slot, void *value) {
  if (++writes == refused)
    return false;
  *slot = reinterpret_cast<ULONG_PTR>(value);
  return true;
}

// Both slots or neither: a slot left pointing at the replacement while the caller is told the
// patch failed would send the module's calls where nobody expects them.
TEST(ImportPatch, EverySlotOrNone) {
  auto *replacement = reinterpret_cast<void *>(&fakeProcessId);
  auto to = reinterpret_cast<ULONG_PTR>(replacement);
  const ULONG_PTR first = TwiceImporting::kFirst, second = TwiceImporting::kSecond;
  struct Case {
    int refusedWrite;
    void *result;
    ULONG_PTR slots[2];
  } cases[] = {
      {0, reinterpret_cast<void *>(first), {to, to}},
      {1, nullptr, {first, second}},
      {2, nullptr, {first, second}},
  };
  for (const Case &c : cases) {
    TwiceImporting image;
    writes = 0;
    refused = c.refusedWrite;
    EXPECT_EQ(patchImport(image.module(), "Fn", replacement, &countingWriter), c.result)
        << "write " << c.refusedWrite << " refused";
    EXPECT_EQ(image.slot(0), c.slots[0]) << "write " << c.refusedWrite << " refused";
    EXPECT_EQ(image.slot(1), c.slots[1]) << "write " << c.refusedWrite << " refused";
  }
}

} // namespace
} // namespace parlin::fusehost
