// Watches the source tree and hands every change to a sink.
#pragma once

#include "base/unique_handle.h"
#include "watcher/change_batch.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace parlin::fs {

// Hands every change record of the tree under `root` to `sink`, blocking for as long as the
// tree can be watched. Returns, silently, when `root` cannot be opened, watching fails, or
// `stop` is set and the pending call is cancelled.
void watchTree(std::string_view root, const ChangeSink &sink,
               const std::atomic<bool> *stop = nullptr);

// Owns the watching thread: started once, stopped and waited for by its owner.
class Watcher {
public:
  Watcher(std::string root, ChangeSink sink) : root_(std::move(root)), sink_(std::move(sink)) {}
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;
  ~Watcher() { stop(); }

  // Starts watching on a thread of its own; later calls do nothing.
  void start();
  // Ends the watching and waits for the thread. Safe from any thread but the watcher's,
  // and more than once. The sink is not called once stop() has returned.
  void stop();

private:
  static unsigned long __stdcall run(void *self);

  std::string root_;
  ChangeSink sink_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> started_ = false;
  std::mutex stopMutex_;
  UniqueHandle thread_;
};

} // namespace parlin::fs
