// Any bytes as one batch of change records, plain or extended: the walk reads nothing outside
// the batch (AddressSanitizer), ends, and reports only paths below the root.
#include "oracle.h"
#include "watcher/change_batch.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace parlin;
using fuzz::check;

void checkChange(const SourceChange &change, size_t &count, size_t limit) {
  check(++count <= limit, "one change at most per record");
  const std::string &path = change.path;
  if (change.action == ChangeAction::kLost) {
    check(path == "/", "only the root is lost", path);
    return;
  }
  check(path != "/" && fuzz::joinedFusePath(fuzz::resolvedNames(path)) == path,
        "a change names an entry below the root", path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  auto form = data[0] & 1 ? watcher::RecordForm::kExtended : watcher::RecordForm::kPlain;
  // The batch alone in a block of its own, so that a read past it is caught.
  std::vector<std::byte> batch(size - 1);
  if (!batch.empty())
    std::memcpy(batch.data(), data + 1, batch.size());
  // Each record begins at least a byte after the one before: at most one change for each, or
  // the overflow's one.
  const size_t limit = batch.size() + 1;
  size_t count = 0;
  watcher::walkChangeBatch(
      batch, form,
      [&](std::wstring_view name) {
        check(!name.empty(), "only a name is looked up");
        return name.size() % 2 ? EntryKind::kFile : EntryKind::kDirectory;
      },
      [&](const SourceChange &change) { checkChange(change, count, limit); });
  return 0;
}
