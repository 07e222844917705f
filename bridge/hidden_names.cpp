// Files unlinked while open: libfuse's hidden names, and what the bridge does about them.
#include "forward.h"

#include "protocol/codec.h"
#include "protocol/mount_path.h"

#include <algorithm>

namespace parlin::bridge {

// libfuse hides a file unlinked while open under a ".fuse_hidden" name, and removes it at the
// last release; but it decides that after the release has returned here, so a release racing
// the unlink can leave the hidden file behind for good. The bridge removes it itself, once
// every handle opened by that name is closed in parlin.
bool Forwarder::IsHiding(const char *to) {
  std::string_view name(to);
  return name.substr(name.find_last_of('/') + 1).starts_with(".fuse_hidden");
}

void Forwarder::Hidden(const std::string &from, const std::string &hidden) {
  {
    std::lock_guard lock(openMutex_);
    auto it = openFiles_.find(from);
    if (it != openFiles_.end()) {
      hiddenAs_[from] = hidden;
      return;
    }
  }
  Simple("unlink " + protocol::Encode(hidden));
}

void Forwarder::Opened(const std::string &path) {
  std::lock_guard lock(openMutex_);
  ++openFiles_[path];
}

void Forwarder::Closed(const std::string &path) {
  std::string hidden;
  {
    std::lock_guard lock(openMutex_);
    auto it = openFiles_.find(path);
    if (it == openFiles_.end() || --it->second > 0)
      return;
    openFiles_.erase(it);
    auto h = hiddenAs_.find(path);
    if (h == hiddenAs_.end())
      return;
    hidden = h->second;
  }
  Simple("unlink " + protocol::Encode(hidden));
  {
    std::lock_guard lock(openMutex_);
    // Unless the name was opened and hidden anew meanwhile.
    if (auto h = hiddenAs_.find(path); h != hiddenAs_.end() && h->second == hidden)
      hiddenAs_.erase(h);
  }
  hiddenGone_.notify_all();
}

bool Forwarder::HidesIn(std::string_view dir) {
  std::lock_guard lock(openMutex_);
  return AnyHiddenIn(dir);
}

bool Forwarder::AnyHiddenIn(std::string_view dir) const {
  return std::any_of(hiddenAs_.begin(), hiddenAs_.end(),
                     [&](const auto &h) { return protocol::ParentOf(h.second) == dir; });
}

// The kernel sends a release after close() has returned, so a folder emptied by unlinking a
// file that was open still holds the file's hidden name for a moment; rmdir right after the
// close (rm -r does it) finds the folder empty on a local disk, and here waits for that name
// to go. Bounded: a file that stays open keeps its folder, as before.
bool Forwarder::AwaitHiddenGone(std::string_view dir, bool hidingBefore) {
  std::unique_lock lock(openMutex_);
  if (!hidingBefore && !AnyHiddenIn(dir))
    return false;
  return hiddenGone_.wait_for(lock, kHiddenPatience, [&] { return !AnyHiddenIn(dir); });
}

} // namespace parlin::bridge
