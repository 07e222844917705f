// A stand-in for WinFsp's FUSE layer (winfsp-x64.dll): instead of mounting, it hands what it
// receives to a controller over a channel of two pipes and calls the file system's operations
// on the controller's request. The protocol is described in protocol/PROTOCOL.md.
#include "layer_abi.h"
#include "protocol/codec.h"
#include "protocol/frames.h"
#include "protocol/win_channel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#define STANDIN_API extern "C" __declspec(dllexport)

namespace {

namespace abi = parlin::standin::abi;
namespace sc = parlin::standin;

constexpr unsigned kDefaultCapable = abi::kLayerCapable;
constexpr size_t kCanary = 64;
constexpr unsigned char kCanaryByte = 0xA5;
// Keeps a mistyped size from exhausting memory.
constexpr uint64_t kMaxBuffer = sc::kMaxData;
constexpr size_t kSlots = sizeof(abi::fuse_operations) / sizeof(void *);
constexpr size_t kFlagSlot = 38;
constexpr int kEINVAL = 22;
constexpr int kENOSYS = 40;
constexpr int kEACCES = 13;
constexpr int kENOENT = 2;
constexpr int kEEXIST = 17;
constexpr int kEISDIR = 21;
constexpr int kENOTEMPTY = 41;
constexpr size_t kProbeLinkSize = 1024;
// Tails up to this size go out in one write with their frame's head.
constexpr size_t kJoinedTail = 64 * 1024;

// Win32's slim locks: under Wine, std::mutex and std::condition_variable cost tens to hundreds
// of microseconds per hand-off, these a few.
class SlimLock {
public:
  SlimLock() = default;
  SlimLock(const SlimLock &) = delete;
  SlimLock &operator=(const SlimLock &) = delete;
  void lock() { ::AcquireSRWLockExclusive(&lock_); }
  void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
  SRWLOCK *native() { return &lock_; }

private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

class Held {
public:
  explicit Held(SlimLock &lock) : lock_(lock) { lock_.lock(); }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  ~Held() {
    if (locked_)
      lock_.unlock();
  }
  void unlock() {
    lock_.unlock();
    locked_ = false;
  }
  void lock() {
    lock_.lock();
    locked_ = true;
  }
  SlimLock &lock_ref() { return lock_; }

private:
  SlimLock &lock_;
  bool locked_ = true;
};

class Signal {
public:
  Signal() = default;
  Signal(const Signal &) = delete;
  Signal &operator=(const Signal &) = delete;
  template <typename Pred> void Wait(Held &held, Pred ready) {
    while (!ready())
      ::SleepConditionVariableSRW(&cv_, held.lock_ref().native(), INFINITE, 0);
  }
  void WakeOne() { ::WakeConditionVariable(&cv_); }
  void WakeAll() { ::WakeAllConditionVariable(&cv_); }
  CONDITION_VARIABLE *native() { return &cv_; }

private:
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
};

char fuseToken;
abi::fuse *FuseInstance() { return reinterpret_cast<abi::fuse *>(&fuseToken); }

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
State g;

bool WriteAll(HANDLE h, const char *p, size_t n) {
  while (n > 0) {
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD put = 0;
    if (!::WriteFile(h, p, chunk, &put, nullptr) || put == 0)
      return false;
    p += put;
    n -= put;
  }
  return true;
}

// Sends one frame; false when it is over the limit or the channel is gone.
bool Emit(std::string_view header, std::optional<std::string_view> tail = std::nullopt) {
  auto head = sc::FrameHead(header, tail);
  if (!head)
    return false;
  bool joined = tail && tail->size() <= kJoinedTail;
  if (joined)
    head->append(*tail);
  Held held(g.sendLock);
  if (!g.out || !WriteAll(g.out, head->data(), head->size()))
    return false;
  return joined || !tail || WriteAll(g.out, tail->data(), tail->size());
}

void EmitError(std::string_view what) { Emit("! error " + sc::Encode(what)); }

Identity CurrentIdentity() {
  Held held(g.identityLock);
  return g.identity;
}

struct ThreadContext {
  abi::fuse_context ctx{};
  bool ours = false; // set up by the stand-in for a thread it started
};
thread_local ThreadContext tls;

void FillContext(abi::fuse_context &ctx, const Identity &id, void *privateData) {
  ctx.fuse = g.active ? FuseInstance() : nullptr;
  ctx.uid = id.uid;
  ctx.gid = id.gid;
  ctx.pid = id.pid;
  ctx.private_data = privateData;
  ctx.umask = id.umask;
}

void AdoptContext(const Identity &id, void *privateData) {
  tls.ours = true;
  FillContext(tls.ctx, id, privateData);
}

std::string SetOrNull(const void *p) { return p ? "set" : "null"; }

template <typename F> std::string SetOrNullFn(F *f) { return f ? "set" : "null"; }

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

// Each thread's buffers: one for data outputs, one for records.
thread_local std::vector<unsigned char> dataStorage;
thread_local std::vector<unsigned char> recordStorage;

size_t StatSize(bool ex) { return ex ? sizeof(abi::fuse_stat_ex) : sizeof(abi::fuse_stat); }

std::string StatToken(const void *raw, bool ex) {
  abi::fuse_stat_ex full{};
  std::memcpy(&full, raw, StatSize(ex));
  const abi::fuse_stat &st = full.st;
  auto n = [](auto v) { return std::to_string(v); };
  auto t = [](const abi::fuse_timespec &ts) { return sc::FormatTime(ts.tv_sec, ts.tv_nsec); };
  std::string s = "dev=" + n(st.st_dev) + ",ino=" + n(st.st_ino) + ",mode=" + sc::Hex(st.st_mode) +
                  ",nlink=" + n(st.st_nlink) + ",uid=" + n(st.st_uid) + ",gid=" + n(st.st_gid) +
                  ",rdev=" + n(st.st_rdev) + ",size=" + n(st.st_size) + ",atim=" + t(st.st_atim) +
                  ",mtim=" + t(st.st_mtim) + ",ctim=" + t(st.st_ctim) +
                  ",blksize=" + n(st.st_blksize) + ",blocks=" + n(st.st_blocks) +
                  ",birthtim=" + t(st.st_birthtim);
  if (ex)
    s += ",flags=" + sc::Hex(full.st_flags);
  return s;
}

std::string StatvfsToken(const void *raw) {
  abi::fuse_statvfs v{};
  std::memcpy(&v, raw, sizeof v);
  auto n = [](uint64_t x) { return std::to_string(x); };
  return "bsize=" + n(v.f_bsize) + ",frsize=" + n(v.f_frsize) + ",blocks=" + n(v.f_blocks) +
         ",bfree=" + n(v.f_bfree) + ",bavail=" + n(v.f_bavail) + ",files=" + n(v.f_files) +
         ",ffree=" + n(v.f_ffree) + ",favail=" + n(v.f_favail) + ",fsid=" + n(v.f_fsid) +
         ",flag=" + n(v.f_flag) + ",namemax=" + n(v.f_namemax);
}

// The text up to the first NUL of a C-string buffer; " nonul" follows when there is none.
std::string CStringField(const Guarded &buf) {
  std::string_view all = buf.view(buf.size());
  size_t nul = all.find('\0');
  if (nul == std::string_view::npos)
    return sc::Encode(all) + " nonul";
  return sc::Encode(all.substr(0, nul));
}

// A reply: its header, and the raw bytes its field "*" stands for.
struct Out {
  Out(std::string h) : head(std::move(h)) {}
  Out(const char *h) : head(h) {}
  Out(std::string h, std::string_view t) : head(std::move(h)), tail(t) {}
  std::string head;
  std::optional<std::string_view> tail;
};

// Data outputs travel raw, as the tail.
Out DataReply(int rc, const Guarded &buf) {
  std::string_view data = rc > 0 ? buf.view(static_cast<size_t>(rc)) : std::string_view();
  return {std::to_string(rc) + " *" + buf.Mark(), data};
}

// The argument fields of one request: positional ones in order, then key=value options. A
// text field "*" is the frame's tail, which must then be used.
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

