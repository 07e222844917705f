// Turns one batch of directory change records into SourceChanges.
#pragma once

#include "base/source_change.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace parlin::watcher {

// The two layouts Windows reports changes in: FILE_NOTIFY_INFORMATION, and
// FILE_NOTIFY_EXTENDED_INFORMATION, which also carries the entry's attributes.
enum class RecordForm { kPlain, kExtended };

// The kind of the entry a plain record names (relative to the watched directory, with "\"
// between components), or kUnknown when it cannot be learned.
using KindLookup = std::function<EntryKind(std::wstring_view name)>;

// What a record's action means.
ChangeAction changeAction(uint32_t action);

// Windows dropped changes: the root is reported lost, so that whoever holds any of the tree
// forgets it.
void announceOverflow(const ChangeSink &sink);

// Calls `sink` once per record with a non-empty name, in record order. `batch` is exactly the
// bytes the call reported: a record that would reach past them ends the walk, and an empty
// batch is an overflow. Plain records do not say what changed: an added or renamed-to entry is
// looked up (once), and a renamed-from entry takes the kind of the renamed-to record after it.
// A name with an empty, "." or ".." segment names nothing below the root: the root is reported
// lost in its place.
void walkChangeBatch(std::span<const std::byte> batch, RecordForm form, const KindLookup &lookup,
                     const ChangeSink &sink);

} // namespace parlin::watcher
