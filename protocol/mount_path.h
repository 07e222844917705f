// Paths as the layer and the mount name them: "/" alone for the root, "/"-separated below it.
// Plain C++: shared by the stand-in and the bridge.
#pragma once

#include <string>
#include <string_view>

namespace parlin::protocol {

inline std::string ParentOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash));
}

inline std::string ChildOf(std::string_view dir, std::string_view name) {
  std::string path(dir == "/" ? std::string_view() : dir);
  path += '/';
  path += name;
  return path;
}

} // namespace parlin::protocol
