#include "mount_point.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace parlin::bridge {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

bool IsMountPoint(const std::string &resolved) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    std::istringstream fields(line);
    std::string id, parent, devices, root, mountPoint;
    if (fields >> id >> parent >> devices >> root >> mountPoint &&
        UnescapeMountField(mountPoint) == resolved)
      return true;
  }
  return false;
}

std::optional<std::string> Resolved(const std::string &path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return std::nullopt;
  return std::string(real.get());
}

} // namespace

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::optional<std::string> MountPointProblem(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT)
      return "mount point " + path + " does not exist";
    if (err == ENOTCONN)
      return "mount point " + path + " is a mount whose file system has gone: fusermount3 -u " +
             path;
    return "mount point " + path + ": " + std::strerror(err);
  }
  if (!S_ISDIR(st.st_mode))
    return "mount point " + path + " is not a directory";
  auto resolved = Resolved(path);
  if (!resolved)
    return "mount point " + path + ": " + std::strerror(errno);
  if (IsMountPoint(*resolved))
    return "mount point " + path + " is busy: something is already mounted there";
  return std::nullopt;
}

} // namespace parlin::bridge
