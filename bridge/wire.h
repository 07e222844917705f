// Translation between the stand-in layer's records and numbering (Windows C run-time) and
// Linux's. Pure: no I/O, so it is tested on its own.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlin::bridge {

// A positive Windows errno as Linux numbers it; EIO for a number the layer does not define.
int LinuxErrno(int64_t windowsErrno);

// An operation's result: negative values are negated errnos, anything else passes unchanged.
int64_t LinuxResult(int64_t windowsResult);

// Open flags as the layer hands them over (the Windows C run-time numbering). `open` gets only
// the access mode, `create` always kLayerCreate; emptying and appending are separate calls.
inline constexpr uint32_t kLayerCreate = 0x502; // O_CREAT 0x100 | O_EXCL 0x400 | O_RDWR 2
uint32_t LayerAccessMode(int linuxFlags);

std::optional<struct stat> ParseStat(std::string_view field);
// The number of entries a listing's reply holds: its outputs are the count, then that many
// triples (name, offset, stat or "-"); nothing when they are not.
std::optional<size_t> ListingCount(const std::vector<std::string> &outputs);
std::optional<struct statvfs> ParseStatvfs(std::string_view field);

// Owner ids that replace the file system's own: what the layer's uid=/gid= options ask for.
struct OwnerOverride {
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
};

// What the stand-in reports when the program calls fsp_fuse_main_real: the argument vector
// (program, mount point, options) and the flag word of the operations table.
struct MainEvent {
  std::vector<std::string> argv;
  uint64_t opflags = 0;
};
inline constexpr uint64_t kOpflagUtimeOmitOk = 0x4;

// Parses "! main <key=value>... <argc> <argv>..."; nothing for any other line.
std::optional<MainEvent> ParseMainEvent(std::string_view line);

// The words the program handed the layer after the mount point, sorted for the Linux mount.
struct LayerOptions {
  // From "-o uid=N" / "-o gid=N"; -1 stands for the mounting user's own ids.
  OwnerOverride owner;
  // What libfuse's fuse_new takes: the rest of the -o lists, and any other word unchanged.
  std::vector<std::string> fuseArgs;
  // "-s": one request at a time.
  bool singleThreaded = false;
};

// "-f" is dropped (the bridge always runs in the foreground); "-o" lists may come as one word
// ("-oa,b") or two ("-o" "a,b").
LayerOptions SplitLayerOptions(const std::vector<std::string> &words, uint32_t ownUid,
                               uint32_t ownGid);

// st_blocks stays parlin's: a sparse file's true count, which du and cp --sparse read.
void ApplyOwner(struct stat &st, const OwnerOverride &owner);

} // namespace parlin::bridge
