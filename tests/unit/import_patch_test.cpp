#include "fusehost/import_patch.h"

#include <windows.h>

#include <gtest/gtest.h>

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

} // namespace
} // namespace parlin::fusehost
