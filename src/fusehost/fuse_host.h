// Ties one FuseFileSystem to WinFsp's FUSE layer (winfsp-x64.dll): mounts it, ends the mount,
// and forwards the source's changes to the layer while it can take them.
#pragma once

#include "base/source_change.h"
#include "fusehost/fuse_file_system.h"
#include "fusehost/operations.h"

#include <atomic>
#include <span>
#include <string>
#include <string_view>

namespace parlin::fusehost {

class FuseHost {
public:
  explicit FuseHost(FuseFileSystem &fs) : session_(fs) {}
  FuseHost(const FuseHost &) = delete;
  FuseHost &operator=(const FuseHost &) = delete;
  ~FuseHost();

  // What reports the source's changes to Notify: started when the layer starts the file
  // system, stopped and waited for before the layer's destroy returns. Set before mounting.
  void SetChangeFeed(ChangeFeed *feed) { session_.feed = feed; }
  // Asks the layer for a read-only volume; the file system must refuse changes itself.
  void SetCapReadOnly(bool on) { session_.readOnly = on; }

  // Loads the layer if it is not yet (see loadLayer) and runs its main loop with: program,
  // mount point, "-f", options. Blocks until the file system is unmounted; true when the layer
  // reported success and the file system started.
  bool Mount(std::string_view program, std::string_view mountPoint,
             std::span<const std::string> options);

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

private:
  Session session_;
  std::atomic<bool> exitAsked_ = false;
};

} // namespace parlin::fusehost
