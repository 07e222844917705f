// Ties one FuseFileSystem to WinFsp's FUSE layer (winfsp-x64.dll): loads it, mounts,
// dispatches the layer's calls to the file system and forwards change notifications.
#pragma once

#include "fusehost/fuse_file_system.h"

#include <atomic>
#include <cstdint>
#include <functional>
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

  // Safe from any thread at any time: false unless the layer's volume exists and the layer
  // took it. The layer has no volume until an operation arrives on one of its dispatching
  // threads, and deletes it once a stop has begun; a notification outside that window would
  // crash it.
  bool Notify(const std::string &path, uint32_t mask);

  // Run when a console event (Ctrl-C, Ctrl-Break, closing the console) begins the stop, after
  // notifications are refused and before the layer sees the event: it should stop whatever
  // sends them. Set before mounting.
  void SetStopAction(std::function<void()> action) { stopAction_ = std::move(action); }

  FuseFileSystem &fileSystem() { return fs_; }
  bool readdirPlus() const { return readdirPlus_; }

  // Called back from the layer's calls; not for other callers.
  void mounted(abi::fuse *instance, bool statEx);
  void operationArrived() {
    if (gate_.load(std::memory_order_acquire) == Gate::kWaiting)
      openGate();
  }
  void beginStop(bool runStopAction);
  void unmounted();
  bool statEx() const { return statEx_; }

  ~FuseHost();

private:
  enum class Gate { kWaiting, kOpen, kClosed };
  void openGate();

  FuseFileSystem &fs_;
  bool readdirPlus_ = false;
  std::function<void()> stopAction_;
  std::atomic<bool> statEx_ = false;
  std::atomic<Gate> gate_ = Gate::kWaiting;
  std::atomic<unsigned long> initThread_ = 0;
  std::mutex mountMutex_;
  abi::fuse *instance_ = nullptr;
};

} // namespace parlin::fusehost
