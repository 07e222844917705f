#include "watcher/watcher.h"

#include "base/last_error.h"
#include "base/text.h"
#include "base/unique_handle.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace parlin::watcher {
namespace {

constexpr DWORD kBufferBytes = 16384;
constexpr DWORD kSettleMs = 100;
// Names, attributes, size, last write, creation and security; never last access, so that
// reading a file is not announced.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;

// What a file system without extended records, or a stub, answers the extended call; and what
// one without change notices answers the plain one.
bool notSupported(base::WinError err) {
  const unsigned long code = err.code();
  return code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_PARAMETER || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// Which folder a handle is open on: a folder keeps it when renamed, one made anew at the same
// path gets another.
struct FolderId {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FolderId &) const = default;
};

// The folder at `path`, opened to be watched or only to learn which it is; null, with the
// reason in `err`, when there is none.
base::UniqueHandle openFolder(const std::wstring &path, bool toWatch, FolderId &id,
                              base::WinError &err) {
  base::UniqueHandle h(::CreateFileW(
      path.c_str(), toWatch ? FILE_LIST_DIRECTORY : FILE_READ_ATTRIBUTES, base::kShareAll, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (toWatch ? FILE_FLAG_OVERLAPPED : 0), nullptr));
  if (!h) {
    err = base::lastError(ERROR_FILE_NOT_FOUND);
    return {};
  }
  // A file system that cannot say which folder it is is still watched: only its absence is
  // noticed then.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    id = {};
    return h;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    err = base::WinError(ERROR_DIRECTORY);
    return {};
  }
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return h;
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

// One change call in flight. Its completion routine runs on the watching thread, inside one of
// its alertable waits; the call's OVERLAPPED comes first, so the routine finds the rest.
struct PendingCall {
  OVERLAPPED overlapped{};
  bool done = false;
  base::WinError error;
  DWORD bytes = 0;

  static void CALLBACK completed(DWORD error, DWORD bytes, OVERLAPPED *overlapped) {
    auto *call = reinterpret_cast<PendingCall *>(overlapped);
    call->error = base::WinError(error);
    call->bytes = bytes;
    call->done = true;
  }
};

class TreeWatch {
public:
  TreeWatch(std::wstring root, const ChangeSink &sink, HANDLE stop, const WatchOptions &options)
      : root_(std::move(root)), sink_(sink), stop_(stop), options_(options),
        form_(options.readEx ? RecordForm::kExtended : RecordForm::kPlain),
        // 64-bit elements align the buffer for either record form (the extended one holds
        // 64-bit fields).
        buffer_(kBufferBytes / sizeof(uint64_t)) {}

  void run();

private:
  enum class Ended { kNot, kStopped, kLost, kReplaced, kUnsupported };
  struct Outcome {
    Ended ended = Ended::kNot;
    base::WinError error;
  };

  Outcome watchFolder(HANDLE dir, const FolderId &id);
  Outcome await(HANDLE dir, const FolderId &id, PendingCall &call);
  Outcome checkFolder(const FolderId &id);
  BOOL startCall(HANDLE dir, PendingCall &call);
  void live();
  void tell(WatchEnd end, base::WinError error);
  // Waits one poll period: false when the stop has come.
  bool pause() const { return ::WaitForSingleObject(stop_, options_.pollMs) == WAIT_TIMEOUT; }
  // Lets the changes after a batch gather: false when the stop has come.
  bool gather() const {
    return options_.gatherMs == 0 ||
           ::WaitForSingleObject(stop_, options_.gatherMs) == WAIT_TIMEOUT;
  }

