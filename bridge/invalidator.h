// Turns the file system's change notifications into invalidations of the kernel's cache.
#pragma once

#include "fuse_api.h"
#include "spellings.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace parlin::bridge {

// The kernel may wait, inside an invalidation, for a request that is still being served;
// so invalidations run on a thread of their own: Post never waits for the kernel, and a
// refresh waits for it a bounded time.
class Invalidator {
public:
  Invalidator(fuse *f, const Spellings &spellings);
  Invalidator(const Invalidator &) = delete;
  Invalidator &operator=(const Invalidator &) = delete;
  ~Invalidator();

  // Queues every spelling of `path` and its parent folder, whose times and listing change
  // with it.
  void Post(const std::string &path);

  // After a change made through the mount by the name `path`, which the kernel refreshes
  // itself: refreshes the other spellings before the change is reported done, so that no
  // later write through one of them lands on the old size. Waits no longer than `patience`,
  // as the kernel may be waiting for a request that this one holds up.
  void RefreshOtherSpellings(const std::string &path, std::chrono::milliseconds patience);

  // Ends the thread; false when an invalidation still hangs after `patience`. The thread is
  // then left running, and this object and `fuse` must outlive it: the caller leaks both,
  // as the process is about to end.
  bool Stop(std::chrono::milliseconds patience);

private:
  void Run();
  void Enqueue(std::string path);
  void EnqueueWithParent(const std::string &path);

  fuse *fuse_;
  const Spellings &spellings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::set<std::string> queued_;
  bool busy_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

} // namespace parlin::bridge
