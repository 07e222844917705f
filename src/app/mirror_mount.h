// The mirror of one source folder, the host that mounts it and the watcher that reports its
// changes, made and ended in the order they depend on each other.
#pragma once

#include "fusehost/fuse_host.h"
#include "fusehost/read_only_file_system.h"
#include "mirror/mirror.h"
#include "watcher/watcher.h"

#include <memory>
#include <string>

namespace parlin {

class MirrorMount {
public:
  // `root` as Mirror takes it: absolute and cleaned. `readOnly` serves the mirror behind a
  // guard that refuses every change and asks the layer for a read-only volume. `onWatchEnd`
  // hears when changes made directly in it stop being reported.
  explicit MirrorMount(const std::string &root, bool readOnly = false,
                       watcher::WatchEndSink onWatchEnd = {});
  MirrorMount(const MirrorMount &) = delete;
  MirrorMount &operator=(const MirrorMount &) = delete;

  fusehost::FuseHost &host() { return host_; }
  parlin::mirror::Mirror &mirror() { return *mirror_; }

private:
  std::unique_ptr<parlin::mirror::Mirror> mirror_;
  std::unique_ptr<fusehost::ReadOnlyFileSystem> readOnly_;
  // Runs the watcher for the mount's life and lets its changes through only while the layer
  // can take them.
  fusehost::FuseHost host_;
  // Made after the host it reports to, so it ends first.
  watcher::Watcher watcher_;
};

} // namespace parlin
