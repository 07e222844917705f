// Where a new symbolic link's target lies, for the choice between a file and a directory link.
#pragma once

#include "fusehost/fuse_file_system.h"

#include <string>
#include <string_view>

namespace parlin::fs {

// The path `target` (backslashes only) names when read from a link at `linkPath` (an
// absolute, cleaned source path): a drive or share target stands for itself, a rooted one
// lies on the link's volume, any other one in the directory that holds the link.
std::string resolveLinkTarget(std::string_view linkPath, std::string_view target);

// Whether the link must be a directory link: its target is, at this moment, an existing
// directory (`isDirectory` follows links).
bool isDirectoryLink(std::string_view linkPath, std::string_view target,
                     fusehost::FunctionRef<bool(const std::string &)> isDirectory);

} // namespace parlin::fs
