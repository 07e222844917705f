// Lexical path cleaning for Windows paths; never touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace parlin::fs {

// Length of the leading volume name: a drive designator, a UNC \\server\share, or a
// device prefix (\\.\X, \\?\X, \??\X, with UNC\server\share after it when X is UNC).
size_t volumeNameLength(std::string_view path);

// Whether `path` names the same entry from any current directory: a drive followed by a
// separator, a share, or a device path.
bool isAbsolute(std::string_view path);

// Shortest equivalent path: backslashes only, "." and empty segments dropped, ".." resolved.
std::string cleanPath(std::string_view path);

// Resolves "." and ".." of `path` as if it began at a root, so nothing can climb above it;
// the result starts with a backslash.
std::string cleanRooted(std::string_view path);

// cleanRooted(path) appended to `out`: a ".." never takes away what `out` held before.
void appendRooted(std::string &out, std::string_view path);

// Whether cleanPath would give `path` back unchanged: a volume, then a rooted rest with nothing
// to clean. False also where unsure, so a caller may always fall back to cleanPath.
bool isClean(std::string_view path);

// `s` with every "/" turned into "\\", for texts that Windows must read with its own separator.
std::string toBackslashes(std::string_view s);

} // namespace parlin::fs
