// The kernel's numbers for the mount's folders. A name removed directly in SRC is dropped from
// the kernel's cache (and with it libfuse's node for it) only when the kernel is told so by its
// folder's number, which libfuse's path interface never shows. So the bridge reads the header
// of each request as libfuse takes it in, and the lookup of "/a/b" that libfuse then serves,
// on the same thread, gives the number of "/a".
#pragma once

#include "fuse_api.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace parlin::bridge {

class KernelFolders {
public:
  // Enough for the folders a workload looks in; past it, all are forgotten, and a name
  // removed in a folder not noted again stays in the kernel's cache until the kernel drops it.
  static constexpr size_t kDefaultCapacity = 10'000;
  explicit KernelFolders(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Has the session read its requests through the bridge, which notes each one's header for
  // the thread that serves it; false when libfuse refuses.
  static bool WatchRequests(fuse_session *se);

  // While a request for `path` is served: a lookup of `path`'s name tells its folder's number.
  void NoteLookup(std::string_view path);
  std::optional<uint64_t> Of(std::string_view folder) const;
  void Forget(std::string_view folder);

private:
  size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, uint64_t> byPath_;
};

} // namespace parlin::bridge
