// The test's end of the stand-in layer's channel (protocol/PROTOCOL.md): makes the two named
// pipes, accepts the layer with its secret, sends commands and requests, and collects replies
// and events. Every wait is bounded.
#pragma once

#include "protocol/codec.h"
#include "protocol/stat_record.h"
#include "test_env.h"
#include "win_handles.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parlin::testing {

// What the real layer offers at init: async read, big writes, don't-mask, readdir-plus,
// read-only, extended stat, delete access, case-insensitive.
inline constexpr uint32_t kDefaultCapable =
    0x1 | 0x20 | 0x40 | 0x200000 | 0x400000 | 0x800000 | 0x1000000 | 0x20000000;

// "k=v,k=v" (a statvfs record) or separate "k=v" fields, as a map.
std::map<std::string, std::string> KeyValues(std::string_view text, char separator = ',');

struct Reply {
  std::string rc; // a number, or one of the words absent, bad, closed, overflow
  // The raw tail comes back percent-encoded in the place of its field "*".
  std::vector<std::string> fields;

  // The result code, when rc is a number.
  std::optional<int> code() const;
  // Output field i decoded as text (readlink, read, getxattr, ...).
  std::string Text(size_t i) const;
  // Output field i as a stat record; nothing when it is none.
  std::optional<protocol::StatRecord> Stat(size_t i) const {
    return i < fields.size() ? protocol::ParseStat(fields[i]) : std::nullopt;
  }
  // Output field i as a statvfs record.
  std::map<std::string, std::string> Record(size_t i) const { return KeyValues(fields.at(i)); }
};

struct Event {
  std::string line;                // the whole line, "! name ..."
  std::vector<std::string> fields; // after "!": the name, then its fields
};

// The `! main` event: the key=value fields, then the argument vector (decoded).
struct MainInfo {
  std::map<std::string, std::string> keys;
  std::vector<std::string> argv;
};

struct Notification {
  std::string path; // decoded; "null" stands for a null pointer
  uint32_t mask = 0;
};

// The result code of a Windows-level request that got no usable reply.
inline constexpr int kNoReply = -1000000;

// What an open or create through a Windows-level request gave: a result code and, on
// success, the layer's handle for the later requests.
struct WinHandleResult {
  int rc = kNoReply;
  uint64_t handle = 0;
  explicit operator bool() const { return rc == 0; }
};

struct WinData {
  int rc = kNoReply;
  std::string data;
};

struct WinInfo {
  int rc = kNoReply;
  protocol::StatRecord stat;
};

// One entry of a listing as Windows sees it: the stat, or the failure of the layer's getattr.
struct WinEntry {
  std::string name;
  protocol::StatRecord stat;
  int rc = 0;
};

struct WinListing {
  int rc = kNoReply;
  std::vector<WinEntry> entries;
};

class StandinController {
public:
  StandinController();
  StandinController(const StandinController &) = delete;
  StandinController &operator=(const StandinController &) = delete;
  ~StandinController();

  // False when the pipes could not be made.
  bool ready() const { return to_ && from_; }
  // The "NAME=VALUE" entries that lead the layer to this controller: the pipes and the secret.
  std::vector<std::wstring> Environment() const;
  // Sets them in this process, for a layer loaded here; Unexport removes them.
  void Export() const;
  static void Unexport();
  // The secret handed to the layer, when a test wants it to present a wrong one.
  void SetPresentedToken(std::string token) { presented_ = std::move(token); }

