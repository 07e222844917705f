// Turns the file system's change notifications into invalidations of the kernel's cache.
#pragma once

#include "fuse_api.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace parlin::bridge {

// The kernel may wait, inside an invalidation, for a request that is still being served;
// so invalidations run on a thread of their own, and Post never waits for the kernel.
class Invalidator {
public:
  explicit Invalidator(fuse *f);
  Invalidator(const Invalidator &) = delete;
  Invalidator &operator=(const Invalidator &) = delete;
  ~Invalidator();

  // Queues `path` and its parent folder, whose times and listing change with it.
  void Post(const std::string &path);

  // Ends the thread; false when an invalidation still hangs after `patience`. The thread is
  // then left running, and this object and `fuse` must outlive it: the caller leaks both,
  // as the process is about to end.
  bool Stop(std::chrono::milliseconds patience);

private:
  void Run();
  void Enqueue(std::string path);

  fuse *fuse_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::set<std::string> queued_;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;
};

} // namespace parlin::bridge
