/*
 * Translates Windows error codes into the negated errno results that the mirror's operations
 * return as they are. Everything rests on one switch, which holds no state and touches nothing on
 * disk; the Mknod variant settles a single case itself and leaves the rest to that switch.
 */
#include "mirror/errors.h"

#include "fusehost/errno_values.h"

#include <windows.h>

namespace parlin::mirror {

using namespace fusehost;

// Pass the code of a call that failed: ERROR_SUCCESS yields 0, which the operations hand on as
// success. Several codes share one errno, so the result cannot be turned back into the Windows
// code.
int toErrno(base::WinError winError) {
  switch (winError.code()) {
  case ERROR_SUCCESS:
    return 0;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_NO_MORE_FILES:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME:
    return -kENOENT;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_NETWORK_ACCESS_DENIED:
  case ERROR_CANNOT_MAKE:
  case ERROR_DRIVE_LOCKED:
  case ERROR_CANT_ACCESS_FILE:
    return -kEACCES;
  case ERROR_PRIVILEGE_NOT_HELD:
    return -kEPERM;
  case ERROR_INVALID_HANDLE:
    return -kEBADF;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return -kENOMEM;
  case ERROR_TOO_MANY_OPEN_FILES:
    return -kEMFILE;
  case ERROR_NOT_SAME_DEVICE:
    return -kEXDEV;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return -kEEXIST;
  case ERROR_DIR_NOT_EMPTY:
    return -kENOTEMPTY;
  case ERROR_DIRECTORY:
    return -kENOTDIR;
  case ERROR_HANDLE_DISK_FULL:
  case ERROR_DISK_FULL:
    return -kENOSPC;
  case ERROR_WRITE_PROTECT:
    return -kEROFS;
  case ERROR_FILENAME_EXCED_RANGE:
    return -kENAMETOOLONG;
  case ERROR_TOO_MANY_LINKS:
    return -kEMLINK;
  case ERROR_BUSY:
    return -kEBUSY;
  case ERROR_CANT_RESOLVE_FILENAME:
    return -kELOOP;
  case ERROR_INVALID_FUNCTION: // not supported by the volume
  case ERROR_NOT_SUPPORTED:
    return -kENOSYS;
  case ERROR_INVALID_ACCESS:
  case ERROR_INVALID_DATA:
  case ERROR_INVALID_PARAMETER:
  case ERROR_NOT_A_REPARSE_POINT:
    return -kEINVAL;
  default:
    return -kEIO; // device faults included
  }
}

int mknodFailure(base::WinError winError, bool isDirectory) {
  // Both conditions must hold: a directory met with ERROR_FILE_EXISTS still goes through toErrno
  // and gives -kEEXIST.
  if (winError.code() == ERROR_ACCESS_DENIED && isDirectory)
    return -kEISDIR;
  return toErrno(winError);
}

} // namespace parlin::mirror
