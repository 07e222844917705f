// A stand-in for WinFsp's FUSE layer (winfsp-x64.dll): instead of mounting, it hands what it
// receives to a controller over loopback TCP and calls the file system's operations on the
// controller's request. The line protocol is described in PROTOCOL.md beside this file.
#include "layer_abi.h"
#include "socket_lines.h"
#include "standin_codec.h"
#include "win_socket.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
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
using parlin::testing::LineReader;
using parlin::testing::UniqueSocket;
using parlin::testing::WsaSession;

constexpr unsigned kDefaultCapable = abi::kLayerCapable;
constexpr int kPollMs = 20;
constexpr size_t kCanary = 64;
constexpr unsigned char kCanaryByte = 0xA5;
// Keeps a mistyped size from exhausting memory.
constexpr uint64_t kMaxBuffer = uint64_t{64} << 20;
constexpr size_t kSlots = sizeof(abi::fuse_operations) / sizeof(void *);
constexpr size_t kFlagSlot = 38;
constexpr int kEINVAL = 22;
constexpr int kENOSYS = 40;
constexpr int kEACCES = 13;
constexpr int kEEXIST = 17;
constexpr int kEISDIR = 21;
constexpr int kENOTEMPTY = 41;
constexpr size_t kProbeLinkSize = 1024;

char fuseToken;
abi::fuse *FuseInstance() { return reinterpret_cast<abi::fuse *>(&fuseToken); }

struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  uint32_t umask = 0;
};

struct State {
  std::mutex sendMutex;
  SOCKET sock = INVALID_SOCKET; // guarded by sendMutex
  abi::fuse_operations ops{};
  std::atomic<bool> active{false};
  std::atomic<void *> privateData{nullptr};
  std::atomic<bool> statEx{false};
  // The layer's volume object: it exists only between a successful start-up and the
  // teardown, and fsp_fuse_notify is valid only then.
  std::mutex volumeMutex;
  enum class Volume { kNone, kLive, kDeleted } volume = Volume::kNone; // guarded by volumeMutex
  std::atomic<bool> caseInsensitive{false};
  std::atomic<bool> deleteAccess{false};
  std::atomic<bool> exitRequested{false};
  std::atomic<int> notifyRc{0};
  std::mutex identityMutex;
  Identity identity;
  std::mutex flightMutex;
  std::condition_variable flightDone;
  int inFlight = 0;
};
State g;

bool Emit(const std::string &line) {
  std::lock_guard lock(g.sendMutex);
  if (g.sock == INVALID_SOCKET)
    return false;
  return parlin::testing::SendAll(g.sock, line + "\n");
}

void EmitError(std::string_view what) { Emit("! error " + sc::Encode(what)); }

