// The two stats of a source path: no-follow (the entry itself) and following (the final
// target of a link or junction).
#pragma once

#include "fusehost/fuse_file_system.h"

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace parlin::fs {

inline constexpr uint32_t kModeDir = 0040000;
inline constexpr uint32_t kModeLink = 0120000;
inline constexpr uint32_t kModeReg = 0100000;

struct FileInfo {
  int64_t size = 0;
  fusehost::Timespec mtime;
  uint32_t mode = 0; // permission bits, plus kModeDir or kModeLink
  bool hasWinData = false;
  WIN32_FILE_ATTRIBUTE_DATA winData{};

  bool isDir() const { return (mode & 0170000) == kModeDir; }
  bool isLink() const { return (mode & 0170000) == kModeLink; }
};

// Both return 0 or the Windows error code of the failure.
unsigned long statNoFollow(std::string_view path, FileInfo &out);
unsigned long statFollow(std::string_view path, FileInfo &out);

} // namespace parlin::fs
