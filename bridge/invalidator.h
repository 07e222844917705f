// Turns the file system's change notifications into invalidations of the kernel's cache.
#pragma once

#include "fuse_api.h"
#include "kernel_folders.h"
#include "spellings.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <cstdint>

namespace parlin::bridge {

// Whether a change notice's mask (the layer's bits) tells of a name removed: the layer reads
// the first of its four name bits (folder added, folder removed, file added, file removed).
constexpr bool RemovesName(uint64_t mask) {
  uint64_t names = mask & 0xF;
  uint64_t first = names & (~names + 1);
  return first == 0x2 || first == 0x8;
}

// The kernel may wait, inside an invalidation, for a request that is still being served;
// so invalidations run on a thread of their own: Post never waits for the kernel, and a
// refresh waits for it a bounded time.
class Invalidator {
public:
  Invalidator(fuse *f, Spellings &spellings);
  Invalidator(const Invalidator &) = delete;
  Invalidator &operator=(const Invalidator &) = delete;
  ~Invalidator();

  // Queues every spelling of `path` and its parent folder, whose times and listing change
  // with it; a name that has `gone` is then forgotten, by the bridge and by the kernel.
  void Post(const std::string &path, bool gone = false);
  // How many notices have come: what was learnt while it stood still holds as far as SRC says.
  uint64_t Posted() const { return posted_.load(std::memory_order_acquire); }

  // Serving a request for `path`: see KernelFolders.
  void NoteLookup(std::string_view path) { folders_.NoteLookup(path); }

  // After a change made through the mount by the name `path`, which the kernel refreshes
  // itself: refreshes the other spellings before the change is reported done, so that no
  // later write through one of them lands on the old size. Waits no longer than `patience`,
  // as the kernel may be waiting for a request that this one holds up.
  void RefreshOtherSpellings(const std::string &path, std::chrono::milliseconds patience);

  // Before a file with other hard links is opened by `path`: what the kernel holds of it by
  // any name may predate a change made by another, so all of it goes. Waits as above.
  void RefreshFile(const std::string &path, std::chrono::milliseconds patience);

  // Ends the thread; false when an invalidation still hangs after `patience`. The thread is
  // then left running, and this object and `fuse` must outlive it: the caller leaks both,
  // as the process is about to end.
  bool Stop(std::chrono::milliseconds patience);

private:
  void Run();
  void Enqueue(std::string path);
  void Drop(const std::string &path);
  void EnqueueWithParent(const std::string &path);
  void AwaitIdle(std::unique_lock<std::mutex> &lock, std::chrono::milliseconds patience);

  fuse *fuse_;
  Spellings &spellings_;
  std::atomic<uint64_t> posted_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::set<std::string> queued_;
  // Names gone from SRC, or that the bridge no longer keeps, to be dropped from the kernel's
  // cache (after any refresh).
  std::deque<std::string> gone_;
  KernelFolders folders_;
  bool busy_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

} // namespace parlin::bridge
