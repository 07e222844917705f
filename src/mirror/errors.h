#pragma once

#include "fusehost/errno_values.h"

namespace parlin::fs {

// Turns a Windows error code into a result code: 0 for success, else a negated errno in
// the Windows C run-time numbering, so the calling program sees the true cause.
int toErrno(unsigned long winError);

} // namespace parlin::fs
