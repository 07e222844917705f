// Paths as the mount names them: "/" alone for the root, "/"-separated below it.
#pragma once

#include <string>
#include <string_view>

namespace parlin::bridge {

inline std::string ParentOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash));
}

inline std::string ChildOf(const std::string &dir, const std::string &name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

} // namespace parlin::bridge
