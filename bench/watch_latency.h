// Latency from a change in the source tree to its report: at the layer's notify, through the
// mirror's watcher, and at a plain ReadDirectoryChangesW loop of the benchmark's own, the
// direct equivalent. Both see the very same changes.
#pragma once

#include "base/unique_handle.h"
#include "measure.h"
#include "work_tree.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace parlin::bench {

class WatchProbe {
public:
  explicit WatchProbe(const WorkTree &tree);
  ~WatchProbe();
  WatchProbe(const WatchProbe &) = delete;
  WatchProbe &operator=(const WatchProbe &) = delete;

  // From the layer's notify, on the mirror's watcher thread.
  void layerNotified(const char *path, uint32_t mask);

  Row measure(const Settings &s);

private:
  struct Arrival {
    base::UniqueHandle event;
    std::atomic<int64_t> at{0};
    void mark();
  };

  void directLoop();
  void walk(DWORD bytes);
  // Creates the file of `serial` and waits for both reports; removes it again.
  bool change(long serial, Block &layer, Block &direct);

  const WorkTree &tree_;
  std::wstring path_; // the changed file's path, reused so that a change allocates nothing
  size_t prefixLength_;
  std::atomic<long> expected_{-1};
  std::atomic<bool> stop_{false};
  Arrival layer_, direct_;
  base::UniqueHandle dir_;
  DWORD buffer_[4096];
  std::thread thread_;
};

} // namespace parlin::bench
