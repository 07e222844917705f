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
inline constexpr uint32_t kModeType = 0170000;

struct FileInfo {
  int64_t size = 0;
  fusehost::Timespec mtime;
  uint32_t mode = 0; // permission bits, plus kModeDir or kModeLink
  bool hasWinData = false;
  WIN32_FILE_ATTRIBUTE_DATA winData{};

  bool isDir() const { return (mode & kModeType) == kModeDir; }
  bool isLink() const { return (mode & kModeType) == kModeLink; }
};

// Symbolic links and junctions: entries that stand for another name. The following stat
// opens and describes the final target exactly for these.
constexpr bool isNameSurrogate(uint32_t attributes, uint32_t reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparseTag & 0x20000000);
}

// Permission bits plus kModeDir or kModeLink. `reparseTag` is read only when the entry is a
// reparse point. Junctions and other surrogates are neither directory nor link: the layer
// would otherwise walk into them or ask for a link target they do not have.
constexpr uint32_t classifyMode(uint32_t attributes, uint32_t reparseTag) {
  uint32_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse && reparseTag == static_cast<uint32_t>(IO_REPARSE_TAG_SYMLINK))
    return mode | kModeLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !isNameSurrogate(attributes, reparseTag))
    return mode | kModeDir | 0111;
  return mode;
}

// An entry that refuses the attribute query with a sharing violation (a paging file), as its
// directory entry describes it; a reparse point cannot be classified from there and keeps
// the sharing violation. Returns 0 or ERROR_SHARING_VIOLATION.
unsigned long describeDirectoryEntry(const WIN32_FIND_DATAW &found, FileInfo &out);

// An entry as its attribute record describes it. Every stat goes through here, listings
// included, so that a listing says what Getattr says.
void describeAttributes(const WIN32_FILE_ATTRIBUTE_DATA &data, uint32_t reparseTag, FileInfo &out);

// All three return 0 or the Windows error code of the failure.
unsigned long statNoFollow(std::string_view path, FileInfo &out);
unsigned long statFollow(std::string_view path, FileInfo &out);
// The entry an open handle stands for, wherever it has been renamed or deleted since.
unsigned long statHandle(HANDLE h, FileInfo &out);

} // namespace parlin::fs