Identity CurrentIdentity() {
  std::lock_guard lock(g.identityMutex);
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
class Guarded {
public:
  Guarded(size_t size, unsigned char fill) : bytes_(size + kCanary, kCanaryByte), size_(size) {
    std::fill_n(bytes_.begin(), size, fill);
  }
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
  std::vector<unsigned char> bytes_;
  size_t size_;
};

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

std::string DataField(const Guarded &buf, int rc) {
  return sc::Encode(rc > 0 ? buf.view(static_cast<size_t>(rc)) : std::string_view());
}

// The argument fields of one request: positional ones in order, then key=value options.
class Request {
public:
  explicit Request(std::vector<std::string_view> fields) : fields_(std::move(fields)) {}

  // A text field; `null` gives a null pointer.
  struct Text {
    const std::string *s = nullptr;
    const char *c_str() const { return s ? s->c_str() : nullptr; }
    size_t size() const { return s ? s->size() : 0; }
  };

  Text NextText() {
    std::string_view f = Take();
    if (f == "null")
      return {};
    auto decoded = sc::Decode(f);
    if (!decoded) {
      bad_ = true;
      return {};
    }
    store_.push_back(std::move(*decoded));
    return {&store_.back()};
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
  bool Ok() const { return !bad_ && next_ + used_.size() == fields_.size(); }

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

std::string OpGetattr(Request &r) {
  auto path = r.NextText();
  if (!r.Ok())
    return kBad;
  bool ex = g.statEx;
  Guarded st(StatSize(ex), 0);
  int rc = g.ops.getattr(path.c_str(), reinterpret_cast<abi::fuse_stat *>(st.data()));
  return StatReply(rc, st, ex);
}

std::string OpFgetattr(Request &r) {
  auto path = r.NextText();
  auto fh = r.NextNumber();
  auto fi = r.FileInfo(fh);
  if (!r.Ok())
    return kBad;
  bool ex = g.statEx;
  Guarded st(StatSize(ex), 0);
  int rc = g.ops.fgetattr(path.c_str(), reinterpret_cast<abi::fuse_stat *>(st.data()), &fi);
  return StatReply(rc, st, ex);
}

std::string OpReadlink(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte);
  int rc = g.ops.readlink(path.c_str(), buf.data(), size);
  return Rc(rc) + " " + CStringField(buf) + buf.Mark();
}

std::string OpMknod(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber();
  auto dev = r.NextNumber();
  return r.Ok() ? Rc(g.ops.mknod(path.c_str(), U(mode), U(dev))) : kBad;
}

std::string OpMkdir(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber();
  return r.Ok() ? Rc(g.ops.mkdir(path.c_str(), U(mode))) : kBad;
}

std::string OpUnlink(Request &r) {
  auto path = r.NextText();
  return r.Ok() ? Rc(g.ops.unlink(path.c_str())) : kBad;
}

std::string OpRmdir(Request &r) {
  auto path = r.NextText();
  return r.Ok() ? Rc(g.ops.rmdir(path.c_str())) : kBad;
}

template <int (*abi::fuse_operations::*Slot)(const char *, const char *)>
std::string OpTwoPaths(Request &r) {
  auto a = r.NextText();
  auto b = r.NextText();
  return r.Ok() ? Rc((g.ops.*Slot)(a.c_str(), b.c_str())) : kBad;
}

std::string OpChmod(Request &r) {
  auto path = r.NextText();
  auto mode = r.NextNumber();
  return r.Ok() ? Rc(g.ops.chmod(path.c_str(), U(mode))) : kBad;
}

std::string OpChown(Request &r) {
  auto path = r.NextText();
  auto uid = r.NextNumber();
  auto gid = r.NextNumber();
  return r.Ok() ? Rc(g.ops.chown(path.c_str(), U(uid), U(gid))) : kBad;
}

std::string OpTruncate(Request &r) {
  auto path = r.NextText();
  auto size = r.NextNumber();
  return r.Ok() ? Rc(g.ops.truncate(path.c_str(), S(size))) : kBad;
}

std::string OpFtruncate(Request &r) {
  auto path = r.NextText();
  auto size = r.NextNumber();
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? Rc(g.ops.ftruncate(path.c_str(), S(size), &fi)) : kBad;
}

std::string FileInfoReply(int rc, const abi::fuse_file_info &fi) {
  return Rc(rc) + " " + std::to_string(static_cast<uint64_t>(fi.fh)) + " " + sc::Hex(fi.bits);
}

std::string OpOpen(Request &r) {
  auto path = r.NextText();
  auto flags = r.NextNumber();
  if (!r.Ok())
    return kBad;
  abi::fuse_file_info fi{};
  fi.flags = I(flags);
  int rc = g.ops.open(path.c_str(), &fi);
  return FileInfoReply(rc, fi);
}

std::string OpCreate(Request &r) {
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

std::string OpOpendir(Request &r) {
  auto path = r.NextText();
  auto fi = r.FileInfo(0);
  if (!r.Ok())
    return kBad;
  int rc = g.ops.opendir(path.c_str(), &fi);
  return FileInfoReply(rc, fi);
}

std::string OpRead(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  auto off = r.NextNumber();
  auto fi = r.FileInfo(r.NextNumber());
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte);
  int rc = g.ops.read(path.c_str(), buf.data(), size, S(off), &fi);
  return Rc(rc) + " " + DataField(buf, rc) + buf.Mark();
}

std::string OpWrite(Request &r) {
  auto path = r.NextText();
  auto off = r.NextNumber();
  auto fh = r.NextNumber();
  auto data = r.NextText();
  auto fi = r.FileInfo(fh);
  if (!r.Ok())
    return kBad;
  return Rc(g.ops.write(path.c_str(), data.c_str(), data.size(), S(off), &fi));
}

std::string OpStatfs(Request &r) {
  auto path = r.NextText();
  if (!r.Ok())
    return kBad;
  Guarded buf(sizeof(abi::fuse_statvfs), 0);
  int rc = g.ops.statfs(path.c_str(), reinterpret_cast<abi::fuse_statvfs *>(buf.data()));
  return Rc(rc) + " " + StatvfsToken(buf.data()) + buf.Mark();
}

template <int (*abi::fuse_operations::*Slot)(const char *, abi::fuse_file_info *)>
std::string OpWithFileInfo(Request &r) {
  auto path = r.NextText();
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? Rc((g.ops.*Slot)(path.c_str(), &fi)) : kBad;
}

template <int (*abi::fuse_operations::*Slot)(const char *, int, abi::fuse_file_info *)>
std::string OpSync(Request &r) {
  auto path = r.NextText();
  auto datasync = r.NextNumber();
  auto fi = r.FileInfo(r.NextNumber());
  return r.Ok() ? Rc((g.ops.*Slot)(path.c_str(), I(datasync), &fi)) : kBad;
}

std::string OpSetxattr(Request &r) {
  auto path = r.NextText();
  auto name = r.NextText();
  auto value = r.NextText();
  auto flags = r.NextNumber();
  if (!r.Ok())
    return kBad;
  return Rc(g.ops.setxattr(path.c_str(), name.c_str(), value.c_str(), value.size(), I(flags)));
}

std::string OpGetxattr(Request &r) {
  auto path = r.NextText();
  auto name = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte);
  int rc = g.ops.getxattr(path.c_str(), name.c_str(), size ? buf.data() : nullptr, size);
  return Rc(rc) + " " + DataField(buf, rc) + buf.Mark();
}

std::string OpListxattr(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte);
  int rc = g.ops.listxattr(path.c_str(), size ? buf.data() : nullptr, size);
  return Rc(rc) + " " + DataField(buf, rc) + buf.Mark();
}