  std::wstring root_;
  const ChangeSink &sink_;
  HANDLE stop_;
  const WatchOptions &options_;
  RecordForm form_;
  std::vector<uint64_t> buffer_;
  // Once watching starts again after a stretch without it, the root is announced lost.
  bool announce_ = false;
  // What the current stretch without watching has been told as.
  std::optional<WatchEnd> told_;
};

void TreeWatch::run() {
  // A folder whose file system answered that it has no change notices is not asked again.
  std::optional<FolderId> unwatchable;
  for (;;) {
    FolderId id;
    base::WinError err;
    Outcome outcome;
    if (base::UniqueHandle dir = openFolder(root_, true, id, err); !dir)
      outcome = {Ended::kLost, err};
    else if (unwatchable != id)
      outcome = watchFolder(dir.get(), id);
    switch (outcome.ended) {
    case Ended::kStopped:
      return;
    case Ended::kNot:
      break;
    case Ended::kLost:
      tell(WatchEnd::kLost, outcome.error);
      break;
    case Ended::kUnsupported:
      unwatchable = id;
      tell(WatchEnd::kUnsupported, outcome.error);
      break;
    case Ended::kReplaced:
      tell(WatchEnd::kReplaced, {});
      announce_ = true;
      continue; // the new folder is there to be watched now
    }
    if (outcome.ended != Ended::kNot)
      announce_ = true;
    if (!pause())
      return;
  }
}

// One line for each stretch without watching, whatever ends it and however often it is
// retried; but a file system without change notices is always told.
void TreeWatch::tell(WatchEnd end, base::WinError error) {
  if (told_ && (*told_ == end || end != WatchEnd::kUnsupported))
    return;
  told_ = end;
  if (options_.onEnd)
    options_.onEnd(end, error);
}

BOOL TreeWatch::startCall(HANDLE dir, PendingCall &call) {
  return form_ == RecordForm::kExtended
             ? options_.readEx(dir, buffer_.data(), kBufferBytes, TRUE, kFilter, nullptr,
                               &call.overlapped, &PendingCall::completed,
                               NotifyInformationClass::kExtended)
             : options_.read(dir, buffer_.data(), kBufferBytes, TRUE, kFilter, nullptr,
                             &call.overlapped, &PendingCall::completed);
}

TreeWatch::Outcome TreeWatch::watchFolder(HANDLE dir, const FolderId &id) {
  KindByAttributes kinds(root_);
  KindLookup lookup = std::ref(kinds);
  for (;;) {
    PendingCall call;
    if (!startCall(dir, call))
      call.error = base::lastError();
    else if (Outcome end = await(dir, id, call); end.ended != Ended::kNot)
      return end;
    base::WinError err = call.error;
    if (!err) {
      live();
      walkChangeBatch(
          {reinterpret_cast<const std::byte *>(buffer_.data()), std::min(call.bytes, kBufferBytes)},
          form_, lookup, sink_);
      if (!gather())
        return {Ended::kStopped, {}};
      continue;
    }
    if (form_ == RecordForm::kExtended && notSupported(err)) {
      form_ = RecordForm::kPlain;
      continue;
    }
    // An overflow may also come back as this failure (Wine always reports it so); like the
    // zero-byte success it only means some changes were dropped, not that watching is over.
    if (err.code() == ERROR_NOTIFY_ENUM_DIR) {
      announceOverflow(sink_);
      continue;
    }
    return {notSupported(err) ? Ended::kUnsupported : Ended::kLost, err};
  }
}

// Waits for the call to end. A removed folder may never end it (Wine's does not), and a
// renamed one goes on reporting from elsewhere: so between waits the path must still hold the
// watched folder. When it does not, or on the stop, the call is cancelled and waited for.
TreeWatch::Outcome TreeWatch::await(HANDLE dir, const FolderId &id, PendingCall &call) {
  Outcome end;
  while (!call.done && end.ended == Ended::kNot) {
    // With the root still to announce, a call that has stayed pending briefly is live enough.
    DWORD waitMs = announce_ ? std::min(options_.pollMs, kSettleMs) : options_.pollMs;
    DWORD waited = ::WaitForSingleObjectEx(stop_, waitMs, TRUE);
    if (call.done)
      break;
    if (waited == WAIT_TIMEOUT)
      end = checkFolder(id);
    else if (waited != WAIT_IO_COMPLETION)
      end = {Ended::kStopped, {}};
  }
  if (end.ended != Ended::kNot) {
    ::CancelIoEx(dir, nullptr);
    while (!call.done)
      ::SleepEx(INFINITE, TRUE);
  }
  return end;
}

TreeWatch::Outcome TreeWatch::checkFolder(const FolderId &id) {
  FolderId now;
  base::WinError err;
  if (!openFolder(root_, false, now, err))
    return {Ended::kLost, err};
  if (now != id)
    return {Ended::kReplaced, {}};
  live();
  return {};
}

// The call has been pending a while, or has brought changes: watching works. The root is
// announced only now, when no change made after it can go unreported, and once however often
// a call failed before.
void TreeWatch::live() {
  told_.reset();
  if (announce_) {
    announce_ = false;
    announceOverflow(sink_);
  }
}

} // namespace

ReadChangesExFn systemReadChangesEx() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  return kernel ? reinterpret_cast<ReadChangesExFn>(
                      reinterpret_cast<void *>(::GetProcAddress(kernel, "ReadDirectoryChangesExW")))
                : nullptr;
}

DWORD systemGatherMs() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") ? 2 : 0;
}

void watchTree(std::string_view root, const ChangeSink &sink, HANDLE stop,
               const WatchOptions &options) {
  std::wstring wideRoot;
  base::WinError err =
      root.empty() ? base::WinError(ERROR_INVALID_NAME) : base::toWinPath(root, wideRoot);
  if (err) {
    if (options.onEnd)
      options.onEnd(WatchEnd::kLost, err);
    return;
  }
  TreeWatch(std::move(wideRoot), sink, stop, options).run();
}

void Watcher::start() {
  std::lock_guard lock(stopMutex_);
  if (!sink_ || started_ || stopped_)
    return;
  started_ = true;
  stopEvent_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (stopEvent_)
    thread_.reset(::CreateThread(nullptr, 0, &Watcher::run, this, 0, nullptr));
}

unsigned long __stdcall Watcher::run(void *self) {
  auto *w = static_cast<Watcher *>(self);
  // Nothing may escape the thread: a failure only ends the watching.
  try {
    WatchOptions options;
    options.onEnd = w->onEnd_;
    watchTree(w->root_, w->sink_, w->stopEvent_.get(), options);
  } catch (...) {
  }
  return 0;
}

void Watcher::stop() {
  std::lock_guard lock(stopMutex_);
  stopped_ = true;
  if (!thread_)
    return;
  ::SetEvent(stopEvent_.get());
  ::WaitForSingleObject(thread_.get(), INFINITE);
  thread_.reset();
}

} // namespace parlin::watcher
