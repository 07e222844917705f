// Checks on the Linux folder to mount on, made before anything is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlin::bridge {

// Undoes the octal escapes (\040 for a space) of /proc/self/mountinfo's path fields.
std::string UnescapeMountField(std::string_view field);

// A one-line reason why `path` cannot take a mount: missing, not a folder, already a mount
// point, or a mount whose file system has gone. Nothing when it can.
std::optional<std::string> MountPointProblem(const std::string &path);

// A mount served by a parlin bridge: its fsname is the source folder it mirrors.
struct ParlinMount {
  std::string source;
  std::string mountPoint;
};
inline constexpr std::string_view kParlinFsType = "fuse.parlin";

// The parlin mounts listed in the text of /proc/self/mountinfo.
std::vector<ParlinMount> ParseParlinMounts(std::string_view mountinfo);

// Why mirroring `source` on `mountPoint` (both resolved) would make one mount serve another:
// a request would then wait for itself, and every mount on the same Wine prefix would hang.
std::optional<std::string> NestingProblem(const std::string &source, const std::string &mountPoint,
                                          const std::vector<ParlinMount> &others);

// The same, for the paths as given and the mounts this system has now.
std::optional<std::string> NestingProblemNow(const std::string &source,
                                             const std::string &mountPoint);

// `path` with every link and dot resolved; nothing when it does not exist.
std::optional<std::string> Resolved(const std::string &path);

// The fsname option's value that names `source`: libfuse reads "\," as a comma.
std::string FsNameOption(const std::string &source);

} // namespace parlin::bridge
