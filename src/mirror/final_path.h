// Where an entry really is, as Windows spells it: the case of every name as stored, links and
// junctions on the way resolved.
#pragma once

#include "base/last_error.h"

#include <windows.h>

#include <string>

namespace parlin::mirror {

// GetFinalPathNameByHandleW of an open entry, in UTF-8 (\\?\X:\... or \\?\UNC\...).
// Returns 0 or the Windows error code.
base::WinError finalPathOf(HANDLE entry, std::string &out);

// The same for a source path, opened for no access; a link at the end of it is followed.
base::WinError finalPathOf(const std::string &path, std::string &out);

// The FUSE path of `finalPath` given the final path of the source root: "/" and the names
// below the root, in the layer's form. False when `finalPath` is not under `finalRoot`.
bool fusePathBelow(const std::string &finalRoot, const std::string &finalPath, std::string &out);

} // namespace parlin::mirror
