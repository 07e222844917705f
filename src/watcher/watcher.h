// Watches the source tree and hands every change to a sink.
#pragma once

#include "base/last_error.h"
#include "base/unique_handle.h"
#include "watcher/change_batch.h"

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace parlin::watcher {

// READ_DIRECTORY_NOTIFY_INFORMATION_CLASS, which older SDKs lack.
enum class NotifyInformationClass : int { kPlain = 1, kExtended = 2 };

// ReadDirectoryChangesExW, which reports each entry's attributes with its change.
using ReadChangesExFn = BOOL(WINAPI *)(HANDLE, void *, DWORD, BOOL, DWORD, DWORD *, OVERLAPPED *,
                                       LPOVERLAPPED_COMPLETION_ROUTINE, NotifyInformationClass);
// ReadDirectoryChangesW.
using ReadChangesFn = BOOL(WINAPI *)(HANDLE, void *, DWORD, BOOL, DWORD, DWORD *, OVERLAPPED *,
                                     LPOVERLAPPED_COMPLETION_ROUTINE);

// The system's ReadDirectoryChangesExW, or null where Windows lacks it (before Windows 10
// 1709, and under Wine): looked up at run time so that the program starts everywhere.
ReadChangesExFn systemReadChangesEx();

// How long changes are left to gather after a batch before the next change call: 2 ms under
// Wine, where a call costs six round trips to its server (as much as the change that ended
// it), so that a burst comes in a few batches, not one a change; none on Windows.
DWORD systemGatherMs();

// Why watching ended other than by the stop.
enum class WatchEnd {
  kLost,        // the tree is not at its path, or the change call failed: the error says why
  kReplaced,    // another folder stands at the path now (no error)
  kUnsupported, // the tree's file system has no change notices: the error is its answer
};

// Told once for each stretch of time the tree is not watched, on the watching thread.
using WatchEndSink = std::function<void(WatchEnd end, base::WinError error)>;

struct WatchOptions {
  // Extended records are read through `readEx` while it serves them; without it, or once it
  // says it cannot, plain ones through `read`.
  ReadChangesExFn readEx = systemReadChangesEx();
  ReadChangesFn read = &::ReadDirectoryChangesW;
  WatchEndSink onEnd;
  // How often the path is looked at: while watching, whether it still holds the watched
  // folder (a handle follows its folder when it is renamed away); while the tree cannot be
  // watched, whether it can be again.
  DWORD pollMs = 1000;
  // After each batch, the watcher waits this long before asking for the next; the changes
  // made meanwhile are held for the handle and come in that one. A change waits at most
  // this much longer to be told.
  DWORD gatherMs = systemGatherMs();
};

// Hands every change record of the tree at `root` to `sink` until `stop` (an event) is set.
// Watching follows the path, not the folder: when the tree goes (removed, renamed away, its
// share dropped) or the change call fails, `onEnd` is told, and once a folder can be watched
// at the path again, the root is announced lost and its changes come again. A folder whose
// file system cannot report changes is not asked again. Returns at once only for a root that
// no path can name.
void watchTree(std::string_view root, const ChangeSink &sink, HANDLE stop,
               const WatchOptions &options = {});

// Owns the watching thread: started once, stopped and waited for by whoever runs it.
class Watcher final : public ChangeFeed {
public:
  Watcher(std::string root, ChangeSink sink, WatchEndSink onEnd = {})
      : root_(std::move(root)), sink_(std::move(sink)), onEnd_(std::move(onEnd)) {}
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
  WatchEndSink onEnd_;
  std::mutex stopMutex_;
  bool started_ = false;
  bool stopped_ = false;
  base::UniqueHandle stopEvent_;
  base::UniqueHandle thread_;
};

} // namespace parlin::watcher
