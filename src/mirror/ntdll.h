// ntdll's own entry points, where the mirror calls them rather than the Win32 call above:
// each does in one call what that call needs more for (a handle to open, or under Wine a
// round trip to its server).
#pragma once

#include "base/win_error.h"

#include <windows.h>

struct NtNetworkOpenInformation {
  LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
  LARGE_INTEGER allocationSize, endOfFile;
  ULONG fileAttributes;
};
struct NtCountedString {
  USHORT length, maximumLength; // in bytes
  const wchar_t *buffer;
};
struct NtObjectAttributes {
  ULONG length;
  HANDLE rootDirectory;
  const NtCountedString *objectName;
  ULONG attributes;
  void *securityDescriptor;
  void *securityQualityOfService;
};
struct NtIoStatus {
  union {
    LONG status;
    void *pointer;
  };
  ULONG_PTR information;
};

static_assert(sizeof(NtNetworkOpenInformation) == 56);
static_assert(sizeof(NtIoStatus) == 2 * sizeof(void *));

// The query beneath GetFileAttributesExW: the same answer without opening anything, with the
// allocation GetFileAttributesExW leaves out.
extern "C" __declspec(dllimport) LONG NTAPI
    NtQueryFullAttributesFile(const NtObjectAttributes *attributes, NtNetworkOpenInformation *out);
// Transfers at an offset. ReadFile and WriteFile with an OVERLAPPED also ask for a completion
// to be posted, which no handle of the mirror has a port for; under Wine that question is a
// round trip to its server, ten times the price of the transfer itself.
extern "C" __declspec(dllimport) LONG NTAPI
    NtReadFile(HANDLE file, HANDLE event, void *apc, void *apcContext, NtIoStatus *io, void *buffer,
               ULONG length, LARGE_INTEGER *offset, ULONG *key);
extern "C" __declspec(dllimport) LONG NTAPI
    NtWriteFile(HANDLE file, HANDLE event, void *apc, void *apcContext, NtIoStatus *io,
                const void *buffer, ULONG length, LARGE_INTEGER *offset, ULONG *key);
extern "C" __declspec(dllimport) ULONG NTAPI RtlNtStatusToDosError(LONG status);

namespace parlin::mirror {

inline constexpr LONG kStatusEndOfFile = static_cast<LONG>(0xC0000011);

// The Windows error a failed native call stands for.
base::WinError winErrorOf(LONG status);

} // namespace parlin::mirror
