#include "link.h"

#include "protocol/codec.h"
#include "protocol/frames.h"
#include "quiet_thread.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parlin::bridge {
namespace {

int Pipe(UniqueFd &read, UniqueFd &write) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return -1;
  read.Reset(fds[0]);
  write.Reset(fds[1]);
  return 0;
}

// A request's frame header: its id, then the request.
std::string Header(uint64_t id, std::string_view request) {
  std::string header = std::to_string(id);
  header += ' ';
  header += request;
  return header;
}

} // namespace

// Rung under mutex_, which its waiter takes before it goes. Only a waiter asleep needs the
// system call: a caller that reads for itself is never one. Either the ringer sees the sleeper
// or the sleeper sees the ring (both sequentially consistent).
void Link::Bell::Ring() {
  rung_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0)
    ::syscall(SYS_futex, &rung_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void Link::Bell::Wait(uint32_t seen) {
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  while (rung_.load(std::memory_order_seq_cst) == seen)
    ::syscall(SYS_futex, &rung_, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

Link::Link(UniqueFd in, UniqueFd out)
    : in_(std::move(in)), out_(std::move(out)), reader_(in_.Get(), -1) {
  if (Pipe(wakeRead_, wakeWrite_) == 0)
    reader_.SetWake(wakeRead_.Get());
}

std::optional<std::string> Link::ReadHeader(Clock::time_point deadline) {
  if (ended_)
    return std::nullopt;
  // A frame begun is read to its end: the layer writes each one at once.
  if (!reader_.WaitFor(deadline))
    return std::nullopt;
  auto status = protocol::ReadFrame(reader_, body_);
  if (status != protocol::FrameStatus::kFrame) {
    if (!reader_.Interrupted())
      ended_ = true;
    return std::nullopt;
  }
  return std::string(protocol::SplitFrame(body_).header);
}

void Link::Start(EventHandler onEvent, LostHandler onLost) {
  onEvent_ = std::move(onEvent);
  onLost_ = std::move(onLost);
  reader_.SetDeadline(std::nullopt);
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  thread_ = StartQuietThread([this] { ReadLoop(); });
}

bool Link::ReadOne() {
  if (protocol::ReadFrame(reader_, body_) != protocol::FrameStatus::kFrame)
    return false;
  auto parts = protocol::SplitFrame(body_);
  Deliver(parts.header, parts.tail);
  return true;
}

// While calls come, their callers read; the link's thread reads only once they have stopped
// for kIdle, so that the events that come while nothing is asked are taken in at once.
void Link::ReadLoop() {
  std::unique_lock lock(mutex_);
  while (!lost_ && !closing_) {
    auto quietSince = lastCall_ + kIdle;
    if (reading_ || !pending_.empty() || Clock::now() < quietSince) {
      idle_.wait_until(lock, std::max(quietSince, Clock::now() + kIdle));
      continue;
    }
    ReadFor(lock, nullptr);
  }
}

// Reads one frame after another until `mine` has its reply (one frame for the link's own
// reader), then hands the reading on, or ends the channel when it ended.
void Link::ReadFor(std::unique_lock<std::mutex> &lock, const Pending *mine) {
  reading_ = true;
  lock.unlock();
  bool more = true;
  while (more) {
    more = ReadOne();
    if (!mine)
      break;
    std::lock_guard check(mutex_);
    if (mine->done)
      break;
  }
  lock.lock();
  reading_ = false;
  if (!more)
    EndOfChannel(lock);
  PassReading();
}

void Link::EndOfChannel(std::unique_lock<std::mutex> &lock) {
  if (lost_)
    return;
  ended_ = true;
  lost_ = true;
  for (auto &[id, p] : pending_) {
    p->lost = true;
    p->done = true;
    p->bell.Ring();
  }
  pending_.clear();
  idle_.notify_all();
  lock.unlock();
  if (onLost_)
    onLost_();
  lock.lock();
}

void Link::PassReading() {
  if (!pending_.empty())
    pending_.begin()->second->bell.Ring();
}

void Link::Deliver(std::string_view header, std::optional<std::string_view> tail) {
  if (header.starts_with("!")) {
    if (onEvent_)
      onEvent_(header);
    return;
  }
  size_t sp = header.find(' ');
  auto id = protocol::ParseNumber(header.substr(0, sp));
  if (!id || sp == std::string_view::npos)
    return;
  Pending *p = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(*id);
    if (it == pending_.end())
      return; // a posted request's reply, which nobody waits for
    p = it->second;
    pending_.erase(it);
  }
  // Its caller waits for `done` alone: nothing else touches `p` now.
  p->header.assign(header.substr(sp + 1));
  if (tail) {
    p->tailSize = tail->size();
    if (p->sink)
      std::memcpy(p->sink, tail->data(), std::min(tail->size(), p->sinkSize));
  }
  std::lock_guard lock(mutex_);
  p->done = true;
  p->bell.Ring();
}

bool Link::Send(std::string_view header, std::optional<std::string_view> tail) {
  auto head = protocol::FrameHead(header, tail);
  if (!head)
    return false;
  iovec parts[2] = {{head->data(), head->size()},
                    {const_cast<char *>(tail ? tail->data() : nullptr), tail ? tail->size() : 0}};
  int count = tail && !tail->empty() ? 2 : 1;
  iovec *at = parts;
  std::lock_guard lock(writeMutex_);
  while (count > 0) {
    ssize_t sent = ::writev(out_.Get(), at, count);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    auto done = static_cast<size_t>(sent);
    while (count > 0 && done >= at->iov_len) {
      done -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char *>(at->iov_base) + done;
      at->iov_len -= done;
    }
  }
  return true;
}

bool Link::Post(std::string_view request) {
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (lost_)
      return false;
    id = nextId_++;
  }
  return Send(Header(id, request));
}

std::optional<Link::Answer> Link::Call(std::string_view request,
                                       std::optional<std::string_view> tail, char *sink,
                                       size_t sinkSize, const std::function<void()> &afterSend) {
  Pending pending;
  pending.sink = sink;
  pending.sinkSize = sinkSize;
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (lost_)
      return std::nullopt;
    id = nextId_++;
    pending_[id] = &pending;
    lastCall_ = Clock::now();
  }
  if (!Send(Header(id, request), tail)) {
    std::lock_guard lock(mutex_);
    if (pending_.erase(id) == 1) {
      PassReading();
      return std::nullopt;
    }
  }
  if (afterSend)
    afterSend();
  // No timeout: a call ends with its reply or with the channel.
  std::unique_lock lock(mutex_);
  while (!pending.done) {
    if (!reading_ && started_ && !closing_) {
      ReadFor(lock, &pending);
      continue;
    }
    uint32_t seen = pending.bell.Seen();
    lock.unlock();
    pending.bell.Wait(seen);
    lock.lock();
  }
  lock.unlock();
  if (pending.lost)
    return std::nullopt;
  Answer answer;
  for (auto field : protocol::Split(pending.header))
    answer.fields.emplace_back(field);
  answer.tailSize = pending.tailSize;
  return answer;
}

bool Link::Lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void Link::Close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    idle_.notify_all();
  }
  if (wakeWrite_) {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_.Get(), &c, 1);
  }
  if (thread_.joinable())
    thread_.join();
  out_.Reset();
  in_.Reset();
}

} // namespace parlin::bridge
