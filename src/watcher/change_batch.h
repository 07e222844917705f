// Turns one batch of directory change records into (FUSE path, notify mask) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace parlin::fs {

using ChangeSink = std::function<void(const std::string &path, uint32_t mask)>;

// The two layouts Windows reports changes in: FILE_NOTIFY_INFORMATION, and
// FILE_NOTIFY_EXTENDED_INFORMATION, which also carries the entry's attributes.
enum class RecordForm { kPlain, kExtended };

enum class EntryKind { kUnknown, kFile, kDirectory };

// The kind of the entry a plain record names (relative to the watched directory, with "\"
// between components), or kUnknown when it cannot be learned.
using KindLookup = std::function<EntryKind(std::wstring_view name)>;

// Mode, owner, times, attributes and size: what a modification may have touched.
inline constexpr uint32_t kModifiedMask = 0x1F0;

// The layer's notify mask for a record's action and the kind of entry it names. The layer
// reads only the first of the bits 0x1, 0x2, 0x4, 0x8, so an addition or removal sets exactly
// one of them; an entry of unknown kind is announced as a file.
uint32_t notifyMask(uint32_t action, EntryKind kind);

// Windows dropped changes: the root is announced as modified, so that the layer forgets what
// it holds of the tree.
void announceOverflow(const ChangeSink &sink);

// Calls `sink` once per record with a non-empty name, in record order. `batch` is exactly the
// bytes the call reported: a record that would reach past them ends the walk, and an empty
// batch is an overflow. Plain records do not say what changed: an added or renamed-to entry is
// looked up (once), and a renamed-from entry takes the kind of the renamed-to record after it.
void walkChangeBatch(std::span<const std::byte> batch, RecordForm form, const KindLookup &lookup,
                     const ChangeSink &sink);

} // namespace parlin::fs
