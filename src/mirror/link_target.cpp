#include "mirror/link_target.h"

#include "base/path.h"

namespace parlin::fs {

std::string resolveLinkTarget(std::string_view linkPath, std::string_view target) {
  if (volumeNameLength(target) > 0)
    return cleanPath(target);
  size_t volume = volumeNameLength(linkPath);
  if (!target.empty() && target[0] == '\\')
    return cleanPath(std::string(linkPath.substr(0, volume)) + std::string(target));
  size_t sep = linkPath.rfind('\\');
  std::string dir(linkPath.substr(0, sep == std::string_view::npos ? 0 : sep));
  if (dir.size() <= volume)
    dir = std::string(linkPath.substr(0, volume)) + "\\";
  return cleanPath(dir + "\\" + std::string(target));
}

bool isDirectoryLink(std::string_view linkPath, std::string_view target,
                     fusehost::FunctionRef<bool(const std::string &)> isDirectory) {
  return isDirectory(resolveLinkTarget(linkPath, target));
}

} // namespace parlin::fs
