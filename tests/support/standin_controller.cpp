#include "standin_controller.h"

#include "socket_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace parlin::testing {
namespace sc = parlin::standin;

std::map<std::string, std::string> KeyValues(std::string_view text, char separator) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    size_t end = text.find(separator);
    std::string_view item = text.substr(0, end);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos)
      out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<int> Reply::code() const {
  auto n = sc::ParseNumber(rc);
  if (!n)
    return std::nullopt;
  return static_cast<int>(*n);
}

std::string Reply::Text(size_t i) const {
  if (i >= fields.size())
    return "<missing field>";
  return sc::Decode(fields[i]).value_or("<malformed field>");
}

StandinController::StandinController() {
  if (!wsa_.ok())
    return;
  listener_ = NewLoopbackSocket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
      ::listen(listener_.get(), 4) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
}

StandinController::~StandinController() {
  stop_ = true;
  if (reader_.joinable())
    reader_.join();
  for (const std::string &fault : faults_)
    ADD_FAILURE() << "the real layer would crash here: " << fault;
}

bool StandinController::Accept(std::chrono::milliseconds timeout) {
  if (!listener_ || conn_)
    return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener_.get(), &readable);
  auto ms = timeout.count();
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
  if (::select(0, &readable, nullptr, nullptr, &tv) != 1)
    return false;
  conn_.reset(::accept(listener_.get(), nullptr, nullptr));
  if (!conn_)
    return false;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(conn_.get()), HANDLE_FLAG_INHERIT, 0);
  SetNoDelay(conn_.get());
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void StandinController::ReadLoop() {
  LineReader reader(conn_.get());
  std::string line;
  while (!stop_) {
    auto status = reader.Next(line, 50);
    if (status == LineReader::Status::kClosed)
      break;
    if (status == LineReader::Status::kLine)
      OnLine(line);
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void StandinController::OnLine(const std::string &line) {
  auto split = sc::Split(line);
  std::vector<std::string> fields(split.begin(), split.end());
  std::lock_guard lock(mutex_);
  if (fields[0] == "!") {
    Event e{line, {fields.begin() + 1, fields.end()}};
    if (e.fields.size() >= 3 && e.fields[0] == "notify")
      notifications_.push_back({sc::Decode(e.fields[1]).value_or(e.fields[1]),
                                static_cast<uint32_t>(sc::ParseNumber(e.fields[2]).value_or(0))});
    if (e.fields.size() >= 2 && e.fields[0] == "error")
      errors_.push_back(sc::Decode(e.fields[1]).value_or(e.fields[1]));
    if (!e.fields.empty() && e.fields[0] == "fault")
      faults_.push_back(line.substr(std::string_view("! fault ").size()));
    events_.push_back(std::move(e));
  } else if (fields.size() >= 2) {
    replies_[fields[0]] = Reply{fields[1], {fields.begin() + 2, fields.end()}};
  } else {
    errors_.push_back("malformed line from the layer: " + line);
  }
  changed_.notify_all();
}

bool StandinController::Send(std::string_view line) {
  return conn_ && SendAll(conn_.get(), std::string(line) + "\n");
}

uint64_t StandinController::Request(std::string_view opAndArgs) {
  uint64_t id = nextId_++;
  return Send(std::to_string(id) + " " + std::string(opAndArgs)) ? id : 0;
}

std::optional<Reply> StandinController::WaitReply(uint64_t id, std::chrono::milliseconds timeout) {
  std::string key = std::to_string(id);
  std::unique_lock lock(mutex_);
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
    auto argc = sc::ParseNumber(e->fields[i]).value_or(0);
    for (size_t a = 0; a < argc && i + 1 + a < e->fields.size(); ++a) {
      const std::string &f = e->fields[i + 1 + a];
      info.argv.push_back(sc::Decode(f).value_or("<malformed " + f + ">"));
    }
  }
  return info;
}

std::optional<uint32_t> StandinController::Mount(uint32_t capable,
                                                 std::chrono::milliseconds timeout) {
  if (!Send("mount " + sc::Hex(capable)))
    return std::nullopt;
  auto e = WaitEvent("! init ", timeout);
  if (!e)
    return std::nullopt;
  auto want = sc::ParseNumber(KeyValues(e->line.substr(7), ' ')["want"]);
  if (!want || !WaitEvent("! volume created", timeout))
    return std::nullopt;
  return static_cast<uint32_t>(*want);
}

bool StandinController::Unmount(std::chrono::milliseconds timeout) {
  return Send("unmount") && WaitEvent("! destroy", timeout) && Send("return");
}

bool StandinController::Interrupt(std::chrono::milliseconds timeout) {
  return Send("interrupt") && WaitEvent("! stop ctrl-c", timeout) &&
         WaitEvent("! destroy", timeout);
}

namespace {

std::string WithOptions(std::string request, std::string_view options) {
  if (!options.empty())
    request.append(" ").append(options);
  return request;
}

int CodeOf(const std::optional<Reply> &reply) {
  if (!reply)
    return kNoReply;
  return reply->code().value_or(kNoReply);
}

} // namespace

int StandinController::WinCall(const std::string &request) { return CodeOf(Call(request)); }

WinHandleResult StandinController::WinOpening(std::string_view op, std::string_view path,
                                              std::string_view options) {
  auto reply = Call(WithOptions(std::string(op) + " " + sc::Encode(path), options));
  WinHandleResult result;
  result.rc = CodeOf(reply);
  if (result.rc == 0 && !reply->fields.empty())
    result.handle = sc::ParseNumber(reply->fields[0]).value_or(0);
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

int StandinController::WinWrite(uint64_t handle, uint64_t offset, std::string_view data) {
  return WinCall("win.write " + std::to_string(handle) + " " + std::to_string(offset) + " " +
                 sc::Encode(data));
}

int StandinController::WinAppend(uint64_t handle, std::string_view data) {
  return WinCall("win.write " + std::to_string(handle) + " end " + sc::Encode(data));
}

int StandinController::WinFlush(uint64_t handle) {
  return WinCall("win.flush " + std::to_string(handle));
}

WinInfo StandinController::WinGetinfo(uint64_t handle) {
  auto reply = Call("win.getinfo " + std::to_string(handle));
  WinInfo result;
  result.rc = CodeOf(reply);
  if (reply && !reply->fields.empty())
    result.stat = reply->Record(0);
  return result;
}

int StandinController::WinSetsize(uint64_t handle, uint64_t size) {
  return WinCall("win.setsize " + std::to_string(handle) + " " + std::to_string(size));
}

int StandinController::WinSetinfo(uint64_t handle, std::string_view options) {
  return WinCall(WithOptions("win.setinfo " + std::to_string(handle), options));
}

WinListing StandinController::WinList(uint64_t handle) {
  auto reply = Call("win.list " + std::to_string(handle));
  WinListing result;
  result.rc = CodeOf(reply);
  if (result.rc != 0 || reply->fields.empty())
    return result;
  size_t count = sc::ParseNumber(reply->fields[0]).value_or(0);
  for (size_t i = 0; i < count && 2 + 2 * i < reply->fields.size(); ++i) {
    WinEntry entry;
    entry.name = reply->Text(1 + 2 * i);
    const std::string &info = reply->fields[2 + 2 * i];
    if (info.starts_with("rc="))
      entry.rc = static_cast<int>(sc::ParseNumber(info.substr(3)).value_or(0));
    else
      entry.stat = KeyValues(info);
    result.entries.push_back(std::move(entry));
  }
  return result;
}

int StandinController::WinDelete(uint64_t handle) {
  return WinCall("win.delete " + std::to_string(handle));
}

int StandinController::WinRename(uint64_t handle, std::string_view newPath, bool replace) {
  return WinCall("win.rename " + std::to_string(handle) + " " + sc::Encode(newPath) +
                 (replace ? " replace=1" : ""));
}

int StandinController::WinClose(uint64_t handle) {
  return WinCall("win.close " + std::to_string(handle));
}

} // namespace parlin::testing
