// The two stats of a source path: no-follow (the entry itself) and following (the final
// target of a link or junction).
#pragma once

#include "base/last_error.h"
#include "fusehost/fuse_file_system.h"
#include "mirror/reparse.h"

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace parlin::mirror {

inline constexpr uint32_t kModeDir = 0040000;
inline constexpr uint32_t kModeLink = 0120000;
inline constexpr uint32_t kModeReg = 0100000;
inline constexpr uint32_t kModeType = 0170000;
// The one permission bit with a Windows counterpart: without it the file is read-only.
inline constexpr uint32_t kModeOwnerWrite = 0200;

struct FileInfo {
  int64_t size = 0;
  // Bytes the file takes on disk (less than its size where sparse); -1 where unknown.
  int64_t allocation = -1;
  fusehost::Timespec mtime;
  uint32_t mode = 0; // permission bits, plus kModeDir or kModeLink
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
// The layer builds each entry's access list from these bits: the owner (the mounting user)
// alone, and with execute, so that programs on the mount can run. Windows does not honour
// the read-only attribute on a directory, so a directory stays writable.
constexpr uint32_t classifyMode(uint32_t attributes, uint32_t reparseTag) {
  uint32_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0500 : 0700;
  bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse && reparseTag == kReparseTagSymlink)
    return mode | kModeLink;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !isNameSurrogate(attributes, reparseTag))
    return 0700 | kModeDir;
  return mode;
}

// st_flags bits through which the layer reads and sets Windows attributes.
inline constexpr uint32_t kUfReadonly = 0x1000;
inline constexpr uint32_t kUfHidden = 0x8000;
inline constexpr uint32_t kUfSystem = 0x80;
inline constexpr uint32_t kUfArchive = 0x800;

inline constexpr struct {
  uint32_t flag, attribute;
} kFlagAttributes[] = {{kUfReadonly, FILE_ATTRIBUTE_READONLY},
                       {kUfHidden, FILE_ATTRIBUTE_HIDDEN},
                       {kUfSystem, FILE_ATTRIBUTE_SYSTEM},
                       {kUfArchive, FILE_ATTRIBUTE_ARCHIVE}};

constexpr uint32_t stFlagsOf(uint32_t attributes) {
  uint32_t flags = 0;
  for (const auto &fa : kFlagAttributes)
    if (attributes & fa.attribute)
      flags |= fa.flag;
  return flags;
}

// `current` with exactly the four attributes of `stFlags`; every other attribute is kept,
// FILE_ATTRIBUTE_NORMAL aside, which means "none" and is only valid alone. Zero when nothing
// is left (the caller spells that FILE_ATTRIBUTE_NORMAL).
constexpr uint32_t attributesWithFlags(uint32_t current, uint32_t stFlags) {
  uint32_t attributes = current & ~uint32_t{FILE_ATTRIBUTE_NORMAL};
  for (const auto &fa : kFlagAttributes)
    attributes = (stFlags & fa.flag) ? attributes | fa.attribute : attributes & ~fa.attribute;
  return attributes;
}

// st_ino: the layer hands it to Windows as the file index, so it must differ between
// entries and stay the same for one entry. A 64-bit hash of the FUSE path, upper-cased as
// the case-insensitive volume compares names; never 0. The two-part form hashes
// `dirPath` + "/" + `name` without joining them.
uint64_t inodeNumber(std::string_view fusePath);
uint64_t inodeNumber(std::string_view dirPath, std::string_view name);

// An entry that refuses the attribute query with a sharing violation (a paging file), as its
// directory entry describes it; a reparse point cannot be classified from there and keeps
// the sharing violation. Returns 0 or ERROR_SHARING_VIOLATION.
base::WinError describeDirectoryEntry(const WIN32_FIND_DATAW &found, FileInfo &out);

// The attribute record of an entry from the fields of a handle query or a directory record.
inline WIN32_FILE_ATTRIBUTE_DATA attributeData(DWORD attributes, const LARGE_INTEGER &creation,
                                               const LARGE_INTEGER &access,
                                               const LARGE_INTEGER &write,
                                               const LARGE_INTEGER &size) {
  auto fileTime = [](const LARGE_INTEGER &t) {
    return FILETIME{static_cast<DWORD>(t.LowPart), static_cast<DWORD>(t.HighPart)};
  };
  return {attributes,
          fileTime(creation),
          fileTime(access),
          fileTime(write),
          static_cast<DWORD>(size.HighPart),
          size.LowPart};
}

// An entry as its attribute record describes it. Every stat goes through here, listings
// included, so that a listing says what Getattr says.
void describeAttributes(const WIN32_FILE_ATTRIBUTE_DATA &data, uint32_t reparseTag, FileInfo &out);

// All return 0 or the Windows error code of the failure. `path` is UTF-8, or in the form
// Windows calls take (see toWinPath).
base::WinError statNoFollow(std::string_view path, FileInfo &out);
base::WinError statFollow(std::string_view path, FileInfo &out);
base::WinError statNoFollow(const wchar_t *path, FileInfo &out);
base::WinError statFollow(const wchar_t *path, FileInfo &out);
// The entry an open handle stands for, wherever it has been renamed or deleted since.
base::WinError statHandle(HANDLE h, FileInfo &out);

} // namespace parlin::mirror
