/*
 * Queues names for the kernel to refresh or drop, and has one thread work through them. Callers on
 * other threads fill two queues under mutex_ and wake that thread, which takes one name at a time
 * and calls libfuse without the lock. Callers that need the result wait on idle_ for a bounded
 * time. Stop ends the loop without serving what is still queued.
 */
#include "invalidator.h"

#include "protocol/mount_path.h"
#include "quiet_thread.h"

namespace parlin::bridge {

Invalidator::Invalidator(fuse *f, Spellings &spellings) : fuse_(f), spellings_(spellings) {
  thread_ = StartQuietThread([this] { Run(); });
  spellings_.OnEvict([this](const std::vector<std::string> &names) {
    std::lock_guard lock(mutex_);
    if (stopping_)
      return;
    gone_.insert(gone_.end(), names.begin(), names.end());
    wake_.notify_one();
  });
}

Invalidator::~Invalidator() {
  if (thread_.joinable())
    Stop(std::chrono::milliseconds::max());
}

void Invalidator::Enqueue(std::string path) {
  // queued_ mirrors queue_, so a path that is already waiting is not added twice.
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
  // Counted before anything is queued, and also while stopping.
  posted_.fetch_add(1, std::memory_order_acq_rel);
  // Read before Forget, which would lose the spellings still to be refreshed and dropped.
  std::vector<std::string> all = spellings_.Of(path);
  if (gone)
    spellings_.Forget(path);
  std::lock_guard lock(mutex_);
  if (stopping_)
    return;
  for (const std::string &spelling : all) {
    EnqueueWithParent(spelling);
    if (gone)
      gone_.push_back(spelling);
  }
  wake_.notify_one();
}

void Invalidator::AwaitIdle(std::unique_lock<std::mutex> &lock,
                            std::chrono::milliseconds patience) {
  // Idle covers refreshes queued by other callers too, but not names left in gone_.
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
  // Skips the first spelling, taken to be `path` itself.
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
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || !gone_.empty(); });
    if (stopping_)
      break;
    // Refreshes go first: a name in gone_ is taken only once queue_ is empty.
    bool refresh = !queue_.empty();
    std::deque<std::string> &from = refresh ? queue_ : gone_;
    std::string path = std::move(from.front());
    from.pop_front();
    // Taken out before the refresh runs, so a change arriving meanwhile queues the path again.
    if (refresh)
      queued_.erase(path);
    // A refresh is waited for (AwaitIdle), a drop is not.
    busy_ = refresh;
    // The kernel may wait here for a request whose handler needs mutex_ to post or to refresh.
    lock.unlock();
    // -ENOENT only says that the kernel holds nothing for the path.
    if (refresh)
      fuse_invalidate_path(fuse_, path.c_str());
    else
      Drop(path);
    lock.lock();
    busy_ = false;
    if (queue_.empty())
      idle_.notify_all();
  }
  finished_ = true;
  idle_.notify_all();
}

// The kernel drops the name, and what it holds below it, once nothing uses it, and has libfuse
// forget its node. It locks the folder meanwhile, which a request served in it may hold: then
// this thread waits, and a refresh that the request waits for is late by its patience.
void Invalidator::Drop(const std::string &path) {
  folders_.Forget(path);
  std::string folder = protocol::ParentOf(path);
  std::optional<uint64_t> node = folders_.Of(folder);
  if (!node)
    return;
  // For "/a" the name starts at 1; for "/d/a" the folder has 2 characters, so it starts at 3.
  std::string_view name = std::string_view(path).substr(folder == "/" ? 1 : folder.size() + 1);
  fuse_lowlevel_notify_inval_entry(fuse_get_session(fuse_), *node, name.data(), name.size());
}

bool Invalidator::Stop(std::chrono::milliseconds patience) {
  spellings_.OnEvict(nullptr);
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // The maximum is waited for without a deadline, since adding it to the clock's present time
  // would overflow.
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
