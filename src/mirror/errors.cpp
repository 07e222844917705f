#include "mirror/errors.h"

#include "fusehost/errno_values.h"

namespace parlin::fs {

using namespace fusehost;

int toErrno(unsigned long winError) {
  switch (winError) {
  case 0:
    return 0;
  case 2: // missing file, path, drive, share; invalid name
  case 3:
  case 15:
  case 18:
  case 53:
  case 67:
  case 123:
  case 161:
    return -kENOENT;
  case 5: // access, sharing and lock violations
  case 32:
  case 33:
  case 65:
  case 82:
  case 108:
  case 1920:
    return -kEACCES;
  case 1314: // privilege not held
    return -kEPERM;
  case 6:
    return -kEBADF;
  case 8:
  case 14:
    return -kENOMEM;
  case 4:
    return -kEMFILE;
  case 17:
    return -kEXDEV;
  case 80:
  case 183:
    return -kEEXIST;
  case 145:
    return -kENOTEMPTY;
  case 267:
    return -kENOTDIR;
  case 39:
  case 112:
    return -kENOSPC;
  case 19:
    return -kEROFS;
  case 206:
    return -kENAMETOOLONG;
  case 1142:
    return -kEMLINK;
  case 170:
    return -kEBUSY;
  case 1921:
    return -kELOOP;
  case 1: // not supported by the volume
  case 50:
    return -kENOSYS;
  case 12: // invalid access, data, parameter; not a reparse point
  case 13:
  case 87:
  case 4390:
    return -kEINVAL;
  default:
    return -kEIO; // device faults included
  }
}

} // namespace parlin::fs
