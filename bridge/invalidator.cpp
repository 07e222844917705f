#include "invalidator.h"

#include "quiet_thread.h"

namespace parlin::bridge {

Invalidator::Invalidator(fuse *f) : fuse_(f) {
  thread_ = StartQuietThread([this] { Run(); });
}

Invalidator::~Invalidator() {
  if (thread_.joinable())
    Stop(std::chrono::milliseconds::max());
}

void Invalidator::Enqueue(std::string path) {
  if (queued_.insert(path).second)
    queue_.push_back(std::move(path));
}

void Invalidator::Post(const std::string &path) {
  if (path.empty() || path[0] != '/')
    return;
  std::lock_guard lock(mutex_);
  if (stopping_)
    return;
  Enqueue(path);
  size_t slash = path.find_last_of('/');
  Enqueue(slash == 0 ? "/" : path.substr(0, slash));
  wake_.notify_one();
}

void Invalidator::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_)
      break;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    queued_.erase(path);
    lock.unlock();
    // -ENOENT only says that the kernel holds nothing for the path.
    fuse_invalidate_path(fuse_, path.c_str());
    lock.lock();
  }
  finished_ = true;
  idle_.notify_all();
}

bool Invalidator::Stop(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  bool done = patience == std::chrono::milliseconds::max()
                  ? (idle_.wait(lock, [this] { return finished_; }), true)
                  : idle_.wait_for(lock, patience, [this] { return finished_; });
  lock.unlock();
  if (!thread_.joinable())
    return done;
  if (done)
    thread_.join();
  else
    thread_.detach();
  return done;
}

} // namespace parlin::bridge
