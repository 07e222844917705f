/*
 * Runs the test's end of a two-pipe channel to the layer and turns incoming frames into results a
 * test can wait for. The constructor makes both pipes, the test hands on their names and the
 * secret, and Accept must succeed before a send can work. From then on a reader thread sorts
 * frames into replies, events, notifications, errors and faults under mutex_ and signals changed_,
 * on which the waiting methods sleep. A request carries an id that pairs it with its reply; the
 * Win methods build on this, composing the request line and unpacking the reply's fields.
 */
#include "standin_controller.h"

#include "protocol/frames.h"
#include "protocol/win_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

namespace parlin::testing {
namespace protocol = parlin::protocol;

// Items without '=' are dropped, the key ends at the first '=', and a later duplicate replaces an
// earlier one: "a=1,b,a=x=y" gives only a, with the value "x=y".
std::map<std::string, std::string> KeyValues(std::string_view text, char separator) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t end = text.find(separator);
    std::string_view item = text.substr(0, end);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos)
      out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    // After the last item end is npos, and end + 1 would wrap to 0: remove_prefix would take
    // nothing and the loop would never end.
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<int> Reply::code() const {
  auto n = protocol::ParseNumber(rc);
  if (!n)
    return std::nullopt;
  return static_cast<int>(*n);
}

std::string Reply::Text(size_t i) const {
  if (i >= fields.size())
    return "<missing field>";
  return protocol::Decode(fields[i]).value_or("<malformed field>");
}

namespace {

std::atomic<unsigned> pipeCount{0};

std::string NewToken() {
  std::random_device random;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i)
    token += kHex[random() & 0xF];
  return token;
}

// One end of a byte pipe that only this machine may open, and only once.
UniqueHandle MakePipe(const std::wstring &name, DWORD direction) {
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes the call fail when the name already exists. Overlapped
  // mode is what lets Complete give up on an operation that is still pending.
  return UniqueHandle(::CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16,
      1 << 16, 0, nullptr));
}

// An overlapped operation on `h`, waited for until `timeoutMs` or until `stop` is set; the
// operation is cancelled then. The bytes moved, or nothing when it failed.
std::optional<DWORD> Complete(HANDLE h, OVERLAPPED &ov, BOOL started, HANDLE stop,
                              DWORD timeoutMs) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING)
    return std::nullopt;
  // The operation's event comes first because WaitForMultipleObjects reports the lowest signalled
  // index: a finished operation wins over a stop set at the same time.
  HANDLE waits[2] = {ov.hEvent, stop};
  DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeoutMs);
  DWORD done = 0;
  // CancelIoEx only asks for the cancellation. The blocking GetOverlappedResult then waits until
  // the system has let go of the OVERLAPPED and the buffer, which belong to the caller and may
  // vanish on return.
  if (w != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &done, TRUE);
    return std::nullopt;
  }
  if (!::GetOverlappedResult(h, &ov, &done, FALSE))
    return std::nullopt;
  return done;
}

struct Overlapped {
  OVERLAPPED ov{};
  UniqueHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Overlapped() { ov.hEvent = event.get(); }
};

// A client that opened the pipe before this call shows up as ERROR_PIPE_CONNECTED, which is
// success. Otherwise Complete reads the error left by ConnectNamedPipe to tell pending from
// failed.
bool Connect(HANDLE pipe, HANDLE stop, DWORD timeoutMs) {
  Overlapped o;
  if (::ConnectNamedPipe(pipe, &o.ov) || ::GetLastError() == ERROR_PIPE_CONNECTED)
    return true;
  return Complete(pipe, o.ov, FALSE, stop, timeoutMs).has_value();
}

// Writes at most 1 MiB at a time, each chunk with its own kWait limit, so 2.5 MiB takes at least
// three writes. False can come after part of the bytes went out. A write of 0 bytes counts as
// failure, or the loop could spin.
bool WriteAll(HANDLE pipe, std::string_view bytes, HANDLE stop) {
  while (!bytes.empty()) {
    Overlapped o;
    DWORD chunk = bytes.size() > (1u << 20) ? (1u << 20) : static_cast<DWORD>(bytes.size());
    BOOL started = ::WriteFile(pipe, bytes.data(), chunk, nullptr, &o.ov);
    auto put = Complete(pipe, o.ov, started, stop, static_cast<DWORD>(kWait.count()));
    if (!put || *put == 0)
      return false;
    bytes.remove_prefix(*put);
  }
  return true;
}

} // namespace

