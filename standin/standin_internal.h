// What the stand-in layer's files share: the state of the one mount it serves, the records it
// hands to operations, and the parts each file offers the others. The protocol is described in
// protocol/PROTOCOL.md.
#pragma once

#include "common/layer_errno.h"
#include "layer_abi.h"
#include "locks.h"
#include "protocol/codec.h"
#include "protocol/frames.h"
#include "protocol/win_channel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace parlin::standin::internal {

namespace abi = parlin::standin::abi;

constexpr size_t kCanary = 64;
constexpr unsigned char kCanaryByte = 0xA5;
// The word of fuse_operations after the operations: flags, not a function.
constexpr size_t kFlagSlot = 38;
constexpr size_t kProbeLinkSize = 1024;

struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  uint32_t umask = 0;
};

struct State {
  SlimLock sendLock;
  HANDLE out = nullptr; // guarded by sendLock
  HANDLE in = nullptr;  // read by one thread at a time
  abi::fuse_operations ops{};
  std::atomic<bool> active{false};
  std::atomic<void *> privateData{nullptr};
  std::atomic<bool> statEx{false};
  // The layer's volume object: it exists only between a successful start-up and the
  // teardown, and fsp_fuse_notify is valid only then.
  SlimLock volumeLock;
  enum class Volume { kNone, kLive, kDeleted } volume = Volume::kNone; // guarded by volumeLock
  std::atomic<bool> caseInsensitive{false};
  std::atomic<bool> deleteAccess{false};
  std::atomic<bool> exitRequested{false};
  std::atomic<int> notifyRc{0};
  SlimLock identityLock;
  Identity identity;
};
extern State g;

// lifecycle.cpp: the identity the controller set, and the fuse_context of a thread the
// stand-in started.
Identity CurrentIdentity();
void AdoptContext(const Identity &id, void *privateData);
// What a user's Ctrl-C does, on the controller's word.
void Interrupt();

// channel.cpp
// Sends one frame; false when it is over the limit or the channel is gone.
bool Emit(std::string_view header, std::optional<std::string_view> tail = std::nullopt);
void EmitError(std::string_view what);
std::optional<protocol::FrameParts> NextFrame(std::string &body);
bool IsId(std::string_view f);
protocol::UniqueFile OpenEnd(const std::wstring &path, DWORD access);

// A buffer handed to an operation, followed by canary bytes that reveal writes past its end.
// Its storage is the calling thread's own and reused, so steady traffic allocates nothing.
class Guarded {
public:
  Guarded(size_t size, unsigned char fill, std::vector<unsigned char> &storage)
      : bytes_(storage), size_(size) {
    bytes_.resize(size + kCanary);
    std::fill_n(bytes_.begin(), size, fill);
    std::fill(bytes_.begin() + static_cast<ptrdiff_t>(size), bytes_.end(), kCanaryByte);
  }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;
  char *data() { return reinterpret_cast<char *>(bytes_.data()); }
  size_t size() const { return size_; }
  std::string_view view(size_t n) const {
    return {reinterpret_cast<const char *>(bytes_.data()), std::min(n, size_)};
  }
  // " overrun" when the operation wrote past the end.
  std::string Mark() const {
    bool intact = std::all_of(bytes_.begin() + static_cast<ptrdiff_t>(size_), bytes_.end(),
                              [](unsigned char b) { return b == kCanaryByte; });
    return intact ? "" : " overrun";
  }

private:
  std::vector<unsigned char> &bytes_;
  size_t size_;
};

// Each thread's buffers (records.cpp): one for data outputs, one for records.
extern thread_local std::vector<unsigned char> dataStorage;
extern thread_local std::vector<unsigned char> recordStorage;

inline size_t StatSize(bool ex) { return ex ? sizeof(abi::fuse_stat_ex) : sizeof(abi::fuse_stat); }
std::string StatToken(const void *raw, bool ex);

// A reply: its header, and the raw bytes its field "*" stands for.
struct Out {
  Out(std::string h) : head(std::move(h)) {}
  Out(const char *h) : head(h) {}
  Out(std::string h, std::string_view t) : head(std::move(h)), tail(t) {}
  std::string head;
  std::optional<std::string_view> tail;
};

// Data outputs travel raw, as the tail.
Out DataReply(int rc, const Guarded &buf);
// channel.cpp: a reply too large for a frame goes out as `<id> overflow`.
void SendReply(const std::string &id, const Out &out);

inline const std::string kBad = "bad";

