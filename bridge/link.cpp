#include "link.h"

#include "quiet_thread.h"
#include "standin_codec.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace parlin::bridge {

std::optional<std::string> Link::TakeLine() {
  size_t nl = buffer_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string line = buffer_.substr(0, nl);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  buffer_.erase(0, nl + 1);
  scanned_ = 0;
  return line;
}

bool Link::Fill(int timeoutMs) {
  pollfd pfd{fd_.Get(), POLLIN, 0};
  int ready = ::poll(&pfd, 1, timeoutMs);
  if (ready < 0 && errno == EINTR)
    return true;
  if (ready == 0)
    return true;
  char chunk[1 << 16];
  ssize_t got = ready < 0 ? -1 : ::recv(fd_.Get(), chunk, sizeof chunk, 0);
  if (got < 0 && errno == EINTR)
    return true;
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::optional<std::string> Link::ReadLine(Clock::time_point deadline) {
  for (;;) {
    if (auto line = TakeLine())
      return line;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (ended_ || left.count() <= 0)
      return std::nullopt;
    Fill(static_cast<int>(std::min<int64_t>(left.count(), 200)));
  }
}

void Link::Start(EventHandler onEvent, LostHandler onLost) {
  onEvent_ = std::move(onEvent);
  onLost_ = std::move(onLost);
  reader_ = StartQuietThread([this] { ReadLoop(); });
}

void Link::ReadLoop() {
  for (;;) {
    while (auto line = TakeLine())
      Dispatch(std::move(*line));
    if (ended_ || !Fill(-1))
      break;
  }
  FailAll();
  if (onLost_)
    onLost_();
}

void Link::Dispatch(std::string line) {
  if (line.starts_with("!")) {
    if (onEvent_)
      onEvent_(line);
    return;
  }
  size_t sp = line.find(' ');
  auto id = standin::ParseNumber(std::string_view(line).substr(0, sp));
  if (!id || sp == std::string::npos)
    return;
  std::lock_guard lock(mutex_);
  auto it = pending_.find(*id);
  if (it == pending_.end())
    return;
  it->second->line = line.substr(sp + 1);
  it->second->done = true;
  pending_.erase(it);
  replied_.notify_all();
}

void Link::FailAll() {
  std::lock_guard lock(mutex_);
  lost_ = true;
  pending_.clear();
  replied_.notify_all();
}

bool Link::Send(std::string_view line) {
  std::string framed(line);
  framed += '\n';
  std::lock_guard lock(writeMutex_);
  std::string_view rest = framed;
  while (!rest.empty()) {
    ssize_t sent = ::send(fd_.Get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    rest.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::optional<std::vector<std::string>> Link::Call(std::string_view request) {
  Pending pending;
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (lost_)
      return std::nullopt;
    id = nextId_++;
    pending_[id] = &pending;
  }
  if (!Send(std::to_string(id) + " " + std::string(request))) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return std::nullopt;
  }
  std::unique_lock lock(mutex_);
  // No timeout: a call ends with its reply or with the connection, which the reader watches.
  replied_.wait(lock, [&] { return pending.done || lost_; });
  if (!pending.done) {
    pending_.erase(id);
    return std::nullopt;
  }
  std::vector<std::string> fields;
  for (auto field : standin::Split(pending.line))
    fields.emplace_back(field);
  return fields;
}

bool Link::Lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void Link::Close() {
  if (fd_)
    ::shutdown(fd_.Get(), SHUT_RDWR);
  if (reader_.joinable())
    reader_.join();
  fd_.Reset();
}

} // namespace parlin::bridge
