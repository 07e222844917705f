#include "watcher/change_batch.h"

#include "base/text.h"

#include <algorithm>
#include <cstring>

namespace parlin::fs {
namespace {

// FILE_NOTIFY_INFORMATION: NextEntryOffset, Action, FileNameLength, then the name.
constexpr size_t kHeaderBytes = 12;

uint32_t readDword(const std::byte *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string fusePathOf(const std::byte *name, size_t bytes) {
  std::wstring wide(bytes / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), name, wide.size() * sizeof(wchar_t));
  std::string path = "/";
  appendFuseText(wide, path);
  return path;
}

} // namespace

uint32_t notifyMask(uint32_t action) {
  switch (action) {
  case 1: // FILE_ACTION_ADDED
  case 5: // FILE_ACTION_RENAMED_NEW_NAME
    return 0x5;
  case 2: // FILE_ACTION_REMOVED
  case 4: // FILE_ACTION_RENAMED_OLD_NAME
    return 0xA;
  case 3: // FILE_ACTION_MODIFIED
    return 0x170;
  default:
    return 0x10C;
  }
}

void walkChangeBatch(std::span<const std::byte> batch, const ChangeSink &sink) {
  size_t offset = 0;
  // Sizes are compared by subtraction so that no sum can wrap around.
  while (batch.size() - offset >= kHeaderBytes) {
    const std::byte *record = batch.data() + offset;
    uint32_t next = readDword(record);
    uint32_t action = readDword(record + 4);
    uint32_t nameBytes = readDword(record + 8);
    if (nameBytes > batch.size() - offset - kHeaderBytes)
      return;
    if (nameBytes != 0)
      sink(fusePathOf(record + kHeaderBytes, nameBytes), notifyMask(action));
    if (next == 0 || next > batch.size() - offset)
      return;
    offset += next;
  }
}

} // namespace parlin::fs
