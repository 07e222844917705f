// Ties one FuseFileSystem to WinFsp's FUSE layer (winfsp-x64.dll): loads it, mounts,
// dispatches the layer's calls to the file system and forwards change notifications.
#pragma once

#include "base/source_change.h"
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

// Owns the notification gate: a change reaches the layer only while the layer's volume exists,
// from the first operation on one of its dispatching threads until a stop begins, however it
// begins (a console event, Exit, the layer's own end).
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

  // What reports the source's changes to Notify: started when the layer starts the file
  // system, stopped and waited for before the layer's destroy returns. Set before mounting.
  void SetChangeFeed(ChangeFeed *feed) { feed_ = feed; }

  // Tells the layer of a change. Safe from any thread at any time: false unless the layer's
  // volume exists and the layer took it. A notification outside the volume's life would crash
  // the layer; it is dropped, never kept for later.
  bool Notify(const SourceChange &change);
  // Notify, as a sink a feed can be given.
  ChangeSink changeSink() {
    return [this](const SourceChange &change) { Notify(change); };
  }

  // Ends the mount: notifications are refused first, then the layer is asked to exit. False
  // when nothing is mounted or an exit was already asked for.
  bool Exit();

  FuseFileSystem &fileSystem() { return fs_; }
  bool readdirPlus() const { return readdirPlus_; }

  // Called back from the layer's calls; not for other callers.
  void mounted(abi::fuse *instance, bool statEx);
  void operationArrived() {
    if (gate_.load(std::memory_order_acquire) == Gate::kWaiting)
      openGate();
  }
  // The file system's Init threw: it has not started, and the mount must fail.
  void initFailed() { initFailed_ = true; }
  bool started() const { return !initFailed_; }
  // Refuses notifications from now on, once any in flight has returned.
  void beginStop();
  void unmounted();
  bool statEx() const { return statEx_; }

  ~FuseHost();

private:
  enum class Gate { kWaiting, kOpen, kClosed };
  void openGate();
  void stopFeed();

  FuseFileSystem &fs_;
  bool readdirPlus_ = false;
  ChangeFeed *feed_ = nullptr;
  std::atomic<bool> exitAsked_ = false;
  std::atomic<bool> statEx_ = false;
  std::atomic<bool> initFailed_ = false;
  std::atomic<Gate> gate_ = Gate::kWaiting;
  std::atomic<unsigned long> initThread_ = 0;
  std::mutex mountMutex_;
  abi::fuse *instance_ = nullptr;
};

} // namespace parlin::fusehost
