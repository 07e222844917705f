#include "app/mirror_mount.h"

#include <utility>

namespace parlin {

MirrorMount::MirrorMount(const std::string &root, fs::WatchEndSink onWatchEnd)
    : mirror_(fs::NewParlin(root)), host_(*mirror_),
      watcher_(root, host_.changeSink(), std::move(onWatchEnd)) {
  host_.SetChangeFeed(&watcher_);
  host_.SetCapReaddirPlus(true);
}

} // namespace parlin