  Text NextText() {
    std::string_view f = Take();
    if (f == "null")
      return {};
    if (f == sc::kTailField) {
      if (!tail_ || tailUsed_) {
        bad_ = true;
        return {};
      }
      tailUsed_ = true;
      return {tail_->data(), tail_->size()};
    }
    auto decoded = sc::Decode(f);
    if (!decoded) {
      bad_ = true;
      return {};
    }
    store_.push_back(std::move(*decoded));
    return {store_.back().c_str(), store_.back().size()};
  }
  uint64_t NextNumber() { return Number(Take()); }
  uint64_t NextSize() {
    uint64_t v = NextNumber();
    if (v > kMaxBuffer)
      bad_ = true;
    return static_cast<size_t>(v);
  }
  sc::Time NextTime() {
    auto t = sc::ParseTime(Take());
    if (!t)
      bad_ = true;
    return t.value_or(sc::Time{});
  }
  bool NextIsNull() {
    if (next_ < fields_.size() && fields_[next_] == "null") {
      ++next_;
      return true;
    }
    return false;
  }
  // An optional key=value field after the positional ones.
  uint64_t Option(std::string_view key, uint64_t fallback) {
    auto v = RawOption(key);
    return v ? Number(*v) : fallback;
  }
  std::optional<uint64_t> OptionalNumber(std::string_view key) {
    auto v = RawOption(key);
    if (!v)
      return std::nullopt;
    return Number(*v);
  }
  std::optional<sc::Time> OptionalTime(std::string_view key) {
    auto v = RawOption(key);
    if (!v)
      return std::nullopt;
    auto t = sc::ParseTime(*v);
    if (!t)
      bad_ = true;
    return t.value_or(sc::Time{});
  }
  abi::fuse_file_info FileInfo(uint64_t fh) {
    abi::fuse_file_info fi{};
    fi.fh = static_cast<uintptr_t>(fh);
    fi.flags = static_cast<int>(Option("flags", 0));
    return fi;
  }
  bool Ok() const {
    return !bad_ && next_ + used_.size() == fields_.size() && tailUsed_ == tail_.has_value();
  }

private:
  std::optional<std::string_view> RawOption(std::string_view key) {
    for (size_t i = next_; i < fields_.size(); ++i) {
      std::string_view f = fields_[i];
      if (f.size() > key.size() && f.substr(0, key.size()) == key && f[key.size()] == '=') {
        used_.insert(i);
        return f.substr(key.size() + 1);
      }
    }
    return std::nullopt;
  }
  std::string_view Take() {
    if (next_ >= fields_.size() || !used_.empty()) {
      bad_ = true;
      return "~";
    }
    return fields_[next_++];
  }
  uint64_t Number(std::string_view f) {
    auto v = sc::ParseNumber(f);
    if (!v)
      bad_ = true;
    return v.value_or(0);
  }