StandinController::StandinController() : token_(NewToken()) {
  presented_ = token_;
  std::wstring base = L"\\\\.\\pipe\\parlin-standin-" + std::to_wstring(::GetCurrentProcessId()) +
                      L"-" + std::to_wstring(pipeCount++) + L"-" + Wide(token_.substr(0, 8));
  toName_ = base + L"-to-layer";
  fromName_ = base + L"-from-layer";
  to_ = MakePipe(toName_, PIPE_ACCESS_OUTBOUND);
  from_ = MakePipe(fromName_, PIPE_ACCESS_INBOUND);
  stop_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Setting stop_ cancels the reader's unlimited read; without it the join below would hang while
// the layer keeps its end open.
StandinController::~StandinController() {
  ::SetEvent(stop_.get());
  if (reader_.joinable())
    reader_.join();
  // The reader has ended, so faults_ can be read without mutex_. A test that expects a fault
  // empties the list first with TakeFaults.
  for (const std::string &fault : faults_)
    ADD_FAILURE() << "the real layer would crash here: " << fault;
}

std::vector<std::wstring> StandinController::Environment() const {
  return {std::wstring(protocol::kToLayerVariable) + L"=" + toName_,
          std::wstring(protocol::kFromLayerVariable) + L"=" + fromName_,
          std::wstring(protocol::kTokenVariable) + L"=" + Wide(presented_)};
}

void StandinController::Export() const {
  ::SetEnvironmentVariableW(protocol::kToLayerVariable, toName_.c_str());
  ::SetEnvironmentVariableW(protocol::kFromLayerVariable, fromName_.c_str());
  ::SetEnvironmentVariableW(protocol::kTokenVariable, Wide(presented_).c_str());
}

void StandinController::Unexport() {
  for (const wchar_t *name :
       {protocol::kToLayerVariable, protocol::kFromLayerVariable, protocol::kTokenVariable})
    ::SetEnvironmentVariableW(name, nullptr);
}

// End of channel, timeout, stop and error all come back as 0. The size is cut to 1 GiB to fit a
// DWORD, and a short read is normal.
size_t StandinController::ReadSome(void *p, size_t n, DWORD timeoutMs) {
  Overlapped o;
  DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  BOOL started = ::ReadFile(from_.get(), p, chunk, nullptr, &o.ov);
  return Complete(from_.get(), o.ov, started, stop_.get(), timeoutMs).value_or(0);
}

bool StandinController::Accept(std::chrono::milliseconds timeout) {
  if (!ready() || connected_)
    return false;
  // One deadline covers both connects and the whole first frame: with 5000 ms, of which the first
  // pipe took 1200, the rest shares 3800.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Clamped at 0, since a negative count cast to DWORD would become a huge wait, and -1 would be
    // INFINITE.
    return static_cast<DWORD>(std::max<int64_t>(ms.count(), 0));
  };
  if (!Connect(to_.get(), stop_.get(), left()) || !Connect(from_.get(), stop_.get(), left()))
    return false;
  std::string hello;
  auto status =
      protocol::ReadFrame([&](void *p, size_t n) { return ReadSome(p, n, left()); }, hello);
  std::string expected = std::string(protocol::kHello) + protocol::Encode(token_);
  if (status != protocol::FrameStatus::kFrame || !protocol::SameSecret(hello, expected)) {
    // Whoever it was learns nothing more: the channel ends here.
    ::DisconnectNamedPipe(to_.get());
    ::DisconnectNamedPipe(from_.get());
    // Dropping the pipes makes ready() false, and closed_ releases the waiting methods, which
    // would otherwise sit out their timeouts.
    to_.reset();
    from_.reset();
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    return false;
  }
  connected_ = true;
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void StandinController::ReadLoop() {
  std::string body;
  // No time limit here: the layer may stay silent for long, and the destructor ends the read
  // through stop_.
  auto read = [this](void *p, size_t n) { return ReadSome(p, n, INFINITE); };
  for (;;) {
    auto status = protocol::ReadFrame(read, body);
    if (status != protocol::FrameStatus::kFrame) {
      if (status != protocol::FrameStatus::kEnd) {
        std::lock_guard lock(mutex_);
        errors_.push_back("the layer's channel broke inside a frame");
      }
      break;
    }
    // body is reused for the next frame, so OnFrame has to copy what it keeps.
    auto parts = protocol::SplitFrame(body);
    OnFrame(parts.header, parts.tail);
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

// Files one frame: "! notify p 4" becomes an event with the fields notify, p and 4 and also a
// notification, while "7 0 x" is the reply to request 7, with rc "0" and the field x.
void StandinController::OnFrame(std::string_view header, std::optional<std::string_view> tail) {
  std::string line(header);
  auto split = protocol::Split(line);
  std::vector<std::string> fields(split.begin(), split.end());
  // With the encoded tail in place of "*", Text decodes it like a field sent inline. Event::line
  // still shows the "*".
  for (std::string &f : fields)
    if (tail && f == protocol::kTailField)
      f = protocol::Encode(*tail);
  std::lock_guard lock(mutex_);
  if (fields[0] == "!") {
    Event e{line, {fields.begin() + 1, fields.end()}};
    if (e.fields.size() >= 3 && e.fields[0] == "notify")
      notifications_.push_back(
          {protocol::Decode(e.fields[1]).value_or(e.fields[1]),
           static_cast<uint32_t>(protocol::ParseNumber(e.fields[2]).value_or(0))});
    if (e.fields.size() >= 2 && e.fields[0] == "error")
      errors_.push_back(protocol::Decode(e.fields[1]).value_or(e.fields[1]));
    if (!e.fields.empty() && e.fields[0] == "fault")
      faults_.push_back(line.substr(std::string_view("! fault ").size()));
    events_.push_back(std::move(e));
  } else if (fields.size() >= 2) {
    replies_[fields[0]] = Reply{fields[1], {fields.begin() + 2, fields.end()}};
  } else {
    errors_.push_back("malformed frame from the layer: " + line);
  }
  changed_.notify_all();
}

bool StandinController::Send(std::string_view header, std::optional<std::string_view> tail) {
  auto frame = protocol::Frame(header, tail);
  return frame && SendRaw(*frame);
}

// sendMutex_ keeps frames sent from different threads from mixing. It is separate from mutex_ so
// that the reader can go on filing frames while a long write blocks.
bool StandinController::SendRaw(std::string_view bytes, bool close) {
  std::lock_guard lock(sendMutex_);
  if (!connected_ || !to_)
    return false;
  bool ok = WriteAll(to_.get(), bytes, stop_.get());
  // DisconnectNamedPipe throws away bytes the layer has not read, so the flush first waits until
  // it has. from_ stays open, and replies can still arrive after the close.
  if (close) {
    ::FlushFileBuffers(to_.get());
    ::DisconnectNamedPipe(to_.get());
    to_.reset();
  }
  return ok;
}

// Ids start at 1, which leaves 0 free to mean a failed send. A failed send still uses up its id.
uint64_t StandinController::Request(std::string_view opAndArgs,
                                    std::optional<std::string_view> tail) {
  uint64_t id = nextId_++;
  return Send(std::to_string(id) + " " + std::string(opAndArgs), tail) ? id : 0;
}

std::optional<Reply> StandinController::WaitReply(uint64_t id, std::chrono::milliseconds timeout) {
  std::string key = std::to_string(id);
  std::unique_lock lock(mutex_);
  // closed_ ends the wait early, so the second count tells a real reply from a closed channel; a
  // reply filed before the close is still returned.
  if (!changed_.wait_for(lock, timeout, [&] { return replies_.count(key) || closed_; }) ||
      !replies_.count(key))
    return std::nullopt;
  Reply r = std::move(replies_[key]);
  replies_.erase(key);
  return r;
}

std::optional<Reply> StandinController::Call(std::string_view opAndArgs,
                                             std::chrono::milliseconds timeout) {
  uint64_t id = Request(opAndArgs);
  if (id == 0)
    return std::nullopt;
  return WaitReply(id, timeout);
}

std::optional<Reply> StandinController::CallWithTail(std::string_view opAndArgs,
                                                     std::string_view tail,
                                                     std::chrono::milliseconds timeout) {
  uint64_t id = Request(opAndArgs, tail);
  if (id == 0)
    return std::nullopt;
  return WaitReply(id, timeout);
}

std::optional<Event> StandinController::WaitEvent(std::string_view prefix,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<Event> found;
  auto take = [&] {
    auto it = std::find_if(events_.begin(), events_.end(), [&](const Event &e) {
      return std::string_view(e.line).substr(0, prefix.size()) == prefix;
    });
    if (it == events_.end())
      return false;
    found = std::move(*it);
    events_.erase(it);
    return true;
  };
  // The predicate itself takes the event, under the lock. take() runs before closed_ is looked at,
  // so an event queued before the channel closed is still found.
  changed_.wait_for(lock, timeout, [&] { return take() || closed_; });
  if (!found)
    take();
  return found;
}

bool StandinController::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

std::vector<Notification> StandinController::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<std::string> StandinController::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

// Each new notification restarts the quiet period: with quiet at 200 ms, one at 150 ms moves the
// return to 350 ms or later. A closed channel counts as quiet. The deadline is checked only
// between rounds, so the call can outlast it.
bool StandinController::WaitQuiet(std::chrono::milliseconds quiet,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t seen = notifications_.size();
    if (!changed_.wait_for(lock, quiet, [&] { return notifications_.size() != seen || closed_; }))
      return true;
    if (closed_)
      return true;
  }
  return false;
}

std::vector<std::string> StandinController::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<std::string> StandinController::TakeFaults() {
  std::lock_guard lock(mutex_);
  return std::exchange(faults_, {});
}

// Reads "! main k=1 2 a b" in two steps: the fields with '=' up to the first one without, here 2,
// which is the argument count, then that many arguments. An argument containing '=' is not
// mistaken for a key, because it follows the count.
std::optional<MainInfo> StandinController::WaitMain(std::chrono::milliseconds timeout) {
  auto e = WaitEvent("! main ", timeout);
  if (!e)
    return std::nullopt;
  MainInfo info;
  size_t i = 1;
  for (; i < e->fields.size() && e->fields[i].find('=') != std::string::npos; ++i) {
    auto kv = KeyValues(e->fields[i]);
    info.keys.insert(kv.begin(), kv.end());
  }
  if (i < e->fields.size()) {
    auto argc = protocol::ParseNumber(e->fields[i]).value_or(0);
    for (size_t a = 0; a < argc && i + 1 + a < e->fields.size(); ++a) {
      const std::string &f = e->fields[i + 1 + a];
      info.argv.push_back(protocol::Decode(f).value_or("<malformed " + f + ">"));
    }
  }
  return info;
}

std::optional<uint32_t> StandinController::Mount(uint32_t capable,
                                                 std::chrono::milliseconds timeout) {
  if (!Send("mount " + protocol::Hex(capable)))
    return std::nullopt;
  auto e = WaitEvent("! init ", timeout);
  if (!e)
    return std::nullopt;
  auto want = protocol::ParseNumber(KeyValues(e->line.substr(7), ' ')["want"]);
  if (!want || !WaitEvent("! volume created", timeout))
    return std::nullopt;
  return static_cast<uint32_t>(*want);
}

// Each step runs only if the one before worked, so "return" is not sent unless "! destroy"
// arrived.
bool StandinController::Unmount(std::chrono::milliseconds timeout) {
  return Send("unmount") && WaitEvent("! destroy", timeout) && Send("return");
}

bool StandinController::Interrupt(std::chrono::milliseconds timeout) {
  return Send("interrupt") && WaitEvent("! stop ctrl-c", timeout) &&
         WaitEvent("! destroy", timeout) && Send("return");
}

namespace {

std::string WithOptions(std::string request, std::string_view options) {
  if (!options.empty())
    request.append(" ").append(options);
  return request;
}

// Folds a missing reply and an rc that is a word into kNoReply; to tell them apart, use Call.
int CodeOf(const std::optional<Reply> &reply) {
  if (!reply)
    return kNoReply;
  return reply->code().value_or(kNoReply);
}

} // namespace

int StandinController::WinCall(const std::string &request) { return CodeOf(Call(request)); }

WinHandleResult StandinController::WinOpening(std::string_view op, std::string_view path,
                                              std::string_view options) {
  auto reply = Call(WithOptions(std::string(op) + " " + protocol::Encode(path), options));
  WinHandleResult result;
  result.rc = CodeOf(reply);
  // An rc of 0 implies a reply, because CodeOf gives kNoReply without one; the dereference relies
  // on that.
  if (result.rc == 0 && !reply->fields.empty())
    result.handle = protocol::ParseNumber(reply->fields[0]).value_or(0);
  return result;
}

WinHandleResult StandinController::WinOpen(std::string_view path, std::string_view options) {
  return WinOpening("win.open", path, options);
}

WinHandleResult StandinController::WinCreate(std::string_view path, std::string_view options) {
  return WinOpening("win.create", path, options);
}

WinHandleResult StandinController::WinMkdir(std::string_view path, std::string_view options) {
  return WinOpening("win.mkdir", path, options);
}

WinHandleResult StandinController::WinOverwrite(std::string_view path, std::string_view options) {
  return WinOpening("win.overwrite", path, options);
}

WinData StandinController::WinRead(uint64_t handle, size_t size, uint64_t offset) {
  auto reply = Call("win.read " + std::to_string(handle) + " " + std::to_string(size) + " " +
                    std::to_string(offset));
  WinData result;
  result.rc = CodeOf(reply);
  if (reply && result.rc >= 0)
    result.data = reply->Text(0);
  return result;
}

// The bytes travel as the raw tail that "*" stands for, so they are not encoded and may hold
// spaces or zero bytes.
int StandinController::WinWrite(uint64_t handle, uint64_t offset, std::string_view data) {
  return CodeOf(CallWithTail(
      "win.write " + std::to_string(handle) + " " + std::to_string(offset) + " *", data));
}

int StandinController::WinAppend(uint64_t handle, std::string_view data) {
  return CodeOf(CallWithTail("win.write " + std::to_string(handle) + " end *", data));
}

int StandinController::WinFlush(uint64_t handle) {
  return WinCall("win.flush " + std::to_string(handle));
}

WinInfo StandinController::WinGetinfo(uint64_t handle) {
  auto reply = Call("win.getinfo " + std::to_string(handle));
  WinInfo result;
  result.rc = CodeOf(reply);
  if (auto stat = reply ? reply->Stat(0) : std::nullopt)
    result.stat = *stat;
  return result;
}

int StandinController::WinSetsize(uint64_t handle, uint64_t size) {
  return WinCall("win.setsize " + std::to_string(handle) + " " + std::to_string(size));
}

int StandinController::WinSetinfo(uint64_t handle, std::string_view options) {
  return WinCall(WithOptions("win.setinfo " + std::to_string(handle), options));
}

// The reply holds a count, then a name and an info field per entry: with 2 entries, field 0 is the
// count, 1 and 3 are names, 2 and 4 infos. A count larger than what was sent ends at the last
// complete pair.
WinListing StandinController::WinList(uint64_t handle) {
  auto reply = Call("win.list " + std::to_string(handle));
  WinListing result;
  result.rc = CodeOf(reply);
  if (result.rc != 0 || reply->fields.empty())
    return result;
  size_t count = protocol::ParseNumber(reply->fields[0]).value_or(0);
  for (size_t i = 0; i < count && 2 + 2 * i < reply->fields.size(); ++i) {
    WinEntry entry;
    entry.name = reply->Text(1 + 2 * i);
    const std::string &info = reply->fields[2 + 2 * i];
    if (info.starts_with("rc="))
      entry.rc = static_cast<int>(protocol::ParseNumber(info.substr(3)).value_or(0));
    else
      entry.stat = protocol::ParseStat(info).value_or(protocol::StatRecord{});
    result.entries.push_back(std::move(entry));
  }
  return result;
}

int StandinController::WinDelete(uint64_t handle) {
  return WinCall("win.delete " + std::to_string(handle));
}

int StandinController::WinRename(uint64_t handle, std::string_view newPath, bool replace) {
  return WinCall("win.rename " + std::to_string(handle) + " " + protocol::Encode(newPath) +
                 (replace ? " replace=1" : ""));
}

int StandinController::WinClose(uint64_t handle) {
  return WinCall("win.close " + std::to_string(handle));
}

} // namespace parlin::testing