  // Takes the layer's channel: both pipes, then its first frame with the secret. False when
  // none arrives in time or the secret is wrong; the channel is then closed.
  bool Accept(std::chrono::milliseconds timeout = kWait);
  // Sends one frame; the header is a line of the protocol, the tail raw bytes.
  bool Send(std::string_view header, std::optional<std::string_view> tail = std::nullopt);
  // Sends bytes as they are, framed or not, and then, with `close`, ends the channel.
  bool SendRaw(std::string_view bytes, bool close = false);
  // Sends "<id> <opAndArgs>" with a new id and returns the id, 0 when the send failed.
  uint64_t Request(std::string_view opAndArgs, std::optional<std::string_view> tail = std::nullopt);
  std::optional<Reply> WaitReply(uint64_t id, std::chrono::milliseconds timeout = kWait);
  std::optional<Reply> Call(std::string_view opAndArgs, std::chrono::milliseconds timeout = kWait);
  // A request whose field "*" is `tail`, sent raw.
  std::optional<Reply> CallWithTail(std::string_view opAndArgs, std::string_view tail,
                                    std::chrono::milliseconds timeout = kWait);
  // The first event not yet taken whose line starts with prefix; it is taken.
  std::optional<Event> WaitEvent(std::string_view prefix,
                                 std::chrono::milliseconds timeout = kWait);
  // True once the layer has closed its end of the channel.
  bool WaitClosed(std::chrono::milliseconds timeout = kWait);

  // Every `! notify` and every `! error` received so far (WaitEvent does not take them here).
  std::vector<Notification> notifications() const;
  std::vector<std::string> errors() const;
  // The `! fault` events (what the real layer would have crashed on), without their "! fault ".
  // A controller that goes with faults nobody took fails the running test.
  std::vector<std::string> faults() const;
  std::vector<std::string> TakeFaults();

  // Waits until no notification has come for `quiet`; false when they keep coming until the
  // timeout.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout = kWait);

  // Conveniences over the commands.
  std::optional<MainInfo> WaitMain(std::chrono::milliseconds timeout = kWait);
  // Sends "mount <capable>" and returns the want mask of `! init` once the layer has made its
  // start-up calls and created its volume; nothing when it refused to mount.
  std::optional<uint32_t> Mount(uint32_t capable = kDefaultCapable,
                                std::chrono::milliseconds timeout = kWait);
  // unmount, wait for `! destroy`, return.
  bool Unmount(std::chrono::milliseconds timeout = kWait);
  // Stops the mount the way a user does, with a Ctrl-C that the program's own console
  // handlers see first; waits for `! destroy`. Only for a layer in a program of its own.
  bool Interrupt(std::chrono::milliseconds timeout = kWait);

  // Windows-level requests: the layer turns each into the calls the real layer makes for it
  // (PROTOCOL.md). Paths and data are plain text here; options are "key=value" fields
  // separated by spaces, e.g. "access=1 delete=1".
  WinHandleResult WinOpen(std::string_view path, std::string_view options = {});
  WinHandleResult WinCreate(std::string_view path, std::string_view options = {});
  WinHandleResult WinMkdir(std::string_view path, std::string_view options = {});
  WinHandleResult WinOverwrite(std::string_view path, std::string_view options = {});
  WinData WinRead(uint64_t handle, size_t size, uint64_t offset);
  // The number of bytes written, or a negative result.
  int WinWrite(uint64_t handle, uint64_t offset, std::string_view data);
  int WinAppend(uint64_t handle, std::string_view data);
  int WinFlush(uint64_t handle);
  WinInfo WinGetinfo(uint64_t handle);
  int WinSetsize(uint64_t handle, uint64_t size);
  int WinSetinfo(uint64_t handle, std::string_view options);
  WinListing WinList(uint64_t handle);
  int WinDelete(uint64_t handle);
  int WinRename(uint64_t handle, std::string_view newPath, bool replace = false);
  int WinClose(uint64_t handle);

private:
  int WinCall(const std::string &request);
  WinHandleResult WinOpening(std::string_view op, std::string_view path, std::string_view options);

  void ReadLoop();
  void OnFrame(std::string_view header, std::optional<std::string_view> tail);
  size_t ReadSome(void *p, size_t n, DWORD timeoutMs);

  std::wstring toName_, fromName_;
  std::string token_, presented_;
  UniqueHandle to_;   // the layer reads it
  UniqueHandle from_; // the layer writes it
  UniqueHandle stop_; // set when the controller goes
  std::mutex sendMutex_;
  bool connected_ = false;
  std::atomic<uint64_t> nextId_{1};
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::deque<Event> events_;
  std::vector<Notification> notifications_;
  std::vector<std::string> errors_;
  std::vector<std::string> faults_;
  bool closed_ = false;
};

} // namespace parlin::testing
