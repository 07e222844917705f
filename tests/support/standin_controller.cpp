#include "standin_controller.h"

#include "socket_lines.h"

#include <algorithm>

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
  if (!want)
    return std::nullopt;
  return static_cast<uint32_t>(*want);
}

bool StandinController::Unmount(std::chrono::milliseconds timeout) {
  return Send("unmount") && WaitEvent("! destroy", timeout) && Send("return");
}

} // namespace parlin::testing
