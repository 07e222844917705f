// The threaded server: requests on threads of their own, commands on the channel while mounted.
#include "server.h"

#include "handlers.h"

#include <system_error>

namespace parlin::standin::internal {

Server server;

void Server::Start(void (*interrupt)()) {
  interrupt_ = interrupt;
  Spawn();
  Held held(lock_);
  active_ = Now();
}

void Server::WaitForEnd() {
  Held held(lock_);
  uint64_t seen = 0;
  while (!ended_) {
    // Ticks only while requests come; an idle mount sleeps until the next one wakes it.
    bool busy = current_ || Now() - active_ < kBusyTicks * kTickMs;
    watching_ = busy;
    ::SleepConditionVariableSRW(changed_.native(), lock_.native(), busy ? kTickMs : INFINITE, 0);
    watching_ = false;
    // Seen at two ticks, and on for two: the ticks run on their own, not from each request.
    if (current_ && current_->seq == seen && Now() - current_->began >= 2 * kTickMs)
      Rescue();
    seen = current_ ? current_->seq : 0;
  }
}

void Server::End() {
  Held held(lock_);
  ended_ = true;
  serving_ = false;
  changed_.WakeAll();
}

void Server::WaitForRequests() {
  Held held(lock_);
  ++draining_;
  changed_.Wait(held, [this] { return inFlight_ == 0; });
  --draining_;
}

void Server::Join() {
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

void Server::Reset() {
  Held held(lock_);
  serving_ = true;
  ended_ = over_ = leading_ = watching_ = false;
  idle_ = 0;
  inFlight_ = 0;
  current_ = nullptr;
  seq_ = 0;
}

void Server::Spawn() {
  Held held(lock_);
  try {
    threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error &) {
    // No thread to be had: the reading comes back when the request ends.
  }
}

// Under lock_: gives the reading of the request's thread to another one.
void Server::Rescue() {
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

void Server::Work() {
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
bool Server::Lead(std::string &body) {
  for (;;) {
    auto frame = NextFrame(body);
    if (!frame) {
      Finish();
      return false;
    }
    auto f = protocol::Split(frame->header);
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
      interrupt_();
    } else if (!CommonCommand(f)) {
      EmitError("unknown command: " + std::string(frame->header));
    }
  }
}

// False when the reading was handed on while the request ran: this thread then stops
// reading.
bool Server::Serve(const std::vector<std::string_view> &f, std::optional<std::string_view> tail) {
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
    current.began = Now();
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
  // The watching thread ticks while requests come: only a wait for the last one is woken.
  if (--inFlight_ == 0 && draining_ > 0)
    changed_.WakeAll();
  return !current.rescued;
}

void Server::Finish() {
  Held held(lock_);
  ended_ = over_ = true;
  serving_ = false;
  leading_ = false;
  changed_.WakeAll();
  roleFree_.WakeAll();
}

bool CommonCommand(const std::vector<std::string_view> &f) {
  if (f[0] == "notifyrc" && f.size() == 2) {
    if (auto n = protocol::ParseNumber(f[1])) {
      g.notifyRc = static_cast<int>(*n);
      Emit("! notifyrc " + std::to_string(g.notifyRc.load()));
      return true;
    }
  }
  if (f[0] == "ctx" && f.size() == 5) {
    auto uid = protocol::ParseNumber(f[1]), gid = protocol::ParseNumber(f[2]),
         pid = protocol::ParseNumber(f[3]), umask = protocol::ParseNumber(f[4]);
    if (uid && gid && pid && umask) {
      Held held(g.identityLock);
      g.identity = {static_cast<uint32_t>(*uid), static_cast<uint32_t>(*gid),
                    static_cast<int32_t>(*pid), static_cast<uint32_t>(*umask)};
      Emit("! ctx");
      return true;
    }
  }
  return false;
}

} // namespace parlin::standin::internal
