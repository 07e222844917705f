#include "fs/watcher.h"

#include "fs/parlin.h"
#include "fs/text.h"
#include "fs/win_handle.h"

#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace parlin::fs {
namespace {

constexpr DWORD kBufferBytes = 16384;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Names, attributes, size, last write, creation and security; never last access, so that
// reading a file is not announced.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;

UniqueHandle openTree(std::string_view root) {
  std::wstring wide;
  if (toWinPath(root, wide) != ERROR_SUCCESS)
    return {};
  return UniqueHandle(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

} // namespace

void watchTree(std::string_view root, const ChangeSink &sink) {
  UniqueHandle dir = openTree(root);
  if (!dir)
    return;
  // DWORD elements keep the buffer DWORD-aligned, as the call requires.
  std::vector<DWORD> buffer(kBufferBytes / sizeof(DWORD));
  for (;;) {
    DWORD bytes = 0;
    if (!::ReadDirectoryChangesW(dir.get(), buffer.data(), kBufferBytes, TRUE, kFilter, &bytes,
                                 nullptr, nullptr)) {
      // An overflow may also come back as this failure (Wine always reports it so); like the
      // zero-byte success it only means some changes were dropped, not that watching is over.
      if (::GetLastError() == ERROR_NOTIFY_ENUM_DIR)
        continue;
      return;
    }
    walkChangeBatch(
        {reinterpret_cast<const std::byte *>(buffer.data()), std::min(bytes, kBufferBytes)}, sink);
  }
}

void Parlin::Init() {
  std::thread([this] { watch(); }).detach();
}

void Parlin::watch() {
  // Nothing may escape the thread: a failure only ends the watching.
  try {
    watchTree(root, [this](const std::string &path, uint32_t mask) { host->Notify(path, mask); });
  } catch (...) {
  }
}

} // namespace parlin::fs
