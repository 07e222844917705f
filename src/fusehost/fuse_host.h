// Ties one FuseFileSystem to WinFsp's FUSE layer (winfsp-x64.dll): loads it, mounts,
// dispatches the layer's calls to the file system and forwards change notifications.
#pragma once

#include "fusehost/fuse_file_system.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parlin::abi {
struct fuse;
}

namespace parlin::fusehost {

struct LoadError {
  // Empty when the DLL itself cannot be found; else the export it lacks, as the DLL spells it.
  std::string missingProcedure;
};

// The layer's open flags (C run-time numbering) in the numbering Open and Create take.
int openFlagsFromLayer(int layerFlags);

class FuseHost {
public:
  explicit FuseHost(FuseFileSystem &fs) : fs_(fs) {}
  FuseHost(const FuseHost &) = delete;
  FuseHost &operator=(const FuseHost &) = delete;

  void SetCapReaddirPlus(bool on) { readdirPlus_ = on; }

  // Loads the layer once per process; later calls answer the first one's outcome.
  static std::optional<LoadError> Load();

  // Runs the layer's main loop with: program, mount point, "-f", options. Blocks until the
  // file system is unmounted; true when the layer reported success.
  bool Mount(std::string_view program, std::string_view mountPoint,
             std::span<const std::string> options);

  // Safe from any thread at any time: false unless mounted and the layer took it.
  bool Notify(const std::string &path, uint32_t mask);

  FuseFileSystem &fileSystem() { return fs_; }
  bool readdirPlus() const { return readdirPlus_; }

  // Called back from the layer's init and destroy; not for other callers.
  void mounted(abi::fuse *instance, bool statEx);
  void unmounted();
  bool statEx() const { return statEx_; }

private:
  FuseFileSystem &fs_;
  bool readdirPlus_ = false;
  std::atomic<bool> statEx_ = false;
  std::mutex mountMutex_;
  abi::fuse *instance_ = nullptr;
};

} // namespace parlin::fusehost
