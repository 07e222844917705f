#pragma once

#include "base/last_error.h"
#include "fusehost/errno_values.h"

namespace parlin::mirror {

// Turns a Windows error code into a result code: 0 for success, else a negated errno in
// the Windows C run-time numbering, so the calling program sees the true cause.
int toErrno(base::WinError winError);

// Result of a failed Mknod; `isDirectory` tells whether the name is an existing directory,
// which Windows refuses as "access denied" where a program expects EISDIR.
int mknodFailure(base::WinError winError, bool isDirectory);

} // namespace parlin::mirror
