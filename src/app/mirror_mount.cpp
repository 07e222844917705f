#include "app/mirror_mount.h"

namespace parlin {

MirrorMount::MirrorMount(const std::string &root, bool readOnly)
    : mirror_(fs::NewParlin(root)),
      readOnly_(readOnly ? std::make_unique<fusehost::ReadOnlyFileSystem>(*mirror_) : nullptr),
      host_(readOnly_ ? static_cast<fusehost::FuseFileSystem &>(*readOnly_) : *mirror_),
      watcher_(root, host_.changeSink()) {
  host_.SetChangeFeed(&watcher_);
  host_.SetCapReaddirPlus(true);
  host_.SetCapReadOnly(readOnly);
}

} // namespace parlin
