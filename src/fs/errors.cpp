#include "fs/errors.h"

namespace parlin::fs {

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
    return -2; // ENOENT
  case 5:      // access, sharing and lock violations
  case 32:
  case 33:
  case 65:
  case 82:
  case 108:
  case 1920:
    return -13; // EACCES
  case 1314:    // privilege not held
    return -1;  // EPERM
  case 6:
    return -9; // EBADF
  case 8:
  case 14:
    return -12; // ENOMEM
  case 4:
    return -24; // EMFILE
  case 17:
    return -18; // EXDEV
  case 80:
  case 183:
    return -17; // EEXIST
  case 145:
    return -41; // ENOTEMPTY
  case 267:
    return -20; // ENOTDIR
  case 39:
  case 112:
    return -28; // ENOSPC
  case 19:
    return -30; // EROFS
  case 206:
    return -38; // ENAMETOOLONG
  case 1142:
    return -31; // EMLINK
  case 170:
    return -16; // EBUSY
  case 1921:
    return -114; // ELOOP
  case 1:        // not supported by the volume
  case 50:
    return -40; // ENOSYS
  case 12:      // invalid access, data, parameter; not a reparse point
  case 13:
  case 87:
  case 4390:
    return -22; // EINVAL
  default:
    return -5; // EIO, device faults included
  }
}

} // namespace parlin::fs