// Appends piece by piece: GCC 12 misreads `" " + std::string` once the string's source is
// inlined (-Wrestrict).
inline void AppendField(std::string &out, std::string_view field) {
  out += ' ';
  out += field;
}

inline std::string Rc(int rc) { return std::to_string(rc); }
inline int I(uint64_t v) { return static_cast<int>(v); }
inline uint32_t U(uint64_t v) { return static_cast<uint32_t>(v); }
inline int64_t S(uint64_t v) { return static_cast<int64_t>(v); }

// The argument fields of one request (request.cpp): positional ones in order, then key=value
// options. A text field "*" is the frame's tail, which must then be used.
class Request {
public:
  Request(std::vector<std::string_view> fields, std::optional<std::string_view> tail)
      : fields_(std::move(fields)), tail_(tail) {}

  // A text field; `null` gives a null pointer. Decoded text and the tail are followed by a NUL.
  struct Text {
    const char *p = nullptr;
    size_t n = 0;
    const char *c_str() const { return p; }
    size_t size() const { return n; }
    explicit operator bool() const { return p != nullptr; }
    std::string str() const { return p ? std::string(p, n) : std::string(); }
  };

  Text NextText();
  uint64_t NextNumber();
  uint64_t NextSize();
  protocol::Time NextTime();
  bool NextIsNull();
  // An optional key=value field after the positional ones.
  uint64_t Option(std::string_view key, uint64_t fallback);
  std::optional<uint64_t> OptionalNumber(std::string_view key);
  std::optional<protocol::Time> OptionalTime(std::string_view key);
  abi::fuse_file_info FileInfo(uint64_t fh);
  bool Ok() const;

private:
  std::optional<std::string_view> RawOption(std::string_view key);
  std::string_view Take();
  uint64_t Number(std::string_view f);

  std::vector<std::string_view> fields_;
  std::optional<std::string_view> tail_;
  bool tailUsed_ = false;
  std::deque<std::string> store_;
  std::set<size_t> used_;
  size_t next_ = 0;
  bool bad_ = false;
};

using Handler = Out (*)(Request &);

// raw_ops.cpp: runs one request; the reply carries the request's id.
Out HandleRequest(const std::vector<std::string_view> &fields,
                  std::optional<std::string_view> tail);
// The word in a slot of the operations the program handed over, and which are set.
uint64_t SlotWord(size_t slot);
uint64_t SlotMask();

// windows_requests.cpp: the handler of a Windows-level request, or null for another name.
Handler WindowsRequest(std::string_view name);

// server.cpp
// Commands accepted in every state. False when the header is none of them.
bool CommonCommand(const std::vector<std::string_view> &f);

// Serving, once mounted. One thread at a time reads the channel and serves the request it read
// itself, still holding the reading, so that a request waits for no other thread: waking one
// costs tens of microseconds per request on a busy machine. Any number of requests can still
// be in the file system at once: the thread that called fsp_fuse_main_real watches, and when a
// request has run for a tick, it hands the reading to an idle thread (or a new one). Threads
// are kept for later requests: under Wine, starting one costs milliseconds.
class Server {
public:
  void Start();
  // Until the controller ends the serving (unmount, return, the end of the channel) or the
  // program asks to stop; meanwhile hands the reading on from a request that takes long.
  void WaitForEnd();
  void End();
  void WaitForRequests();
  // Waits for the reading to end (return, or the end of the channel), then for every thread
  // to leave: the DLL may be unloaded once fsp_fuse_main_real returns.
  void Join();
  void Reset();

private:
  static constexpr DWORD kTickMs = 1;
  static constexpr uint64_t kBusyTicks = 100;

  // A request served by the thread that holds the reading.
  struct Current {
    uint64_t seq = 0;
    bool rescued = false; // the reading was handed on meanwhile
  };

  static uint64_t Now() { return ::GetTickCount64(); }
  void Spawn();
  void Rescue();
  void Work();
  bool Lead(std::string &body);
  bool Serve(const std::vector<std::string_view> &f, std::optional<std::string_view> tail);
  void Finish();

  SlimLock lock_;
  Signal changed_;  // main thread: ended_, inFlight_, over_, a request to watch
  Signal roleFree_; // idle threads: leading_, over_
  bool serving_ = true;
  bool ended_ = false;
  bool over_ = false;
  bool leading_ = false;
  bool watching_ = false; // the main thread ticks
  size_t idle_ = 0;
  int inFlight_ = 0;
  Current *current_ = nullptr;
  uint64_t seq_ = 0;
  uint64_t active_ = 0; // when the last request came, in ms
  std::vector<std::thread> threads_;
};
extern Server server;

} // namespace parlin::standin::internal
