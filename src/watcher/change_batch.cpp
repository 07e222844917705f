#include "watcher/change_batch.h"

#include "base/text.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace parlin::watcher {
namespace {

constexpr uint32_t kAdded = 1;           // FILE_ACTION_ADDED
constexpr uint32_t kRemoved = 2;         // FILE_ACTION_REMOVED
constexpr uint32_t kModified = 3;        // FILE_ACTION_MODIFIED
constexpr uint32_t kRenamedOld = 4;      // FILE_ACTION_RENAMED_OLD_NAME
constexpr uint32_t kRenamedNew = 5;      // FILE_ACTION_RENAMED_NEW_NAME
constexpr uint32_t kDirectoryBit = 0x10; // FILE_ATTRIBUTE_DIRECTORY

// Where a layout keeps its fields; both begin with NextEntryOffset and Action.
struct Layout {
  size_t attributesAt;
  size_t nameBytesAt;
  size_t nameAt; // also the header's size
};
// FILE_NOTIFY_INFORMATION: NextEntryOffset, Action, FileNameLength, FileName.
constexpr Layout kPlain{0, 8, 12};
// FILE_NOTIFY_EXTENDED_INFORMATION: NextEntryOffset, Action, six 64-bit times and sizes,
// FileAttributes, ReparsePointTag, FileId, ParentFileId, FileNameLength, FileName.
constexpr Layout kExtended{56, 80, 84};

struct Record {
  size_t offset;
  uint32_t next;
  uint32_t action;
  uint32_t attributes;
  const std::byte *name;
  uint32_t nameBytes;
};

// Records are little-endian whatever the machine reading them.
uint32_t readDword(const std::byte *p) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= std::to_integer<uint32_t>(p[i]) << (8 * i);
  return v;
}

// The record at `offset`, or nothing when it would reach past the batch. Sizes are compared
// by subtraction so that no sum can wrap around.
std::optional<Record> recordAt(std::span<const std::byte> batch, size_t offset,
                               const Layout &layout) {
  if (offset > batch.size() || batch.size() - offset < layout.nameAt)
    return std::nullopt;
  const std::byte *p = batch.data() + offset;
  Record r{offset, readDword(p),      readDword(p + 4),
           0,      p + layout.nameAt, readDword(p + layout.nameBytesAt)};
  if (r.nameBytes > batch.size() - offset - layout.nameAt)
    return std::nullopt;
  if (layout.attributesAt != 0)
    r.attributes = readDword(p + layout.attributesAt);
  return r;
}

std::optional<Record> nextRecord(std::span<const std::byte> batch, const Record &r,
                                 const Layout &layout) {
  if (r.next == 0 || r.next > batch.size() - r.offset)
    return std::nullopt;
  return recordAt(batch, r.offset + r.next, layout);
}

// The record's name, up to a NUL if it holds one: UTF-16 units, little-endian, read one by one
// since a name in the batch need not be aligned for wide characters.
void copyName(const Record &r, std::wstring &out) {
  out.resize(r.nameBytes / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<wchar_t>(std::to_integer<uint16_t>(r.name[2 * i]) |
                                  std::to_integer<uint16_t>(r.name[2 * i + 1]) << 8);
  out.resize(std::min(out.size(), out.find(L'\0')));
}

bool adds(uint32_t action) { return action == kAdded || action == kRenamedNew; }

// Whether the FUSE path names an entry below the root: no segment is empty, "." or "..".
// Windows never reports such a name; a record that does cannot say what changed.
bool namesEntryBelowRoot(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    size_t end = std::min(path.find('/', i + 1), path.size());
    std::string_view seg = path.substr(i + 1, end - i - 1);
    if (seg.empty() || seg == "." || seg == "..")
      return false;
    i = end;
  }
  return true;
}

} // namespace

ChangeAction changeAction(uint32_t action) {
  switch (action) {
  case kAdded:
  case kRenamedNew:
    return ChangeAction::kAdded;
  case kRemoved:
  case kRenamedOld:
    return ChangeAction::kRemoved;
  case kModified:
    return ChangeAction::kModified;
  default:
    return ChangeAction::kOther;
  }
}

void announceOverflow(const ChangeSink &sink) {
  const std::string root = "/";
  sink({root, ChangeAction::kLost, EntryKind::kDirectory});
}

void walkChangeBatch(std::span<const std::byte> batch, RecordForm form, const KindLookup &lookup,
                     const ChangeSink &sink) {
  if (batch.empty()) {
    announceOverflow(sink);
    return;
  }
  const Layout &layout = form == RecordForm::kExtended ? kExtended : kPlain;
  // Reused for every record, so that a batch costs no allocation per record.
  std::wstring name;
  std::string path;
  auto lookUp = [&](const Record &r) {
    copyName(r, name);
    return name.empty() ? EntryKind::kUnknown : lookup(name);
  };
  // The kind of a renamed-to entry, learned while announcing the renamed-from record before it.
  std::optional<EntryKind> carried;
  for (auto r = recordAt(batch, 0, layout); r;) {
    auto next = nextRecord(batch, *r, layout);
    std::optional<EntryKind> learned = std::exchange(carried, std::nullopt);
    EntryKind kind = EntryKind::kUnknown;
    if (form == RecordForm::kExtended) {
      kind = (r->attributes & kDirectoryBit) ? EntryKind::kDirectory : EntryKind::kFile;
    } else if (adds(r->action)) {
      kind = learned ? *learned : lookUp(*r);
    } else if (r->action == kRenamedOld && next && next->action == kRenamedNew) {
      kind = lookUp(*next);
      carried = kind;
    }
    copyName(*r, name);
    if (!name.empty()) {
      path.clear();
      path += '/';
      base::appendFuseText(name, path);
      if (namesEntryBelowRoot(path))
        sink({path, changeAction(r->action), kind});
      else
        announceOverflow(sink);
    }
    r = next;
  }
}

} // namespace parlin::watcher