std::string OpRemovexattr(Request &r) {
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

std::string OpReaddir(Request &r) {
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

std::string OpAccess(Request &r) {
  auto path = r.NextText();
  auto mask = r.NextNumber();
  return r.Ok() ? Rc(g.ops.access(path.c_str(), I(mask))) : kBad;
}

std::string OpUtimens(Request &r) {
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

std::string OpGetpath(Request &r) {
  auto path = r.NextText();
  auto size = r.NextSize();
  auto fi = r.FileInfo(r.NextNumber());
  if (!r.Ok())
    return kBad;
  Guarded buf(size, kCanaryByte);
  int rc = g.ops.getpath(path.c_str(), buf.data(), size, &fi);
  return Rc(rc) + " " + CStringField(buf) + buf.Mark();
}

template <int (*abi::fuse_operations::*Slot)(const char *, const abi::fuse_timespec *)>
std::string OpSetTime(Request &r) {
  auto path = r.NextText();
  abi::fuse_timespec ts{};
  bool none = r.NextIsNull();
  if (!none) {
    auto parsed = r.NextTime();
    ts = {parsed.sec, parsed.nsec};
  }
  return r.Ok() ? Rc((g.ops.*Slot)(path.c_str(), none ? nullptr : &ts)) : kBad;
}

using Handler = std::string (*)(Request &);

std::string OpChflags(Request &r) {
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
  std::mutex mutex;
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
  std::lock_guard lock(win.mutex);
  OpenFile &file = win.files[FileKey(h.path)];
  ++file.count;
  file.deletePending = file.deletePending || deleteOnClose;
  uint64_t id = win.next++;
  win.handles.emplace(id, std::move(h));
  return id;
}

std::optional<WinHandle> FindHandle(uint64_t id) {
  std::lock_guard lock(win.mutex);
  auto it = win.handles.find(id);
  if (it == win.handles.end())
    return std::nullopt;
  return it->second;
}

int CallGetattr(const std::string &path, abi::fuse_stat_ex &st) {
  st = {};
  return g.ops.getattr ? g.ops.getattr(path.c_str(), &st.st) : -kENOSYS;
}

// The layer falls back on getattr when the file system has no fgetattr.
int CallFgetattr(const WinHandle &h, abi::fuse_stat_ex &st) {
  st = {};
  abi::fuse_file_info fi = h.fi;
  if (!g.ops.fgetattr)
    return CallGetattr(h.path, st);
  return g.ops.fgetattr(h.path.c_str(), &st.st, &fi);
}

bool IsDir(const abi::fuse_stat_ex &st) { return (st.st.st_mode & abi::kSIfMt) == abi::kSIfDir; }
bool IsLink(const abi::fuse_stat_ex &st) { return (st.st.st_mode & abi::kSIfMt) == abi::kSIfLnk; }

// Calls through a handle: the layer skips an operation the file system does not have.
template <typename... A> int Through(int (*op)(const char *, A...), const WinHandle &h, A... args) {
  return op ? op(h.path.c_str(), args...) : 0;
}

int CallChflags(const std::string &path, uint32_t flags) {
  if (!g.statEx || !g.ops.chflags)
    return 0;
  return g.ops.chflags(path.c_str(), flags);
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

// The end of a create or an overwrite: the attributes asked for, then fgetattr.
std::string SetAttributesAndKeep(WinHandle h, uint32_t attrs, bool deleteOnClose) {
  int rc = CallChflags(h.path, attrs);
  abi::fuse_stat_ex st{};
  if (rc == 0)
    rc = CallFgetattr(h, st);
  if (rc != 0) {
    Abandon(h);
    return HandleReply(rc, 0);
  }
  return HandleReply(0, AddHandle(std::move(h), deleteOnClose));
}

// Opens an existing entry: getattr (the entry's security comes from it), the delete check
// when the open asks for delete-on-close, then open, opendir or nothing for a link.
int OpenExisting(const std::string &path, int access, bool deleteOnClose, WinHandle &h) {
  abi::fuse_stat_ex st{};
  if (int rc = CallGetattr(path, st); rc != 0)
    return rc;
  if (deleteOnClose && g.deleteAccess && g.ops.access) {
    if (int rc = g.ops.access(path.c_str(), abi::kDeleteOk); rc != 0)
      return rc;
  }
  h.path = path;
  h.fi = {};
  h.fi.flags = access;
  if (IsLink(st)) {
    h.kind = WinHandle::Kind::kLink;
    return 0;
  }
  if (IsDir(st)) {
    h.kind = WinHandle::Kind::kDir;
    return g.ops.opendir ? g.ops.opendir(path.c_str(), &h.fi) : 0;
  }
  h.kind = WinHandle::Kind::kFile;
  return g.ops.open ? g.ops.open(path.c_str(), &h.fi) : -kENOSYS;
}

int AccessOption(Request &r, bool &append) {
  append = r.Option("append", 0) != 0;
  int access = I(r.Option("access", abi::kORdWr));
  return append ? abi::kOWrOnly : access;
}

std::string WinOpen(Request &r) {
  auto path = r.NextText();
  bool append = false;
  int access = AccessOption(r, append);
  bool deleteOnClose = r.Option("delete", 0) != 0;
  if (!r.Ok() || !path.s)
    return kBad;
  WinHandle h;
  h.append = append;
  if (int rc = OpenExisting(*path.s, access, deleteOnClose, h); rc != 0)
    return HandleReply(rc, 0);
  return HandleReply(0, AddHandle(std::move(h), deleteOnClose));
}

// A new file: the layer looks the name up (and goes on whatever it finds: the file system's
// exclusive create refuses an existing name), creates it, sets its attributes, describes it.
std::string WinCreate(Request &r) {
  auto path = r.NextText();
  bool append = false;
  AccessOption(r, append);
  auto mode = U(r.Option("mode", 0x1ff));
  auto attrs = U(r.Option("attrs", abi::kUfArchive));
  bool deleteOnClose = r.Option("delete", 0) != 0;
  if (!r.Ok() || !path.s)
    return kBad;
  abi::fuse_stat_ex existing{};
  CallGetattr(*path.s, existing);
  WinHandle h;
  h.path = *path.s;
  h.append = append;
  h.fi.flags = abi::kCreateFlags;
  if (int rc = g.ops.create ? g.ops.create(h.path.c_str(), mode, &h.fi) : -kENOSYS; rc != 0)
    return HandleReply(rc, 0);
  return SetAttributesAndKeep(std::move(h), attrs, deleteOnClose);
}

std::string WinMkdir(Request &r) {
  auto path = r.NextText();
  auto mode = U(r.Option("mode", 0x1ff));
  if (!r.Ok() || !path.s)
    return kBad;
  if (int rc = g.ops.mkdir ? g.ops.mkdir(path.s->c_str(), mode) : -kENOSYS; rc != 0)
    return HandleReply(rc, 0);
  WinHandle h;
  h.path = *path.s;
  h.kind = WinHandle::Kind::kDir;
  if (int rc = g.ops.opendir ? g.ops.opendir(h.path.c_str(), &h.fi) : 0; rc != 0)
    return HandleReply(rc, 0);
  return HandleReply(0, AddHandle(std::move(h), false));
}

// Emptying an existing file (CREATE_ALWAYS, TRUNCATE_EXISTING, OPEN_ALWAYS on a file that
// exists): the open of an existing entry, then ftruncate to 0, the attributes, fgetattr.
std::string WinOverwrite(Request &r) {
  auto path = r.NextText();
  bool append = false;
  int access = AccessOption(r, append);
  auto attrs = U(r.Option("attrs", abi::kUfArchive));
  if (!r.Ok() || !path.s)
    return kBad;
  WinHandle h;
  h.append = append;
  if (int rc = OpenExisting(*path.s, access, false, h); rc != 0)
    return HandleReply(rc, 0);
  if (h.kind != WinHandle::Kind::kFile) {
    Abandon(h);
    return HandleReply(-kEISDIR, 0);
  }
  int rc = g.ops.ftruncate  ? g.ops.ftruncate(h.path.c_str(), 0, &h.fi)
           : g.ops.truncate ? g.ops.truncate(h.path.c_str(), 0)
                            : -kENOSYS;
  if (rc != 0) {
    Abandon(h);
    return HandleReply(rc, 0);
  }
  return SetAttributesAndKeep(std::move(h), attrs, false);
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

std::string WinRead(Request &r) {
  auto a = NextHandle(r);
  auto size = r.NextSize();
  auto off = r.NextNumber();
  if (!r.Ok() || !a.h)
    return kBad;
  Guarded buf(size, kCanaryByte);
  int rc =
      g.ops.read ? g.ops.read(a.h->path.c_str(), buf.data(), size, S(off), &a.h->fi) : -kENOSYS;
  return Rc(rc) + " " + DataField(buf, rc) + buf.Mark();
}

// Every write is preceded by fgetattr; a write to the end of the file (an append-only handle,
// or the offset `end`) takes its offset from that answer.
std::string WinWrite(Request &r) {
  auto a = NextHandle(r);
  auto where = r.NextText();
  auto data = r.NextText();
  if (!r.Ok() || !a.h || !where.s)
    return kBad;
  bool toEnd = a.h->append || *where.s == "end";
  auto off = toEnd ? std::optional<uint64_t>(0) : sc::ParseNumber(*where.s);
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
std::string WinFlush(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  if (int rc = Through(g.ops.fsync, *a.h, 0, &a.h->fi); rc != 0)
    return Rc(rc);
  abi::fuse_stat_ex st{};
  return Rc(CallFgetattr(*a.h, st));
}

std::string WinGetinfo(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  abi::fuse_stat_ex st{};
  int rc = CallFgetattr(*a.h, st);
  return Rc(rc) + " " + StatToken(&st, g.statEx);
}

std::string WinSetsize(Request &r) {
  auto a = NextHandle(r);
  auto size = r.NextNumber();
  if (!r.Ok() || !a.h)
    return kBad;
  if (g.ops.ftruncate)
    return Rc(g.ops.ftruncate(a.h->path.c_str(), S(size), &a.h->fi));
  return Rc(g.ops.truncate ? g.ops.truncate(a.h->path.c_str(), S(size)) : -kENOSYS);
}

// Attributes and times, each only when asked, in the layer's order, then fgetattr.
std::string WinSetinfo(Request &r) {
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
    if (int rc = CallChflags(path, U(*attrs)); rc != 0)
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

std::string Parent(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string Child(const std::string &dir, const std::string &name) {
  if (name == ".")
    return dir;
  if (name == "..")
    return Parent(dir);
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Lists with the information Windows gets: the filler's stat, or getattr for an entry that
// came without one or is a link; the root has no "." and "..".
std::string WinList(Request &r) {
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
std::string WinDelete(Request &r) {
  auto a = NextHandle(r);
  if (!r.Ok() || !a.h)
    return kBad;
  if (g.deleteAccess && g.ops.access) {
    if (int rc = g.ops.access(a.h->path.c_str(), abi::kDeleteOk); rc != 0)
      return Rc(rc);
  }
  if (int rc = EmptinessCheck(*a.h); rc != 0)
    return Rc(rc);
  std::lock_guard lock(win.mutex);
  win.files[FileKey(a.h->path)].deletePending = true;
  return Rc(0);
}

bool SameIgnoringCase(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The layer looks the new name up first and refuses what Windows refuses; the handle keeps
// its old path.
std::string WinRename(Request &r) {
  auto a = NextHandle(r);
  auto to = r.NextText();
  bool replace = r.Option("replace", 0) != 0;
  if (!r.Ok() || !a.h || !to.s)
    return kBad;
  bool caseOnly = g.caseInsensitive && SameIgnoringCase(a.h->path, *to.s);
  abi::fuse_stat_ex st{};
  if (CallGetattr(*to.s, st) == 0 && !caseOnly) {
    if (!replace)
      return Rc(-kEEXIST);
    if (IsDir(st))
      return Rc(-kEACCES);
  }
  return Rc(g.ops.rename ? g.ops.rename(a.h->path.c_str(), to.s->c_str()) : -kENOSYS);
}

// CloseHandle. At the last close of a file marked for deletion the entry goes first (its
// result is not looked at: Windows has already been told yes), then flush and release, on
// every close, written to or not; a directory gets releasedir.
std::string WinClose(Request &r) {
  auto id = r.NextNumber();
  if (!r.Ok())
    return kBad;
  WinHandle h;
  bool remove = false;
  {
    std::lock_guard lock(win.mutex);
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
      int rc = EmptinessCheck(h);
      if (rc == 0)
        rc = g.ops.rmdir ? g.ops.rmdir(h.path.c_str()) : -kENOSYS;
      deleted = Rc(rc);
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
    {"win.open", WinOpen},           {"win.create", WinCreate},   {"win.mkdir", WinMkdir},
    {"win.overwrite", WinOverwrite}, {"win.read", WinRead},       {"win.write", WinWrite},
    {"win.flush", WinFlush},         {"win.getinfo", WinGetinfo}, {"win.setsize", WinSetsize},
    {"win.setinfo", WinSetinfo},     {"win.list", WinList},       {"win.delete", WinDelete},
    {"win.rename", WinRename},       {"win.close", WinClose},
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

std::string HandleRequest(const std::string &line) {
  auto fields = sc::Split(line);
  std::string id(fields[0]);
  if (fields.size() < 2)
    return id + " " + kBad;
  auto winOp = std::find_if(std::begin(kWinOps), std::end(kWinOps),
                            [&](const WinEntry &e) { return e.name == fields[1]; });
  if (winOp != std::end(kWinOps)) {
    Request r({fields.begin() + 2, fields.end()});
    return id + " " + winOp->handler(r);
  }
  auto op = std::find_if(std::begin(kOps), std::end(kOps),
                         [&](const OpEntry &e) { return e.name == fields[1]; });
  if (op == std::end(kOps))
    return id + " " + kBad;
  if (SlotWord(op->slot) == 0)
    return id + " absent";
  Request r({fields.begin() + 2, fields.end()});
  return id + " " + op->handler(r);
}

void FinishRequest() {
  std::lock_guard lock(g.flightMutex);
  if (--g.inFlight == 0)
    g.flightDone.notify_all();
}

// Request threads wait for the next request when done: under Wine, starting a thread costs
// milliseconds, more than most operations. A request never waits for a busy thread: when
// none is idle, a new one starts, so any number can be in the file system at once.
class WorkerPool {
public:
  void Submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error &) {
        // No thread to be had: the request runs here, as its line's reader waits.
        std::function<void()> mine = std::move(jobs_.back());
        jobs_.pop_back();
        lock.unlock();
        mine();
        return;
      }
    }
    wake_.notify_one();
  }

  // After the last request: every thread leaves the layer's code before the call returns,
  // as the DLL may be unloaded then.
  void StopAndJoin() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread &t : threads)
      t.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty())
        return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
WorkerPool pool;

void Dispatch(const std::string &line) {
  Identity id = CurrentIdentity();
  void *privateData = g.privateData;
  {
    std::lock_guard lock(g.flightMutex);
    ++g.inFlight;
  }
  pool.Submit([line, id, privateData] {
    AdoptContext(id, privateData);
    Emit(HandleRequest(line));
    FinishRequest();
  });
}

void WaitForRequests() {
  std::unique_lock lock(g.flightMutex);
  g.flightDone.wait(lock, [] { return g.inFlight == 0; });
}

// The layer stops on Ctrl-C, Ctrl-Break and the closing of the console. Its handler is in place
// before init, so a handler the program installs later runs before it.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char *name = event == CTRL_C_EVENT       ? "ctrl-c"
                     : event == CTRL_BREAK_EVENT ? "ctrl-break"
                     : event == CTRL_CLOSE_EVENT ? "close"
                                                 : nullptr;
  if (!name)
    return FALSE;
  Emit(std::string("! stop ") + name);
  g.exitRequested = true;
  return TRUE;
}

// Commands accepted in every state. False when the line is none of them.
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
      std::lock_guard lock(g.identityMutex);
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
  std::lock_guard lock(g.volumeMutex);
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

// Serves one connection from the `! main` event to the end; returns fsp_fuse_main_real's result.
int Serve(SOCKET sock, void *data) {
  LineReader reader(sock);
  std::string line;
  auto next = [&] {
    for (;;) {
      if (g.exitRequested)
        return false;
      switch (reader.Next(line, kPollMs)) {
      case LineReader::Status::kLine:
        return true;
      case LineReader::Status::kClosed:
        return false;
      case LineReader::Status::kIdle:
        break;
      }
    }
  };

  unsigned capable = kDefaultCapable;
  for (;;) {
    if (!next())
      return g.exitRequested ? 0 : 1;
    auto f = sc::Split(line);
    if (IsId(f[0])) {
      Emit(std::string(f[0]) + " closed");
      continue;
    }
    if (f[0] == "fail" && f.size() == 2) {
      if (auto n = sc::ParseNumber(f[1]))
        return static_cast<int>(*n);
    }
    if (f[0] == "mount" && f.size() <= 2) {
      auto cap = f.size() == 2 ? sc::ParseNumber(f[1]) : std::optional<uint64_t>(kDefaultCapable);
      if (cap) {
        capable = U(*cap);
        break;
      }
    }
    if (!CommonCommand(f))
      EmitError("unknown command: " + line);
  }

  Init(capable, data);
  if (std::string refused = Probe(); !refused.empty()) {
    Emit("! abort " + refused);
    Destroy();
    return 1;
  }
  SetVolume(State::Volume::kLive, "created");
  bool awaitReturn = false;
  while (next()) {
    auto f = sc::Split(line);
    if (IsId(f[0])) {
      Dispatch(line);
    } else if (line == "unmount") {
      awaitReturn = true;
      break;
    } else if (line == "return") {
      break;
    } else if (line == "interrupt") {
      // What a user's Ctrl-C does: every handler of the console's processes sees it.
      if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        EmitError("cannot raise Ctrl-C: " + std::to_string(::GetLastError()));
    } else if (!CommonCommand(f)) {
      EmitError("unknown command: " + line);
    }
  }
  WaitForRequests();
  SetVolume(State::Volume::kDeleted, "deleted");
  Destroy();
  while (awaitReturn && next()) {
    auto f = sc::Split(line);
    if (line == "return")
      break;
    if (IsId(f[0]))
      Emit(std::string(f[0]) + " closed");
    else if (!CommonCommand(f))
      EmitError("unknown command: " + line);
  }
  return 0;
}

void WriteStderr(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

int ControllerPort() {
  wchar_t buf[32];
  DWORD n = ::GetEnvironmentVariableW(L"PARLIN_STANDIN_PORT", buf, 32);
  if (n == 0 || n >= 32)
    return 0;
  int port = 0;
  for (DWORD i = 0; i < n; ++i) {
    if (buf[i] < L'0' || buf[i] > L'9' || port > 65535)
      return 0;
    port = port * 10 + (buf[i] - L'0');
  }
  return port <= 65535 ? port : 0;
}

// The controller's secret, when it set one, so that it can tell its own child's connection
// from any other local program's.
std::string ControllerToken() {
  wchar_t buf[256];
  DWORD n = ::GetEnvironmentVariableW(L"PARLIN_STANDIN_TOKEN", buf, 256);
  if (n == 0 || n >= 256)
    return {};
  std::string token;
  for (DWORD i = 0; i < n; ++i)
    token += static_cast<char>(buf[i] < 0x80 ? buf[i] : '?');
  return token;
}

} // namespace

STANDIN_API int fsp_fuse_main_real(abi::fsp_fuse_env *env, int argc, char *argv[],
                                   const abi::fuse_operations *ops, size_t opsize, void *data) {
  int port = ControllerPort();
  if (port == 0) {
    WriteStderr("parlin stand-in layer: PARLIN_STANDIN_PORT is not set to a port\n");
    return 1;
  }
  WsaSession wsa;
  UniqueSocket sock = parlin::testing::NewLoopbackSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!wsa.ok() || !sock ||
      ::connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    WriteStderr("parlin stand-in layer: cannot connect to 127.0.0.1:" + std::to_string(port) +
                "\n");
    return 1;
  }
  parlin::testing::SetNoDelay(sock.get());

  g.ops = {};
  if (ops)
    std::memcpy(&g.ops, ops, std::min(opsize, sizeof g.ops));
  g.privateData = data;
  g.statEx = false;
  g.caseInsensitive = false;
  g.deleteAccess = false;
  {
    std::lock_guard lock(g.volumeMutex);
    g.volume = State::Volume::kNone;
  }
  g.exitRequested = false;
  g.notifyRc = 0;
  {
    std::lock_guard lock(g.identityMutex);
    g.identity = {};
  }
  {
    std::lock_guard lock(g.sendMutex);
    g.sock = sock.get();
  }
  g.active = true;
  if (std::string token = ControllerToken(); !token.empty())
    Emit("! hello " + sc::Encode(token));
  Emit(MainEvent(env, argc, argv, opsize, data));
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  int rc = Serve(sock.get(), data);
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  pool.StopAndJoin();
  tls.ours = false;
  g.active = false;
  {
    std::lock_guard lock(g.sendMutex);
    g.sock = INVALID_SOCKET;
  }
  return rc;
}

STANDIN_API void fsp_fuse_exit(abi::fsp_fuse_env *, abi::fuse *f) {
  if (f != FuseInstance()) {
    EmitError("fsp_fuse_exit with an unknown fuse instance");
    return;
  }
  Emit("! exit");
  g.exitRequested = true;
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
  std::lock_guard lock(g.volumeMutex);
  if (g.volume != State::Volume::kLive) {
    if (!Emit("! fault notify-outside-volume " + shown))
      WriteStderr("parlin stand-in layer: fault: fsp_fuse_notify outside the volume's life\n");
    return 0;
  }
  Emit("! notify " + shown + " " + sc::Hex(action));
  return g.notifyRc;
}
#endif
