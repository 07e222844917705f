// Lexical path cleaning for Windows paths; never touches the file system.
#pragma once

#include "base/path_buffer.h"

#include <string>
#include <string_view>

namespace parlin::base {

// Length of the leading volume name: a drive designator, a UNC \\server\share, or a
// device prefix (\\.\X, \\?\X, \??\X, with UNC\server\share after it when X is UNC).
size_t volumeNameLength(std::string_view path);

// Whether `path` names the same entry from any current directory: a drive followed by a
// separator, a share, or a device path.
bool isAbsolute(std::string_view path);

// Shortest equivalent path: backslashes only, "." and empty segments dropped, ".." resolved.
std::string cleanPath(std::string_view path);

// Resolves "." and ".." of `path` as if it began at a root, so nothing can climb above it, and
// appends the result to `out`: a ".." never takes away what `out` held before.
void appendRooted(std::string &out, std::string_view path);

// Whether cleanPath would give `path` back unchanged: a volume, then a rooted rest with nothing
// to clean. False also where unsure, so a caller may always fall back to cleanPath.
bool isClean(std::string_view path);

// Appends the name `name` as the layer hands it over to `out` as Windows holds it: every
// character forbidden in a name becomes U+F000 + it.
void appendWindowsName(std::string &out, std::string_view name);

// Appends the FUSE path `fusePath` to `out` as Windows segments, each after a backslash. Only
// "/" separates: the layer turns every Windows separator into "/", so a "\\" it hands over is
// a character of a name (U+F05C). "." and ".." are resolved as if rooted, so nothing is taken
// from what `out` held before, and every character forbidden in a name becomes U+F000 + it.
// The root appends a lone backslash.
void appendWindowsPath(std::string &out, std::string_view fusePath);
// The same into a buffer on the stack, for the path of one Windows call.
void appendWindowsPath(Utf8Path &out, std::string_view fusePath);

// Whether the FUSE path names the root: no name is left once "." and ".." are resolved.
bool isFuseRoot(std::string_view fusePath);

// Turns the Windows text `s` from offset `from` on into the layer's form, in place: "\\"
// becomes "/", and U+F000 + a character forbidden in names becomes that character.
void toFuseText(std::string &s, size_t from = 0);

// `s` with every "/" turned into "\\", for texts that Windows must read with its own separator.
std::string toBackslashes(std::string_view s);

} // namespace parlin::base
