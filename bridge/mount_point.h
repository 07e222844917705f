// Checks on the Linux folder to mount on, made before anything is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlin::bridge {

// Undoes the octal escapes (\040 for a space) of /proc/self/mountinfo's path fields.
std::string UnescapeMountField(std::string_view field);

// A one-line reason why `path` cannot take a mount: missing, not a folder, already a mount
// point, or a mount whose file system has gone. Nothing when it can.
std::optional<std::string> MountPointProblem(const std::string &path);

} // namespace parlin::bridge
