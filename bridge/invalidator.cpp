#include "invalidator.h"

#include "protocol/mount_path.h"
#include "quiet_thread.h"

namespace parlin::bridge {

Invalidator::Invalidator(fuse *f, Spellings &spellings) : fuse_(f), spellings_(spellings) {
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

void Invalidator::EnqueueWithParent(const std::string &path) {
  Enqueue(path);
  Enqueue(protocol::ParentOf(path));
}

void Invalidator::Post(const std::string &path, bool gone) {
  if (path.empty() || path[0] != '/')
    return;
  std::vector<std::string> all = spellings_.Of(path);
  if (gone)
    spellings_.Forget(path);
  std::lock_guard lock(mutex_);
  if (stopping_)
    return;
  for (const std::string &spelling : all)
    EnqueueWithParent(spelling);
  wake_.notify_one();
}

void Invalidator::AwaitIdle(std::unique_lock<std::mutex> &lock,
                            std::chrono::milliseconds patience) {
  idle_.wait_for(lock, patience, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

void Invalidator::RefreshOtherSpellings(const std::string &path,
                                        std::chrono::milliseconds patience) {
  std::vector<std::string> all = spellings_.Of(path);
  if (all.size() < 2)
    return;
  std::unique_lock lock(mutex_);
  if (stopping_)
    return;
  for (auto it = all.begin() + 1; it != all.end(); ++it)
    EnqueueWithParent(*it);
  wake_.notify_one();
  AwaitIdle(lock, patience);
}

void Invalidator::RefreshFile(const std::string &path, std::chrono::milliseconds patience) {
  std::vector<std::string> all = spellings_.Of(path);
  std::unique_lock lock(mutex_);
  if (stopping_)
    return;
  for (std::string &name : all)
    Enqueue(std::move(name));
  wake_.notify_one();
  AwaitIdle(lock, patience);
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
    busy_ = true;
    lock.unlock();
    // -ENOENT only says that the kernel holds nothing for the path.
    fuse_invalidate_path(fuse_, path.c_str());
    lock.lock();
    busy_ = false;
    if (queue_.empty())
      idle_.notify_all();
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
