// Watches the source tree and hands every change to a sink.
#pragma once

#include "base/unique_handle.h"
#include "watcher/change_batch.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace parlin::watcher {

// READ_DIRECTORY_NOTIFY_INFORMATION_CLASS, which older SDKs lack.
enum class NotifyInformationClass : int { kPlain = 1, kExtended = 2 };

// ReadDirectoryChangesExW, which reports each entry's attributes with its change.
using ReadChangesExFn = BOOL(WINAPI *)(HANDLE, void *, DWORD, BOOL, DWORD, DWORD *, OVERLAPPED *,
                                       LPOVERLAPPED_COMPLETION_ROUTINE, NotifyInformationClass);

// The system's ReadDirectoryChangesExW, or null where Windows lacks it (before Windows 10
// 1709, and under Wine): looked up at run time so that the program starts everywhere.
ReadChangesExFn systemReadChangesEx();

// Hands every change record of the tree under `root` to `sink`, blocking for as long as the
// tree can be watched. Returns, silently, when `root` cannot be opened, watching fails, or
// `stop` is set and the pending call is cancelled. Extended records are read through
// `readEx` while it serves them; without it, or once it says it cannot, plain ones.
void watchTree(std::string_view root, const ChangeSink &sink,
               const std::atomic<bool> *stop = nullptr,
               ReadChangesExFn readEx = systemReadChangesEx());

// Owns the watching thread: started once, stopped and waited for by whoever runs it.
class Watcher final : public ChangeFeed {
public:
  Watcher(std::string root, ChangeSink sink) : root_(std::move(root)), sink_(std::move(sink)) {}
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;
  ~Watcher() override { stop(); }

  // Starts watching on a thread of its own; later calls do nothing.
  void start() override;
  // Ends the watching and waits for the thread. Safe from any thread but the watcher's,
  // and more than once. The sink is not called once stop() has returned.
  void stop() override;

private:
  static unsigned long __stdcall run(void *self);

  std::string root_;
  ChangeSink sink_;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> started_ = false;
  std::mutex stopMutex_;
  base::UniqueHandle thread_;
};

} // namespace parlin::watcher
