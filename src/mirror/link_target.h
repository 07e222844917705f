// Link targets between the Windows form in the source and the POSIX text the layer speaks.
#pragma once

#include "base/last_error.h"
#include "fusehost/fuse_file_system.h"

#include <string>
#include <string_view>

namespace parlin::mirror {

// The path `target` (backslashes only) names when read from a link at `linkPath` (an
// absolute, cleaned source path): a drive or share target stands for itself, a rooted one
// lies on the link's volume, any other one in the directory that holds the link.
std::string resolveLinkTarget(std::string_view linkPath, std::string_view target);

// Whether the link must be a directory link: its target is, at this moment, an existing
// directory (`isDirectory` follows links).
bool isDirectoryLink(std::string_view linkPath, std::string_view target,
                     fusehost::FunctionRef<bool(const std::string &)> isDirectory);

// The text the layer expects from readlink for a link at `linkPath`, a source path under
// `root`, whose Windows target is `target`: relative to the link's directory, "/"-separated,
// names in the layer's form. The layer refuses a text that begins with "/", and a target
// outside `root` cannot be reached through the mirror, so either case gives
// ERROR_CANT_RESOLVE_FILENAME. Returns 0 or that code.
base::WinError posixLinkTarget(std::string_view root, std::string_view linkPath,
                               std::string_view target, std::string &out);

// The Windows target for the layer's link text: "/" becomes "\", and a character Windows
// forbids in a name becomes U+F000 + it, as in every path. Relative texts only: one that
// begins with "/" names no place a Windows link can hold, and an empty one names nothing;
// both give ERROR_INVALID_PARAMETER. Returns 0 or that code.
base::WinError windowsLinkTarget(std::string_view posix, std::string &out);

} // namespace parlin::mirror
