#include "watcher/watcher.h"

#include "base/last_error.h"
#include "base/text.h"
#include "base/unique_handle.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace parlin::watcher {
namespace {

constexpr DWORD kBufferBytes = 16384;
// Names, attributes, size, last write, creation and security; never last access, so that
// reading a file is not announced.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;

base::UniqueHandle openTree(std::string_view root, std::wstring &wide) {
  if (base::toWinPath(root, wide))
    return {};
  return base::UniqueHandle(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, base::kShareAll,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr));
}

// What a file system without extended records, or a stub, answers the extended call.
bool notSupported(base::WinError err) {
  const unsigned long code = err.code();
  return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_PARAMETER || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// Learns an entry's kind by its attributes, reusing one path buffer for every lookup.
class KindByAttributes {
public:
  explicit KindByAttributes(std::wstring root) : root_(std::move(root)) {
    if (root_.empty() || root_.back() != L'\\')
      root_ += L'\\';
    path_.reserve(root_.size() + kBufferBytes / sizeof(wchar_t));
  }
  EntryKind operator()(std::wstring_view name) {
    path_.assign(root_).append(name);
    DWORD attributes = ::GetFileAttributesW(path_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return EntryKind::kUnknown;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::kDirectory : EntryKind::kFile;
  }

private:
  std::wstring root_;
  std::wstring path_;
};

} // namespace

ReadChangesExFn systemReadChangesEx() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<ReadChangesExFn>(
                      reinterpret_cast<void *>(::GetProcAddress(kernel, "ReadDirectoryChangesExW")))
                : nullptr;
}

void watchTree(std::string_view root, const ChangeSink &sink, const std::atomic<bool> *stop,
               ReadChangesExFn readEx) {
  std::wstring wideRoot;
  base::UniqueHandle dir = openTree(root, wideRoot);
  if (!dir)
    return;
  KindByAttributes kinds(std::move(wideRoot));
  KindLookup lookup = std::ref(kinds);
  RecordForm form = readEx ? RecordForm::kExtended : RecordForm::kPlain;
  // 64-bit elements align the buffer for either record form (the extended one holds 64-bit
  // fields).
  std::vector<uint64_t> buffer(kBufferBytes / sizeof(uint64_t));
  for (;;) {
    if (stop && stop->load())
      return;
    DWORD bytes = 0;
    BOOL read = form == RecordForm::kExtended
                    ? readEx(dir.get(), buffer.data(), kBufferBytes, TRUE, kFilter, &bytes, nullptr,
                             nullptr, NotifyInformationClass::kExtended)
                    : ::ReadDirectoryChangesW(dir.get(), buffer.data(), kBufferBytes, TRUE, kFilter,
                                              &bytes, nullptr, nullptr);
    if (!read) {
      base::WinError err = base::lastError();
      if (form == RecordForm::kExtended && notSupported(err)) {
        form = RecordForm::kPlain;
        continue;
      }
      // An overflow may also come back as this failure (Wine always reports it so); like the
      // zero-byte success it only means some changes were dropped, not that watching is over.
      if (err.code() == ERROR_NOTIFY_ENUM_DIR && !(stop && stop->load())) {
        announceOverflow(sink);
        continue;
      }
      return;
    }
    walkChangeBatch(
        {reinterpret_cast<const std::byte *>(buffer.data()), std::min(bytes, kBufferBytes)}, form,
        lookup, sink);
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

} // namespace parlin::watcher
