/*
 * Judges whether a folder can take a mount and whether a source and a mount point would nest in
 * each other or in a parlin mount already there. Each check returns a one-line reason, or nothing
 * when it finds no objection. NestingProblemNow resolves both paths and reads the mount table,
 * then hands plain strings to NestingProblem, which touches no file system. Paths are compared as
 * text, so links and dots must be resolved beforehand.
 */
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

// Compares against the fifth field of each line, so `resolved` must be absolute and free of links.
// If the table cannot be read, the loop never runs and the answer is false.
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

// `path` is `dir` or lies below it.
bool Within(const std::string &path, const std::string &dir) {
  // The root needs its own case: the test below would look for a slash at path[1], where "/home"
  // has an "h".
  if (dir == "/")
    return true;
  // The slash keeps "/a/bc" from counting as below "/a/b". The index is in range, because a path
  // that starts with `dir` and differs from it is longer.
  return path == dir || (path.starts_with(dir) && path[dir.size()] == '/');
}

std::string ReadAll(const char *file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace

std::optional<std::string> Resolved(const std::string &path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return std::nullopt;
  return std::string(real.get());
}

std::string UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a backslash with three octal digits is decoded: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
    // space. Anything shorter is copied as it stands.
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
    // Saved first, since building the message may change errno.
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

std::vector<ParlinMount> ParseParlinMounts(std::string_view mountinfo) {
  std::vector<ParlinMount> mounts;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    // "id parent dev root mount-point options [optional...] - fstype source super-options"
    std::istringstream fields(line);
    std::string id, parent, devices, root, mountPoint, word;
    if (!(fields >> id >> parent >> devices >> root >> mountPoint))
      continue;
    // The number of optional fields varies, so words are skipped up to the "-". On a line without
    // one, `word` ends as something else and the line is dropped below.
    while (fields >> word && word != "-") {
    }
    std::string fsType, source;
    // Fields are unescaped only after the split, or a space in a path would cut it in two.
    if (word == "-" && fields >> fsType >> source && fsType == kParlinFsType)
      mounts.push_back({UnescapeMountField(source), UnescapeMountField(mountPoint)});
  }
  return mounts;
}

std::optional<std::string> NestingProblem(const std::string &source, const std::string &mountPoint,
                                          const std::vector<ParlinMount> &others) {
  if (Within(mountPoint, source))
    return "the mount point " + mountPoint + " is inside the source folder " + source;
  if (Within(source, mountPoint))
    return "the source folder " + source + " is inside the mount point " + mountPoint;
  for (const ParlinMount &m : others) {
    if (Within(source, m.mountPoint))
      return "the source folder " + source + " is inside the parlin mount " + m.mountPoint;
    if (Within(mountPoint, m.mountPoint))
      return "the mount point " + mountPoint + " is inside the parlin mount " + m.mountPoint;
    if (Within(m.mountPoint, source))
      return "the source folder " + source + " holds the parlin mount " + m.mountPoint;
    // Only a source that starts with "/" can be compared as a path; another fsname says nothing
    // about nesting.
    if (!m.source.empty() && m.source[0] == '/' && Within(mountPoint, m.source))
      return "the mount point " + mountPoint + " is inside " + m.source +
             ", which the parlin mount " + m.mountPoint + " mirrors";
  }
  return std::nullopt;
}

std::optional<std::string> NestingProblemNow(const std::string &source,
                                             const std::string &mountPoint) {
  auto src = Resolved(source);
  auto mnt = Resolved(mountPoint);
  if (!src || !mnt) // a missing source is parlin's to report
    return std::nullopt;
  return NestingProblem(*src, *mnt, ParseParlinMounts(ReadAll("/proc/self/mountinfo")));
}

// "/a,b" becomes "fsname=/a\,b". Backslashes are escaped too, so that one in the path is not read
// as the start of an escape.
std::string FsNameOption(const std::string &source) {
  std::string out = "fsname=";
  for (char c : source) {
    if (c == ',' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

} // namespace parlin::bridge