  std::vector<std::string_view> fields_;
  std::optional<std::string_view> tail_;
  bool tailUsed_ = false;
  std::deque<std::string> store_;
  std::set<size_t> used_;
  size_t next_ = 0;
  bool bad_ = false;
};

const std::string kBad = "bad";

std::string Rc(int rc) { return std::to_string(rc); }
int I(uint64_t v) { return static_cast<int>(v); }
uint32_t U(uint64_t v) { return static_cast<uint32_t>(v); }
int64_t S(uint64_t v) { return static_cast<int64_t>(v); }

std::string StatReply(int rc, const Guarded &buf, bool ex) {
  return Rc(rc) + " " + StatToken(buf.view(buf.size()).data(), ex) + buf.Mark();
}

Out OpGetattr(Request &r) {
  auto path = r.NextText();
  if (!r.Ok())
    return kBad;
  bool ex = g.statEx;
  Guarded st(StatSize(ex), 0, recordStorage);
  int rc = g.ops.getattr(path.c_str(), reinterpret_cast<abi::fuse_stat *>(st.data()));
  return StatReply(rc, st, ex);
}

Out OpFgetattr(Request &r) {
  auto path = r.NextText();
  auto fh = r.NextNumber();
  auto fi = r.FileInfo(fh);
  if (!r.Ok())
    return kBad;
  bool ex = g.statEx;
  Guarded st(StatSize(ex), 0, recordStorage);
  int rc = g.ops.fgetattr(path.c_str(), reinterpret_cast<abi::fuse_stat *>(st.data()), &fi);
  return StatReply(rc, st, ex);
}

Out OpReadlink(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc = g.ops.readlink(path.c_str(), buf.data(), size);
  return Rc(rc) + " " + CStringField(buf) + buf.Mark();
}

Out OpMknod(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber();
  auto dev = r.NextNumber();
  return r.Ok() ? Rc(g.ops.mknod(path.c_str(), U(mode), U(dev))) : kBad;
}

Out OpMkdir(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber();
  return r.Ok() ? Rc(g.ops.mkdir(path.c_str(), U(mode))) : kBad;
}

Out OpUnlink(Request &r) {
  auto path = r.NextText();
  return r.Ok() ? Rc(g.ops.unlink(path.c_str())) : kBad;
}

Out OpRmdir(Request &r) {
  auto path = r.NextText();
  return r.Ok() ? Rc(g.ops.rmdir(path.c_str())) : kBad;
}

template <int (*abi::fuse_operations::*Slot)(const char *, const char *)>
Out OpTwoPaths(Request &r) {
  auto a = r.NextText();
  auto b = r.NextText();
  return r.Ok() ? Rc((g.ops.*Slot)(a.c_str(), b.c_str())) : kBad;
}

Out OpChmod(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber();
  return r.Ok() ? Rc(g.ops.chmod(path.c_str(), U(mode))) : kBad;
}

Out OpChown(Request &r) {
  auto path = r.NextText();
  auto uid = r.NextNumber();
  auto gid = r.NextNumber();
  return r.Ok() ? Rc(g.ops.chown(path.c_str(), U(uid), U(gid))) : kBad;
}

Out OpTruncate(Request &r) {
  auto path = r.NextText();
  auto size = r.NextNumber();
  return r.Ok() ? Rc(g.ops.truncate(path.c_str(), S(size))) : kBad;
}

Out OpFtruncate(Request &r) {
  auto path = r.NextText();
  auto size = r.NextNumber();
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? Rc(g.ops.ftruncate(path.c_str(), S(size), &fi)) : kBad;
}

std::string FileInfoReply(int rc, const abi::fuse_file_info &fi) {
  return Rc(rc) + " " + std::to_string(static_cast<uint64_t>(fi.fh)) + " " + sc::Hex(fi.bits);
}

Out OpOpen(Request &r) {
  auto path = r.NextText();
  auto flags = r.NextNumber();
  if (!r.Ok())
    return kBad;
  abi::fuse_file_info fi{};
  fi.flags = I(flags);
  int rc = g.ops.open(path.c_str(), &fi);
  return FileInfoReply(rc, fi);
}

Out OpCreate(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber();
  auto flags = r.NextNumber();
  if (!r.Ok())
    return kBad;
  abi::fuse_file_info fi{};
  fi.flags = I(flags);
  int rc = g.ops.create(path.c_str(), U(mode), &fi);
  return FileInfoReply(rc, fi);
}

Out OpOpendir(Request &r) {
  auto path = r.NextText();
  auto fi = r.FileInfo(0);
  if (!r.Ok())
    return kBad;
  int rc = g.ops.opendir(path.c_str(), &fi);
  return FileInfoReply(rc, fi);
}

Out OpRead(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  auto off = r.NextNumber();
  auto fi = r.FileInfo(r.NextNumber());
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc = g.ops.read(path.c_str(), buf.data(), size, S(off), &fi);
  return DataReply(rc, buf);
}

Out OpWrite(Request &r) {
  auto path = r.NextText();
  auto off = r.NextNumber();
  auto fh = r.NextNumber();
  auto data = r.NextText();
  auto fi = r.FileInfo(fh);
  if (!r.Ok())
    return kBad;
  return Rc(g.ops.write(path.c_str(), data.c_str(), data.size(), S(off), &fi));
}

Out OpStatfs(Request &r) {
  auto path = r.NextText();
  if (!r.Ok())
    return kBad;
  Guarded buf(sizeof(abi::fuse_statvfs), 0, recordStorage);
  int rc = g.ops.statfs(path.c_str(), reinterpret_cast<abi::fuse_statvfs *>(buf.data()));
  return Rc(rc) + " " + StatvfsToken(buf.data()) + buf.Mark();
}

template <int (*abi::fuse_operations::*Slot)(const char *, abi::fuse_file_info *)>
Out OpWithFileInfo(Request &r) {
  auto path = r.NextText();
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? Rc((g.ops.*Slot)(path.c_str(), &fi)) : kBad;
}

template <int (*abi::fuse_operations::*Slot)(const char *, int, abi::fuse_file_info *)>
Out OpSync(Request &r) {
  auto path = r.NextText();
  auto datasync = r.NextNumber();
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? Rc((g.ops.*Slot)(path.c_str(), I(datasync), &fi)) : kBad;
}

Out OpSetxattr(Request &r) {
  auto path = r.NextText();
  auto name = r.NextText();
  auto value = r.NextText();
  auto flags = r.NextNumber();
  if (!r.Ok())
    return kBad;
  return Rc(g.ops.setxattr(path.c_str(), name.c_str(), value.c_str(), value.size(), I(flags)));
}

Out OpGetxattr(Request &r) {
  auto path = r.NextText();
  auto name = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc = g.ops.getxattr(path.c_str(), name.c_str(), size ? buf.data() : nullptr, size);
  return DataReply(rc, buf);
}

Out OpListxattr(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc = g.ops.listxattr(path.c_str(), size ? buf.data() : nullptr, size);
  return DataReply(rc, buf);
}

Out OpRemovexattr(Request &r) {
  auto path = r.NextText();
  auto name = r.NextText();
  return r.Ok() ? Rc(g.ops.removexattr(path.c_str(), name.c_str())) : kBad;
}

// What readdir's filler saw; the buffer handed to readdir points here.
struct DirCollector {
  static constexpr uint32_t kMagic = 0x5EADD1E5;
  uint32_t magic = kMagic;
  int64_t limit = -1;
  int64_t calls = 0;
  bool ex = false;
  std::string entries;
};

int Filler(void *buf, const char *name, const abi::fuse_stat *st, int64_t off) {
  auto *c = static_cast<DirCollector *>(buf);
  if (!c || c->magic != DirCollector::kMagic) {
    EmitError("readdir filler called with a foreign buffer");
    return 1;
  }
  c->entries += " " + (name ? sc::Encode(name) : std::string("null")) + " " + std::to_string(off) +
                " " + (st ? StatToken(st, c->ex) : std::string("-"));
  bool accept = c->limit < 0 || c->calls < c->limit;
  ++c->calls;
  return accept ? 0 : 1;
}

Out OpReaddir(Request &r) {
  auto path = r.NextText();
  auto fh = r.NextNumber();
  auto limit = r.NextNumber();
  auto off = r.Option("off", 0);
  auto fi = r.FileInfo(fh);
  if (!r.Ok())
    return kBad;
  DirCollector c;
  c.limit = S(limit);
  c.ex = g.statEx;
  int rc = g.ops.readdir(path.c_str(), &c, Filler, S(off), &fi);
  return Rc(rc) + " " + std::to_string(c.calls) + c.entries;
}

Out OpAccess(Request &r) {
  auto path = r.NextText();
  auto mask = r.NextNumber();
  return r.Ok() ? Rc(g.ops.access(path.c_str(), I(mask))) : kBad;
}

Out OpUtimens(Request &r) {
  auto path = r.NextText();
  abi::fuse_timespec tv[2]{};
  bool none = r.NextIsNull();
  if (!none) {
    for (auto &t : tv) {
      auto parsed = r.NextTime();
      t = {parsed.sec, parsed.nsec};
    }
  }
  return r.Ok() ? Rc(g.ops.utimens(path.c_str(), none ? nullptr : tv)) : kBad;
}

Out OpGetpath(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  auto fi = r.FileInfo(r.NextNumber());
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc = g.ops.getpath(path.c_str(), buf.data(), size, &fi);
  return Rc(rc) + " " + CStringField(buf) + buf.Mark();
}

template <int (*abi::fuse_operations::*Slot)(const char *, const abi::fuse_timespec *)>
Out OpSetTime(Request &r) {
  auto path = r.NextText();
  abi::fuse_timespec ts{};
  bool none = r.NextIsNull();
  if (!none) {
    auto parsed = r.NextTime();
    ts = {parsed.sec, parsed.nsec};
  }
  return r.Ok() ? Rc((g.ops.*Slot)(path.c_str(), none ? nullptr : &ts)) : kBad;
}

using Handler = Out (*)(Request &);

Out OpChflags(Request &r) {
  auto path = r.NextText();
  auto flags = r.NextNumber();
  return r.Ok() ? Rc(g.ops.chflags(path.c_str(), U(flags))) : kBad;
}

// ---------------------------------------------------------------------------------------------
// Windows-level requests: what the real layer makes of a Windows program's request, as the
// sequences of file system calls it sends. Handles are the stand-in's own; each remembers the
// path it was opened with, which the layer never updates (not even after a rename).

struct WinHandle {
  std::string path;
  abi::fuse_file_info fi{};
  enum class Kind { kFile, kDir, kLink } kind = Kind::kFile;
  bool append = false;
};

// What all handles of one file share, as the Windows file object does.
struct OpenFile {
  int count = 0;
  bool deletePending = false;
};

struct WinState {
  SlimLock lock;
  std::map<uint64_t, WinHandle> handles;
  std::map<std::string, OpenFile> files;
  uint64_t next = 1;
};
WinState win;

std::string FileKey(const std::string &path) {
  if (!g.caseInsensitive)
    return path;
  std::string key = path;
  for (char &c : key)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return key;
}

uint64_t AddHandle(WinHandle h, bool deleteOnClose) {
  Held held(win.lock);
  OpenFile &file = win.files[FileKey(h.path)];
  ++file.count;
  file.deletePending = file.deletePending || deleteOnClose;
  uint64_t id = win.next++;
  win.handles.emplace(id, std::move(h));
  return id;
}

std::optional<WinHandle> FindHandle(uint64_t id) {
  Held held(win.lock);
  auto it = win.handles.find(id);
  if (it == win.handles.end())
    return std::nullopt;
  return it->second;
}

int CallGetattr(const std::string &path, abi::fuse_stat_ex &st) {
  st = {};
  return g.ops.getattr ? g.ops.getattr(path.c_str(), &st.st) : -kENOSYS;
}

// The layer asks getattr about a directory, and about a file when the file system has no
// fgetattr.
int CallFgetattr(const WinHandle &h, abi::fuse_stat_ex &st) {
  st = {};
  abi::fuse_file_info fi = h.fi;
  if (!g.ops.fgetattr || h.kind != WinHandle::Kind::kFile)
    return CallGetattr(h.path, st);
  return g.ops.fgetattr(h.path.c_str(), &st.st, &fi);
}

bool IsDir(const abi::fuse_stat_ex &st) { return (st.st.st_mode & abi::kSIfMt) == abi::kSIfDir; }
bool IsLink(const abi::fuse_stat_ex &st) { return (st.st.st_mode & abi::kSIfMt) == abi::kSIfLnk; }

// Calls through a handle: the layer skips an operation the file system does not have.
template <typename... A> int Through(int (*op)(const char *, A...), const WinHandle &h, A... args) {
  return op ? op(h.path.c_str(), args...) : 0;
}

int CallChflags(const std::string &path, std::optional<uint64_t> flags) {
  if (!flags || !g.statEx || !g.ops.chflags)
    return 0;
  return g.ops.chflags(path.c_str(), U(*flags));
}

// Closes what an open left behind when a later step of the same request failed.
void Abandon(WinHandle &h) {
  if (h.kind == WinHandle::Kind::kDir) {
    Through(g.ops.releasedir, h, &h.fi);
  } else if (h.kind == WinHandle::Kind::kFile) {
    Through(g.ops.flush, h, &h.fi);
    Through(g.ops.release, h, &h.fi);
  }
}

std::string HandleReply(int rc, uint64_t id) { return Rc(rc) + " " + std::to_string(id); }

std::string Parent(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The layer asks for the name as the file system spells it after every open; Windows gets
// that answer, the calls through the handle keep the path they were opened with.
void CallGetpath(const std::string &path, abi::fuse_file_info &fi) {
  if (!g.ops.getpath)
    return;
  std::vector<char> buf(kProbeLinkSize, 0);
  g.ops.getpath(path.c_str(), buf.data(), buf.size(), &fi);
}

// What a Windows open carries beyond its path and disposition.
struct OpenRequest {
  int access = abi::kORdWr;
  bool append = false;
  bool deleteOnClose = false;
  uint32_t mode = 0x1ff;
  // In st_flags numbering; none named (a plain FILE_ATTRIBUTE_NORMAL) means no chflags.
  std::optional<uint64_t> attrs;
};

OpenRequest OpenOptions(Request &r) {
  OpenRequest o;
  o.append = r.Option("append", 0) != 0;
  o.access = o.append ? abi::kOWrOnly : I(r.Option("access", abi::kORdWr));
  o.deleteOnClose = r.Option("delete", 0) != 0;
  o.mode = U(r.Option("mode", 0x1ff));
  o.attrs = r.OptionalNumber("attrs");
  return o;
}

// Opens an existing entry: getattr for the security check (and the delete check when the open
// asks for delete-on-close), getattr again for the open itself, then open, opendir or nothing
// for a link, and getpath.
int OpenExisting(const std::string &path, const OpenRequest &o, WinHandle &h) {
  abi::fuse_stat_ex st{};
  if (int rc = CallGetattr(path, st); rc != 0)
    return rc;
  if (o.deleteOnClose && g.deleteAccess && g.ops.access) {
    if (int rc = g.ops.access(path.c_str(), abi::kDeleteOk); rc != 0)
      return rc;
  }
  if (int rc = CallGetattr(path, st); rc != 0)
    return rc;
  h.path = path;
  h.fi = {};
  h.fi.flags = o.access;
  h.append = o.append;
  if (IsLink(st)) {
    h.kind = WinHandle::Kind::kLink;
    return 0;
  }
  int rc;
  if (IsDir(st)) {
    h.kind = WinHandle::Kind::kDir;
    rc = g.ops.opendir ? g.ops.opendir(path.c_str(), &h.fi) : 0;
  } else {
    h.kind = WinHandle::Kind::kFile;
    rc = g.ops.open ? g.ops.open(path.c_str(), &h.fi) : -kENOSYS;
  }
  if (rc == 0)
    CallGetpath(path, h.fi);
  return rc;
}

// The end of every create: the attributes asked for, the owner (the requesting program's uid
// and gid; the result is not looked at), the entry's information, its spelling.
int FinishCreate(WinHandle &h, const OpenRequest &o) {
  int rc = CallChflags(h.path, o.attrs);
  if (rc == 0 && g.ops.chown) {
    Identity id = CurrentIdentity();
    g.ops.chown(h.path.c_str(), id.uid, id.gid);
  }
  abi::fuse_stat_ex st{};
  if (rc == 0)
    rc = CallFgetattr(h, st);
  if (rc == 0)
    CallGetpath(h.path, h.fi);
  return rc;
}

// A new file: the parent's security, then the exclusive create, which refuses an existing
// name; after a collision the layer looks the name up.
int CreateNew(const std::string &path, const OpenRequest &o, WinHandle &h) {
  abi::fuse_stat_ex parent{};
  if (int rc = CallGetattr(Parent(path), parent); rc != 0)
    return rc;
  h.path = path;
  h.append = o.append;
  h.kind = WinHandle::Kind::kFile;
  h.fi = {};
  h.fi.flags = abi::kCreateFlags;
  int rc = g.ops.create ? g.ops.create(path.c_str(), o.mode, &h.fi) : -kENOSYS;
  if (rc == -kEEXIST) {
    abi::fuse_stat_ex existing{};
    CallGetattr(path, existing);
  }
  if (rc != 0)
    return rc;
  if (rc = FinishCreate(h, o); rc != 0)
    Abandon(h);
  return rc;
}

// Emptying an open file: ftruncate to 0, the attributes asked for, fgetattr.
int Overwrite(WinHandle &h, const OpenRequest &o) {
  int rc = -kEISDIR;
  if (h.kind == WinHandle::Kind::kFile)
    rc = g.ops.ftruncate  ? g.ops.ftruncate(h.path.c_str(), 0, &h.fi)
         : g.ops.truncate ? g.ops.truncate(h.path.c_str(), 0)
                          : -kENOSYS;
  if (rc == 0)
    rc = CallChflags(h.path, o.attrs);
  abi::fuse_stat_ex st{};
  if (rc == 0)
    rc = CallFgetattr(h, st);
  if (rc != 0)
    Abandon(h);
  return rc;
}

enum class Disposition { kCreateNew, kCreateAlways, kOpenExisting, kOpenAlways, kTruncate };

// CreateFileW's dispositions as the layer serves them: an "always" one tries the open first
// and creates only a name that was not found.
int CreateFile(const std::string &path, Disposition d, const OpenRequest &o, WinHandle &h) {
  if (d == Disposition::kCreateNew)
    return CreateNew(path, o, h);
  int rc = OpenExisting(path, o, h);
  if (rc == -kENOENT && (d == Disposition::kCreateAlways || d == Disposition::kOpenAlways))
    return CreateNew(path, o, h);
  if (rc != 0)
    return rc;
  if (d == Disposition::kCreateAlways || d == Disposition::kTruncate)
    return Overwrite(h, o);
  return 0;
}

Out WinCreateFileAs(Request &r, std::optional<Disposition> d) {
  auto path = r.NextText();
  if (!d) {
    static const std::map<std::string, Disposition, std::less<>> kNames = {
        {"CREATE_NEW", Disposition::kCreateNew},
        {"CREATE_ALWAYS", Disposition::kCreateAlways},
        {"OPEN_EXISTING", Disposition::kOpenExisting},
        {"OPEN_ALWAYS", Disposition::kOpenAlways},
        {"TRUNCATE_EXISTING", Disposition::kTruncate}};
    auto name = r.NextText();
    if (auto it = kNames.find(name.str()); name && it != kNames.end())
      d = it->second;
  }
  OpenRequest o = OpenOptions(r);
  if (!r.Ok() || !path || !d)
    return kBad;
  WinHandle h;
  if (int rc = CreateFile(path.str(), *d, o, h); rc != 0)
    return HandleReply(rc, 0);
  return HandleReply(0, AddHandle(std::move(h), o.deleteOnClose));
}

Out WinCreateFile(Request &r) { return WinCreateFileAs(r, std::nullopt); }
Out WinOpen(Request &r) { return WinCreateFileAs(r, Disposition::kOpenExisting); }
Out WinCreate(Request &r) { return WinCreateFileAs(r, Disposition::kCreateNew); }
Out WinOverwrite(Request &r) { return WinCreateFileAs(r, Disposition::kTruncate); }

// CreateDirectoryW: the parent's security, mkdir, then the open and the end of every create
// (a directory names its attribute, so chflags always comes).
Out WinMkdir(Request &r) {
  auto path = r.NextText();
  OpenRequest o;
  o.mode = U(r.Option("mode", 0x1ff));
  o.attrs = r.Option("attrs", 0);
  if (!r.Ok() || !path)
    return kBad;
  abi::fuse_stat_ex parent{};
  if (int rc = CallGetattr(Parent(path.str()), parent); rc != 0)
    return HandleReply(rc, 0);
  if (int rc = g.ops.mkdir ? g.ops.mkdir(path.c_str(), o.mode) : -kENOSYS; rc != 0)
    return HandleReply(rc, 0);
  WinHandle h;
  h.path = path.str();
  h.kind = WinHandle::Kind::kDir;
  if (int rc = g.ops.opendir ? g.ops.opendir(h.path.c_str(), &h.fi) : 0; rc != 0)
    return HandleReply(rc, 0);
  if (int rc = FinishCreate(h, o); rc != 0) {
    Abandon(h);
    return HandleReply(rc, 0);
  }
  return HandleReply(0, AddHandle(std::move(h), false));
}

// The handle named by the next field; `bad` when there is none such.
struct HandleArg {
  uint64_t id = 0;
  std::optional<WinHandle> h;
};

HandleArg NextHandle(Request &r) {
  HandleArg a;
  a.id = r.NextNumber();
  a.h = FindHandle(a.id);
  return a;
}

Out WinRead(Request &r) {
  auto a = NextHandle(r);
  auto size = r.NextSize();
  auto off = r.NextNumber();
  if (!r.Ok() || !a.h)
    return kBad;
  Guarded buf(size, kCanaryByte, dataStorage);
  int rc =
      g.ops.read ? g.ops.read(a.h->path.c_str(), buf.data(), size, S(off), &a.h->fi) : -kENOSYS;
  return DataReply(rc, buf);
}

// Every write is preceded by fgetattr; a write to the end of the file (an append-only handle,
// or the offset `end`) takes its offset from that answer.
Out WinWrite(Request &r) {
  auto a = NextHandle(r);
  auto where = r.NextText();
  auto data = r.NextText();
  if (!r.Ok() || !a.h || !where)
    return kBad;
  bool toEnd = a.h->append || where.str() == "end";
  auto off = toEnd ? std::optional<uint64_t>(0) : sc::ParseNumber(where.str());
  if (!off)
    return kBad;
  abi::fuse_stat_ex st{};
  if (int rc = CallFgetattr(*a.h, st); rc != 0)
    return Rc(rc);
  int64_t at = toEnd ? st.st.st_size : S(*off);
  return Rc(g.ops.write ? g.ops.write(a.h->path.c_str(), data.c_str(), data.size(), at, &a.h->fi)
                        : -kENOSYS);
}

// FlushFileBuffers.
Out WinFlush(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  if (int rc = Through(g.ops.fsync, *a.h, 0, &a.h->fi); rc != 0)
    return Rc(rc);
  abi::fuse_stat_ex st{};
  return Rc(CallFgetattr(*a.h, st));
}

Out WinGetinfo(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  abi::fuse_stat_ex st{};
  int rc = CallFgetattr(*a.h, st);
  return Rc(rc) + " " + StatToken(&st, g.statEx);
}

Out WinSetsize(Request &r) {
  auto a = NextHandle(r);
  auto size = r.NextNumber();
  if (!r.Ok() || !a.h)
    return kBad;
  if (g.ops.ftruncate)
    return Rc(g.ops.ftruncate(a.h->path.c_str(), S(size), &a.h->fi));
  return Rc(g.ops.truncate ? g.ops.truncate(a.h->path.c_str(), S(size)) : -kENOSYS);
}

// Attributes and times, each only when asked, in the layer's order, then fgetattr.
Out WinSetinfo(Request &r) {
  auto a = NextHandle(r);
  auto attrs = r.OptionalNumber("attrs");
  auto atime = r.OptionalTime("atime");
  auto mtime = r.OptionalTime("mtime");
  auto crtime = r.OptionalTime("crtime");
  auto ctime = r.OptionalTime("ctime");
  if (!r.Ok() || !a.h)
    return kBad;
  const std::string &path = a.h->path;
  if (attrs) {
    if (int rc = CallChflags(path, attrs); rc != 0)
      return Rc(rc);
  }
  auto ts = [](const std::optional<sc::Time> &t) {
    return t ? abi::fuse_timespec{t->sec, t->nsec} : abi::fuse_timespec{0, sc::kUtimeOmit};
  };
  if ((atime || mtime) && g.ops.utimens) {
    abi::fuse_timespec tv[2] = {ts(atime), ts(mtime)};
    if (int rc = g.ops.utimens(path.c_str(), tv); rc != 0)
      return Rc(rc);
  }
  if (crtime && g.ops.setcrtime) {
    abi::fuse_timespec t = ts(crtime);
    if (int rc = g.ops.setcrtime(path.c_str(), &t); rc != 0)
      return Rc(rc);
  }
  if (ctime && g.ops.setchgtime) {
    abi::fuse_timespec t = ts(ctime);
    if (int rc = g.ops.setchgtime(path.c_str(), &t); rc != 0)
      return Rc(rc);
  }
  abi::fuse_stat_ex st{};
  return Rc(CallFgetattr(*a.h, st));
}

// One scan of a directory as the layer makes it: readdir from offset 0, accepting every entry.
struct Listing {
  static constexpr uint32_t kMagic = 0x11571196;
  uint32_t magic = kMagic;
  bool ex = false;
  std::vector<std::pair<std::string, std::optional<abi::fuse_stat_ex>>> entries;
};

int ListFiller(void *buf, const char *name, const abi::fuse_stat *st, int64_t) {
  auto *l = static_cast<Listing *>(buf);
  if (!l || l->magic != Listing::kMagic || !name) {
    EmitError("readdir filler called with a foreign buffer or a null name");
    return 1;
  }
  std::optional<abi::fuse_stat_ex> copy;
  if (st) {
    copy.emplace();
    std::memcpy(&*copy, st, StatSize(l->ex));
  }
  l->entries.emplace_back(name, copy);
  return 0;
}

int Scan(const WinHandle &h, Listing &l) {
  l.ex = g.statEx;
  abi::fuse_file_info fi = h.fi;
  return g.ops.readdir ? g.ops.readdir(h.path.c_str(), &l, ListFiller, 0, &fi) : -kENOSYS;
}

bool IsDotOrDotDot(const std::string &name) { return name == "." || name == ".."; }

std::string Child(const std::string &dir, const std::string &name) {
  if (name == ".")
    return dir;
  if (name == "..")
    return Parent(dir);
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Lists with the information Windows gets: the filler's stat, or getattr for an entry that
// came without one or is a link; the root has no "." and "..".
Out WinList(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  Listing l;
  if (int rc = Scan(*a.h, l); rc != 0)
    return Rc(rc);
  std::string out;
  size_t count = 0;
  for (auto &[name, st] : l.entries) {
    if (a.h->path == "/" && IsDotOrDotDot(name))
      continue;
    std::string info;
    if (!st || IsLink(*st)) {
      abi::fuse_stat_ex own{};
      int rc = CallGetattr(Child(a.h->path, name), own);
      info = rc == 0 ? StatToken(&own, g.statEx) : "rc=" + Rc(rc);
    } else {
      info = StatToken(&*st, g.statEx);
    }
    out += " " + sc::Encode(name) + " " + info;
    ++count;
  }
  return "0 " + std::to_string(count) + out;
}

// A directory may be deleted only when it is empty; the layer learns it from a scan.
int EmptinessCheck(const WinHandle &h) {
  if (h.kind != WinHandle::Kind::kDir)
    return 0;
  Listing l;
  if (int rc = Scan(h, l); rc != 0)
    return rc;
  for (const auto &entry : l.entries)
    if (!IsDotOrDotDot(entry.first))
      return -kENOTEMPTY;
  return 0;
}

// Marks the file for deletion at its last close (FileDispositionInformation).
Out WinDelete(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  abi::fuse_stat_ex st{};
  if (int rc = CallFgetattr(*a.h, st); rc != 0)
    return Rc(rc);
  if (g.deleteAccess && g.ops.access) {
    if (int rc = g.ops.access(a.h->path.c_str(), abi::kDeleteOk); rc != 0)
      return Rc(rc);
  }
  if (int rc = EmptinessCheck(*a.h); rc != 0)
    return Rc(rc);
  Held held(win.lock);
  win.files[FileKey(a.h->path)].deletePending = true;
  return Rc(0);
}

bool SameIgnoringCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// FileRenameInformation. Windows first opens the new name's directory; the layer then looks
// the new name up for its access check (again for the delete check of a name to replace) and
// once more itself, and refuses what Windows refuses. The handle keeps its old path.
int Rename(const WinHandle &h, const std::string &to, bool replace) {
  WinHandle dir;
  OpenRequest readOnly;
  readOnly.access = abi::kORdOnly;
  if (int rc = OpenExisting(Parent(to), readOnly, dir); rc != 0)
    return rc;
  bool caseOnly = g.caseInsensitive && SameIgnoringCase(h.path, to);
  abi::fuse_stat_ex st{};
  int rc = 0;
  if (CallGetattr(to, st) == 0 && replace)
    CallGetattr(to, st);
  if (CallGetattr(to, st) == 0 && !caseOnly)
    rc = !replace ? -kEEXIST : IsDir(st) ? -kEACCES : 0;
  if (rc == 0)
    rc = g.ops.rename ? g.ops.rename(h.path.c_str(), to.c_str()) : -kENOSYS;
  Abandon(dir);
  return rc;
}

Out WinRename(Request &r) {
  auto a = NextHandle(r);
  auto to = r.NextText();
  bool replace = r.Option("replace", 0) != 0;
  if (!r.Ok() || !a.h || !to)
    return kBad;
  return Rc(Rename(*a.h, to.str(), replace));
}

// CloseHandle. At the last close of a file marked for deletion the entry goes first (its
// result is not looked at: Windows has already been told yes), then flush and release, on
// every close, written to or not; a directory gets releasedir.
Out WinClose(Request &r) {
  auto id = r.NextNumber();
  if (!r.Ok())
    return kBad;
  WinHandle h;
  bool remove = false;
  {
    Held held(win.lock);
    auto it = win.handles.find(id);
    if (it == win.handles.end())
      return kBad;
    h = std::move(it->second);
    win.handles.erase(it);
    auto file = win.files.find(FileKey(h.path));
    if (--file->second.count == 0) {
      remove = file->second.deletePending;
      win.files.erase(file);
    }
  }
  std::string deleted = "-";
  if (remove) {
    if (h.kind == WinHandle::Kind::kDir) {
      deleted = Rc(g.ops.rmdir ? g.ops.rmdir(h.path.c_str()) : -kENOSYS);
    } else {
      deleted = Rc(g.ops.unlink ? g.ops.unlink(h.path.c_str()) : -kENOSYS);
    }
  }
  if (h.kind == WinHandle::Kind::kDir) {
    Through(g.ops.releasedir, h, &h.fi);
  } else if (h.kind == WinHandle::Kind::kFile) {
    Through(g.ops.flush, h, &h.fi);
    Through(g.ops.release, h, &h.fi);
  }
  return "0 " + deleted;
}

struct WinEntry {
  std::string_view name;
  Handler handler;
};
const WinEntry kWinOps[] = {
    {"win.createfile", WinCreateFile}, {"win.open", WinOpen},           {"win.create", WinCreate},
    {"win.mkdir", WinMkdir},           {"win.overwrite", WinOverwrite}, {"win.read", WinRead},
    {"win.write", WinWrite},           {"win.flush", WinFlush},         {"win.getinfo", WinGetinfo},
    {"win.setsize", WinSetsize},       {"win.setinfo", WinSetinfo},     {"win.list", WinList},
    {"win.delete", WinDelete},         {"win.rename", WinRename},       {"win.close", WinClose},
};

struct OpEntry {
  std::string_view name;
  size_t slot;
  Handler handler;
};

using Ops = abi::fuse_operations;
// The slot of an operation, so that a null slot can be told apart from an unknown name.
#define OP(name, handler)                                                                          \
  OpEntry { #name, offsetof(Ops, name) / sizeof(void *), handler }
const OpEntry kOps[] = {
    OP(getattr, OpGetattr),
    OP(readlink, OpReadlink),
    OP(mknod, OpMknod),
    OP(mkdir, OpMkdir),
    OP(unlink, OpUnlink),
    OP(rmdir, OpRmdir),
    OP(symlink, OpTwoPaths<&Ops::symlink>),
    OP(rename, OpTwoPaths<&Ops::rename>),
    OP(link, OpTwoPaths<&Ops::link>),
    OP(chmod, OpChmod),
    OP(chown, OpChown),
    OP(truncate, OpTruncate),
    OP(open, OpOpen),
    OP(read, OpRead),
    OP(write, OpWrite),
    OP(statfs, OpStatfs),
    OP(flush, OpWithFileInfo<&Ops::flush>),
    OP(release, OpWithFileInfo<&Ops::release>),
    OP(fsync, OpSync<&Ops::fsync>),
    OP(setxattr, OpSetxattr),
    OP(getxattr, OpGetxattr),
    OP(listxattr, OpListxattr),
    OP(removexattr, OpRemovexattr),
    OP(opendir, OpOpendir),
    OP(readdir, OpReaddir),
    OP(releasedir, OpWithFileInfo<&Ops::releasedir>),
    OP(fsyncdir, OpSync<&Ops::fsyncdir>),
    OP(access, OpAccess),
    OP(create, OpCreate),
    OP(ftruncate, OpFtruncate),
    OP(fgetattr, OpFgetattr),
    OP(utimens, OpUtimens),
    OP(getpath, OpGetpath),
    OP(setchgtime, OpSetTime<&Ops::setchgtime>),
    OP(setcrtime, OpSetTime<&Ops::setcrtime>),
    OP(chflags, OpChflags),
};
#undef OP

uint64_t SlotWord(size_t slot) {
  uint64_t word = 0;
  std::memcpy(&word, reinterpret_cast<const char *>(&g.ops) + slot * sizeof word, sizeof word);
  return word;
}

uint64_t SlotMask() {
  uint64_t mask = 0;
  for (size_t i = 0; i < kSlots; ++i)
    if (i != kFlagSlot && SlotWord(i) != 0)
      mask |= uint64_t{1} << i;
  return mask;
}

bool IsId(std::string_view f) {
  return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs one request; the reply carries the request's id.
Out HandleRequest(const std::vector<std::string_view> &fields,
                  std::optional<std::string_view> tail) {
  std::string id(fields[0]);
  auto reply = [&](Out out) {
    out.head = id + " " + out.head;
    return out;
  };
  if (fields.size() < 2)
    return reply(kBad);
  std::vector<std::string_view> args(fields.begin() + 2, fields.end());
  auto winOp = std::find_if(std::begin(kWinOps), std::end(kWinOps),
                            [&](const WinEntry &e) { return e.name == fields[1]; });
  if (winOp != std::end(kWinOps)) {
    Request r(std::move(args), tail);
    return reply(winOp->handler(r));
  }
  auto op = std::find_if(std::begin(kOps), std::end(kOps),
                         [&](const OpEntry &e) { return e.name == fields[1]; });
  if (op == std::end(kOps))
    return reply(kBad);
  if (SlotWord(op->slot) == 0)
    return reply("absent");
  Request r(std::move(args), tail);
  return reply(op->handler(r));
}

// Reads the controller's pipe: at least one byte, or 0 at its end.
size_t ReadSome(void *p, size_t n) {
  DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!::ReadFile(g.in, p, chunk, &got, nullptr))
    return 0;
  return got;
}

// The next frame from the controller, or nothing at the end of the channel. A frame cut
// short or a length out of bounds ends the channel: nothing after it can be trusted.
std::optional<sc::FrameParts> NextFrame(std::string &body) {
  switch (sc::ReadFrame(ReadSome, body)) {
  case sc::FrameStatus::kFrame:
    return sc::SplitFrame(body);
  case sc::FrameStatus::kEnd:
    return std::nullopt;
  case sc::FrameStatus::kTruncated:
    EmitError("the channel ended inside a frame");
    return std::nullopt;
  case sc::FrameStatus::kMalformed:
    EmitError("a frame length out of bounds; the channel is closed");
    return std::nullopt;
  }
  return std::nullopt;
}

void SendReply(const std::string &id, const Out &out) {
  if (!Emit(out.head, out.tail) &&
      out.head.size() + (out.tail ? out.tail->size() : 0) >= sc::kMaxFrame)
    Emit(id + " overflow");
}

// Commands accepted in every state. False when the header is none of them.
bool CommonCommand(const std::vector<std::string_view> &f);

// Serving, once mounted. One thread at a time reads the channel and serves the request it read
// itself, still holding the reading, so that a request waits for no other thread: waking one
// costs tens of microseconds per request on a busy machine. Any number of requests can still
// be in the file system at once: the thread that called fsp_fuse_main_real watches, and when a
// request has run for a tick, it hands the reading to an idle thread (or a new one). Threads
// are kept for later requests: under Wine, starting one costs milliseconds.
void Interrupt();

class Server {
public:
  void Start() {
    Spawn();
    Held held(lock_);
    active_ = Now();
  }

  // Until the controller ends the serving (unmount, return, the end of the channel) or the
  // program asks to stop; meanwhile hands the reading on from a request that takes long.
  void WaitForEnd() {
    Held held(lock_);
    uint64_t seen = 0;
    while (!ended_) {
      // Ticks only while requests come; an idle mount sleeps until the next one wakes it.
      bool busy = current_ || Now() - active_ < kBusyTicks * kTickMs;
      watching_ = busy;
      ::SleepConditionVariableSRW(changed_.native(), lock_.native(), busy ? kTickMs : INFINITE, 0);
      watching_ = false;
      if (current_ && current_->seq == seen)
        Rescue();
      seen = current_ ? current_->seq : 0;
    }
  }
  void End() {
    Held held(lock_);
    ended_ = true;
    serving_ = false;
    changed_.WakeAll();
  }
  void WaitForRequests() {
    Held held(lock_);
    changed_.Wait(held, [this] { return inFlight_ == 0; });
  }
  // Waits for the reading to end (return, or the end of the channel), then for every thread
  // to leave: the DLL may be unloaded once fsp_fuse_main_real returns.
  void Join() {
    std::vector<std::thread> threads;
    {
      Held held(lock_);
      changed_.Wait(held, [this] { return over_; });
      threads.swap(threads_);
    }
    roleFree_.WakeAll();
    for (std::thread &t : threads)
      t.join();
    Reset();
  }
  void Reset() {
    Held held(lock_);
    serving_ = true;
    ended_ = over_ = leading_ = watching_ = false;
    idle_ = 0;
    inFlight_ = 0;
    current_ = nullptr;
    seq_ = 0;
  }

private:
  static constexpr DWORD kTickMs = 1;
  static constexpr uint64_t kBusyTicks = 100;

  // A request served by the thread that holds the reading.
  struct Current {
    uint64_t seq = 0;
    bool rescued = false; // the reading was handed on meanwhile
  };

  static uint64_t Now() { return ::GetTickCount64(); }

  void Spawn() {
    Held held(lock_);
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error &) {
      // No thread to be had: the reading comes back when the request ends.
    }
  }

  // Under lock_: gives the reading of the request's thread to another one.
  void Rescue() {
    current_->rescued = true;
    current_ = nullptr;
    leading_ = false;
    if (idle_ > 0) {
      roleFree_.WakeOne();
      return;
    }
    lock_.unlock();
    Spawn();
    lock_.lock();
  }

  void Work() {
    std::string body;
    Held held(lock_);
    for (;;) {
      ++idle_;
      roleFree_.Wait(held, [this] { return !leading_ || over_; });
      --idle_;
      if (over_)
        return;
      leading_ = true;
      held.unlock();
      bool more = Lead(body);
      held.lock();
      if (!more)
        return;
    }
  }

  // Reads and serves until the reading is handed on during a request (true) or is over.
  bool Lead(std::string &body) {
    for (;;) {
      auto frame = NextFrame(body);
      if (!frame) {
        Finish();
        return false;
      }
      auto f = sc::Split(frame->header);
      if (IsId(f[0])) {
        if (!Serve(f, frame->tail))
          return true;
        continue;
      }
      if (frame->header == "return") {
        Finish();
        return false;
      }
      if (frame->header == "unmount") {
        End();
      } else if (frame->header == "interrupt") {
        Interrupt();
      } else if (!CommonCommand(f)) {
        EmitError("unknown command: " + std::string(frame->header));
      }
    }
  }

  // False when the reading was handed on while the request ran: this thread then stops
  // reading.
  bool Serve(const std::vector<std::string_view> &f, std::optional<std::string_view> tail) {
    std::string id(f[0]);
    Identity identity = CurrentIdentity();
    void *privateData = g.privateData;
    Current current;
    {
      Held held(lock_);
      if (!serving_) {
        held.unlock();
        Emit(id + " closed");
        return true;
      }
      ++inFlight_;
      current.seq = ++seq_;
      current_ = &current;
      active_ = Now();
      if (!watching_)
        changed_.WakeAll();
    }
    AdoptContext(identity, privateData);
    SendReply(id, HandleRequest(f, tail));
    Held held(lock_);
    if (current_ == &current)
      current_ = nullptr;
    if (--inFlight_ == 0)
      changed_.WakeAll();
    return !current.rescued;
  }

  void Finish() {
    Held held(lock_);
    ended_ = over_ = true;
    serving_ = false;
    leading_ = false;
    changed_.WakeAll();
    roleFree_.WakeAll();
  }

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
Server server;

// The layer stops on Ctrl-C, Ctrl-Break and the closing of the console.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char *name = event == CTRL_C_EVENT       ? "ctrl-c"
                     : event == CTRL_BREAK_EVENT ? "ctrl-break"
                     : event == CTRL_CLOSE_EVENT ? "close"
                                                 : nullptr;
  if (!name)
    return FALSE;
  Emit(std::string("! stop ") + name);
  g.exitRequested = true;
  server.End();
  return TRUE;
}

// The layer's service loop installs its console handler on a thread of its own, after the
// dispatcher has started: operations, and a handler the program installs at the first of them,
// may come first. PARLIN_STANDIN_SERVICE_DELAY_MS widens that gap.
class ServiceThread {
public:
  void Start() {
    DWORD delay = DelayMs();
    Held held(lock_);
    over_ = installed_ = false;
    thread_ = std::thread([this, delay] { Run(delay); });
  }
  // Until the handler is in place (false: the mount ended first).
  bool WaitInstalled() {
    Held held(lock_);
    changed_.Wait(held, [this] { return installed_ || over_; });
    return installed_;
  }
  void Stop() {
    {
      Held held(lock_);
      over_ = true;
      changed_.WakeAll();
    }
    if (thread_.joinable())
      thread_.join();
    Held held(lock_);
    if (installed_)
      ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    installed_ = false;
  }

private:
  static DWORD DelayMs() {
    wchar_t text[16];
    DWORD n = ::GetEnvironmentVariableW(L"PARLIN_STANDIN_SERVICE_DELAY_MS", text, 16);
    return n > 0 && n < 16 ? static_cast<DWORD>(std::wcstoul(text, nullptr, 10)) : 0;
  }
  void Run(DWORD delay) {
    Held held(lock_);
    if (delay > 0 && !over_)
      ::SleepConditionVariableSRW(changed_.native(), lock_.native(), delay, 0);
    if (over_)
      return;
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    installed_ = true;
    changed_.WakeAll();
    held.unlock();
    Emit("! console-handler");
  }

  SlimLock lock_;
  Signal changed_;
  bool installed_ = false;
  bool over_ = false;
  std::thread thread_;
};
ServiceThread service;

// What a user's Ctrl-C does: every handler of the console's processes sees it. Raised once the
// layer's handler is in place; before that, Windows would end the process.
void Interrupt() {
  if (!service.WaitInstalled())
    EmitError("Ctrl-C after the end of the mount");
  else if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
    EmitError("cannot raise Ctrl-C: " + std::to_string(::GetLastError()));
}

bool CommonCommand(const std::vector<std::string_view> &f) {
  if (f[0] == "notifyrc" && f.size() == 2) {
    if (auto n = sc::ParseNumber(f[1])) {
      g.notifyRc = static_cast<int>(*n);
      Emit("! notifyrc " + std::to_string(g.notifyRc.load()));
      return true;
    }
  }
  if (f[0] == "ctx" && f.size() == 5) {
    auto uid = sc::ParseNumber(f[1]), gid = sc::ParseNumber(f[2]), pid = sc::ParseNumber(f[3]),
         umask = sc::ParseNumber(f[4]);
    if (uid && gid && pid && umask) {
      Held held(g.identityLock);
      g.identity = {U(*uid), U(*gid), static_cast<int32_t>(*pid), U(*umask)};
      Emit("! ctx");
      return true;
    }
  }
  return false;
}

// init, the start-up probes and destroy run on the thread that called fsp_fuse_main_real, as
// in the layer; only requests run on threads of their own.
void Init(unsigned capable, void *data) {
  abi::fuse_conn_info conn{};
  conn.capable = capable;
  void *result = data;
  AdoptContext(CurrentIdentity(), data);
  if (g.ops.init)
    result = g.ops.init(&conn);
  g.privateData = result;
  AdoptContext(CurrentIdentity(), result);
  g.statEx = (conn.want & capable & abi::kCapStatEx) != 0;
  g.caseInsensitive = (conn.want & capable & abi::kCapCaseInsensitive) != 0;
  g.deleteAccess = (conn.want & capable & abi::kCapDeleteAccess) != 0;
  Emit("! init want=" + sc::Hex(conn.want) + " async_read=" + std::to_string(conn.async_read) +
       " max_write=" + std::to_string(conn.max_write) +
       " max_readahead=" + std::to_string(conn.max_readahead) + " private=" + SetOrNull(result));
}

void EmitProbe(std::string_view op, std::string_view path, int rc) {
  Emit("! probe " + std::string(op) + " " + sc::Encode(path) + " " + Rc(rc));
}

// A name no file system has, so that the answer tells only whether it has extended attributes.
std::string RandomAttributeName() {
  LARGE_INTEGER t{};
  ::QueryPerformanceCounter(&t);
  return "nonexistent." + sc::Hex(static_cast<uint64_t>(t.QuadPart) * 0x9E3779B97F4A7C15ull);
}

// The layer's own questions before it creates its volume. Empty when the mount may go on,
// else what refused it.
std::string Probe() {
  abi::fuse_statvfs vfs{};
  int rc = g.ops.statfs ? g.ops.statfs("/", &vfs) : -kENOSYS;
  EmitProbe("statfs", "/", rc);
  if (rc != 0)
    return "statfs";
  abi::fuse_stat_ex root{};
  rc = g.ops.getattr ? g.ops.getattr("/", &root.st) : -kENOSYS;
  EmitProbe("getattr", "/", rc);
  if (rc != 0)
    return "getattr";
  if ((root.st.st_mode & abi::kSIfMt) != abi::kSIfDir)
    return "not-a-directory";
  std::vector<char> link(kProbeLinkSize, 0);
  rc = g.ops.readlink ? g.ops.readlink("/", link.data(), link.size()) : -kENOSYS;
  EmitProbe("readlink", "/", rc);
  abi::fuse_stat_ex dot{};
  rc = g.ops.getattr ? g.ops.getattr("/.", &dot.st) : -kENOSYS;
  EmitProbe("getattr", "/.", rc);
  rc = g.ops.getxattr ? g.ops.getxattr("/", RandomAttributeName().c_str(), nullptr, 0) : -kENOSYS;
  EmitProbe("getxattr", "/", rc);
  return {};
}

void SetVolume(State::Volume v, std::string_view event) {
  Held held(g.volumeLock);
  g.volume = v;
  Emit("! volume " + std::string(event));
}

void Destroy() {
  void *privateData = g.privateData;
  if (g.ops.destroy)
    g.ops.destroy(privateData);
  Emit("! destroy");
}

std::string MainEvent(abi::fsp_fuse_env *env, int argc, char *argv[], size_t opsize, void *data) {
  std::string e = "! main opsize=" + std::to_string(opsize);
  if (!env) {
    e += " env=null";
  } else {
    auto call = [](auto *fn, auto arg) { return fn ? std::to_string(fn(arg)) : "null"; };
    e += " env=" + sc::Hex(env->environment) + " memalloc=" + SetOrNullFn(env->memalloc) +
         " memfree=" + SetOrNullFn(env->memfree) + " daemonize=" + call(env->daemonize, 1) +
         " set_signal_handlers=" + call(env->set_signal_handlers, nullptr) +
         " conv_to_win_path=" + SetOrNullFn(env->conv_to_win_path) +
         " winpid_to_pid=" + SetOrNullFn(env->winpid_to_pid) +
         " reserved=" + (env->reserved[0] || env->reserved[1] ? "set" : "null");
  }
  e += " data=" + SetOrNull(data) + " slots=" + sc::Hex(SlotMask()) +
       " opflags=" + sc::Hex(SlotWord(kFlagSlot)) + " " + std::to_string(argc);
  for (int i = 0; i < argc; ++i) {
    e += ' ';
    e += argv && argv[i] ? sc::Encode(argv[i]) : std::string("null");
  }
  return e;
}

// Before the mount, on the thread that called fsp_fuse_main_real: the capability word of
// `mount`, or the result to return at once.
struct Prelude {
  std::optional<unsigned> capable;
  int rc = 1;
};

Prelude AwaitMount() {
  std::string body;
  for (;;) {
    auto frame = NextFrame(body);
    if (g.exitRequested)
      return {std::nullopt, 0};
    if (!frame || frame->header == "return")
      return {std::nullopt, 1};
    auto f = sc::Split(frame->header);
    if (IsId(f[0])) {
      Emit(std::string(f[0]) + " closed");
      continue;
    }
    if (f[0] == "fail" && f.size() == 2) {
      if (auto n = sc::ParseNumber(f[1]))
        return {std::nullopt, static_cast<int>(*n)};
    }
    if (f[0] == "mount" && f.size() <= 2) {
      auto cap = f.size() == 2 ? sc::ParseNumber(f[1]) : std::optional<uint64_t>(kDefaultCapable);
      if (cap)
        return {U(*cap), 0};
    }
    if (!CommonCommand(f))
      EmitError("unknown command: " + std::string(frame->header));
  }
}

// Serves one channel from the `! main` event to the end; returns fsp_fuse_main_real's result.
int Run(void *data) {
  Prelude prelude = AwaitMount();
  if (!prelude.capable)
    return prelude.rc;
  Init(*prelude.capable, data);
  if (std::string refused = Probe(); !refused.empty()) {
    Emit("! abort " + refused);
    Destroy();
    return 1;
  }
  SetVolume(State::Volume::kLive, "created");
  server.Start();
  service.Start();
  server.WaitForEnd();
  service.Stop();
  server.WaitForRequests();
  SetVolume(State::Volume::kDeleted, "deleted");
  Destroy();
  server.Join();
  return 0;
}

void WriteStderr(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

std::wstring Variable(const wchar_t *name) {
  std::wstring value(512, L'\0');
  DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n >= value.size()) {
    value.resize(n);
    n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  }
  value.resize(n < value.size() ? n : 0);
  return value;
}

std::string Narrow(const std::wstring &w) {
  std::string out;
  for (wchar_t c : w)
    out += static_cast<char>(c < 0x80 ? c : '?');
  return out;
}

// One end of the channel; the controller made both, so neither open waits for it.
sc::UniqueFile OpenEnd(const std::wstring &path, DWORD access) {
  return sc::UniqueFile(::CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

} // namespace

STANDIN_API int fsp_fuse_main_real(abi::fsp_fuse_env *env, int argc, char *argv[],
                                   const abi::fuse_operations *ops, size_t opsize, void *data) {
  std::wstring toLayer = Variable(sc::kToLayerVariable);
  std::wstring fromLayer = Variable(sc::kFromLayerVariable);
  if (toLayer.empty() || fromLayer.empty()) {
    WriteStderr("parlin stand-in layer: PARLIN_STANDIN_TO_LAYER and PARLIN_STANDIN_FROM_LAYER "
                "must name the controller's channel\n");
    return 1;
  }
  sc::UniqueFile in = OpenEnd(toLayer, GENERIC_READ);
  sc::UniqueFile out = in ? OpenEnd(fromLayer, GENERIC_WRITE) : sc::UniqueFile();
  if (!out) {
    WriteStderr("parlin stand-in layer: cannot open the channel " +
                Narrow(in ? fromLayer : toLayer) + " (error " + std::to_string(::GetLastError()) +
                ")\n");
    return 1;
  }

  g.ops = {};
  if (ops)
    std::memcpy(&g.ops, ops, std::min(opsize, sizeof g.ops));
  g.privateData = data;
  g.statEx = false;
  g.caseInsensitive = false;
  g.deleteAccess = false;
  {
    Held held(g.volumeLock);
    g.volume = State::Volume::kNone;
  }
  g.exitRequested = false;
  g.notifyRc = 0;
  {
    Held held(g.identityLock);
    g.identity = {};
  }
  server.Reset();
  g.in = in.get();
  {
    Held held(g.sendLock);
    g.out = out.get();
  }
  g.active = true;
  if (std::wstring token = Variable(sc::kTokenVariable); !token.empty())
    Emit(std::string(sc::kHello) + sc::Encode(Narrow(token)));
  Emit(MainEvent(env, argc, argv, opsize, data));
  int rc = Run(data);
  tls.ours = false;
  g.active = false;
  {
    Held held(g.sendLock);
    g.out = nullptr;
  }
  g.in = nullptr;
  return rc;
}

STANDIN_API void fsp_fuse_exit(abi::fsp_fuse_env *, abi::fuse *f) {
  if (f != FuseInstance()) {
    EmitError("fsp_fuse_exit with an unknown fuse instance");
    return;
  }
  Emit("! exit");
  g.exitRequested = true;
  server.End();
}

STANDIN_API abi::fuse_context *fsp_fuse_get_context(abi::fsp_fuse_env *) {
  if (!tls.ours)
    FillContext(tls.ctx, CurrentIdentity(), g.active ? g.privateData.load() : nullptr);
  return &tls.ctx;
}

#if !defined(PARLIN_STANDIN_WITHOUT_OPT_PARSE)
// Parses nothing: parlin hands its options to fsp_fuse_main_real directly.
STANDIN_API int fsp_fuse_opt_parse(abi::fsp_fuse_env *, abi::fuse_args *, void *,
                                   const abi::fuse_opt *, abi::fuse_opt_proc_t) {
  return 0;
}
#endif

// fsp_fuse_opt_parse allocates nothing, so there is nothing to free.
STANDIN_API void fsp_fuse_opt_free_args(abi::fsp_fuse_env *, abi::fuse_args *) {}

#if !defined(PARLIN_STANDIN_WITHOUT_NOTIFY)
STANDIN_API int fsp_fuse_notify(abi::fsp_fuse_env *, abi::fuse *f, const char *path,
                                uint32_t action) {
  if (f != FuseInstance()) {
    EmitError("fsp_fuse_notify with an unknown fuse instance");
    return -kEINVAL;
  }
  std::string shown = path ? sc::Encode(path) : std::string("null");
  // The layer uses its volume object unchecked: outside its life this call would crash.
  Held held(g.volumeLock);
  if (g.volume != State::Volume::kLive) {
    if (!Emit("! fault notify-outside-volume " + shown))
      WriteStderr("parlin stand-in layer: fault: fsp_fuse_notify outside the volume's life\n");
    return 0;
  }
  Emit("! notify " + shown + " " + sc::Hex(action));
  return g.notifyRc;
}
#endif
