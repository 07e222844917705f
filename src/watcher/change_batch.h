// Turns one batch of ReadDirectoryChangesW records into (FUSE path, notify mask) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace parlin::fs {

using ChangeSink = std::function<void(const std::string &path, uint32_t mask)>;

// The layer's notify mask for a change record's action. A record does not say whether the
// entry is a file or a directory, so appearing and disappearing entries set both bits.
uint32_t notifyMask(uint32_t action);

// Calls `sink` once per record with a non-empty name, in record order. `batch` is exactly the
// bytes the call reported: a record that would reach past them ends the walk.
void walkChangeBatch(std::span<const std::byte> batch, const ChangeSink &sink);

} // namespace parlin::fs
