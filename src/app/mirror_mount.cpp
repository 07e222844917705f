#include "app/mirror_mount.h"

namespace parlin {

MirrorMount::MirrorMount(const std::string &root)
    : mirror_(mirror::NewMirror(root)), host_(*mirror_), watcher_(root, host_.changeSink()) {
  host_.SetChangeFeed(&watcher_);
}

} // namespace parlin
