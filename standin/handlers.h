// The handlers' entry points: one request in, its reply out (raw_ops.cpp: one FUSE call per
// request; windows_requests.cpp: the call sequences of a Windows-level request).
#pragma once

#include "channel.h"

#include "common/layer_errno.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace parlin::standin::internal {

// The word of fuse_operations after the operations: flags, not a function.
constexpr size_t kFlagSlot = 38;
// The buffer the layer hands getpath and readlink.
constexpr size_t kProbeLinkSize = 1024;

using Handler = Out (*)(Request &);

// Runs one request; the reply carries the request's id.
Out HandleRequest(const std::vector<std::string_view> &fields,
                  std::optional<std::string_view> tail);
// The word in a slot of the operations the program handed over, and which are set.
uint64_t SlotWord(size_t slot);
uint64_t SlotMask();

// The handler of a Windows-level request, or null for another name.
Handler WindowsRequest(std::string_view name);

} // namespace parlin::standin::internal
