#include "watcher/watcher.h"

#include "base/text.h"
#include "base/unique_handle.h"

#include <windows.h>

#include <algorithm>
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

void watchTree(std::string_view root, const ChangeSink &sink, const std::atomic<bool> *stop) {
  UniqueHandle dir = openTree(root);
  if (!dir)
    return;
  // DWORD elements keep the buffer DWORD-aligned, as the call requires.
  std::vector<DWORD> buffer(kBufferBytes / sizeof(DWORD));
  for (;;) {
    if (stop && stop->load())
      return;
    DWORD bytes = 0;
    if (!::ReadDirectoryChangesW(dir.get(), buffer.data(), kBufferBytes, TRUE, kFilter, &bytes,
                                 nullptr, nullptr)) {
      // An overflow may also come back as this failure (Wine always reports it so); like the
      // zero-byte success it only means some changes were dropped, not that watching is over.
      if (::GetLastError() == ERROR_NOTIFY_ENUM_DIR && !(stop && stop->load()))
        continue;
      return;
    }
    walkChangeBatch(
        {reinterpret_cast<const std::byte *>(buffer.data()), std::min(bytes, kBufferBytes)}, sink);
  }
}

void Watcher::start() {
  if (!sink_ || started_.exchange(true))
    return;
  thread_.reset(::CreateThread(nullptr, 0, &Watcher::run, this, 0, nullptr));
}

unsigned long __stdcall Watcher::run(void *self) {
  auto *w = static_cast<Watcher *>(self);
  // Nothing may escape the thread: a failure only ends the watching.
  try {
    watchTree(w->root_, w->sink_, &w->stopping_);
  } catch (...) {
  }
  return 0;
}

void Watcher::stop() {
  std::lock_guard lock(stopMutex_);
  stopping_ = true;
  if (!thread_)
    return;
  // The thread may be between two calls when the first cancel comes: cancel until it ends.
  while (::WaitForSingleObject(thread_.get(), 20) == WAIT_TIMEOUT)
    ::CancelSynchronousIo(thread_.get());
  thread_.reset();
}

} // namespace parlin::fs
