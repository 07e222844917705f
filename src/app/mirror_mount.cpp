/*
 * Builds the mount bottom-up: the host serves the mirror directly, or through the guard when
 * read-only.
 */
#include "app/mirror_mount.h"

#include <utility>

namespace parlin {

MirrorMount::MirrorMount(const std::string &root, bool readOnly, watcher::WatchEndSink onWatchEnd)
    : mirror_(mirror::NewMirror(root)),
      readOnly_(readOnly ? std::make_unique<fusehost::ReadOnlyFileSystem>(*mirror_) : nullptr),
      host_(readOnly_ ? static_cast<fusehost::FuseFileSystem &>(*readOnly_) : *mirror_),
      watcher_(root, host_.changeSink(), std::move(onWatchEnd)) {
  // The watcher's constructor needs the host's sink, so the host gets its feed afterwards.
  host_.SetChangeFeed(&watcher_);
  host_.SetCapReadOnly(readOnly);
}

} // namespace parlin
