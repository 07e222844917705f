/*
 * Finds every spelling of a name in a folder that differs only in case, without reading the folder
 * each time. Find holds the mutex throughout; it takes the pending inotify events, then answers
 * from the cached listing or reads the folder under a new watch. `folders_`, by path, and
 * `byWatch_`, by watch descriptor, describe the same folders and must change together, and the
 * helpers do no locking themselves. Where a listing cannot be had or kept current, Find gives
 * nullopt rather than a partial answer.
 */
#include "folder_names.h"

#include "common/name_rules.h"
#include "source_tree.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace parlin::bridge {
namespace {

// The last two flags refuse anything but a real folder at the path, symbolic links included, in
// line with the lstat in Find. Moves of the folder itself matter because the cache is keyed by
// path.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};

bool IsPlain(std::string_view name) {
  while (!name.empty()) {
    char32_t cp = 0;
    size_t len = names::decodeUtf8(name, cp);
    // A length of 0 means undecodable bytes; returning here also keeps the loop from standing
    // still on them.
    if (len == 0 || names::isForbiddenInName(cp) || cp == 0x131 || cp == 0x17F || cp == 0x212A)
      return false;
    name.remove_prefix(len);
  }
  return true;
}

} // namespace

// Non-blocking, so that TakeEvents returns once the queue is empty instead of waiting for the next
// change.
FolderNames::FolderNames() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderNames::~FolderNames() {
  if (fd_ >= 0)
    ::close(fd_);
}

void FolderNames::Add(Folder &f, std::string_view name) {
  std::vector<std::string> &same = f.byFolded[FoldedCase(name)];
  // A file made while the folder is being read can turn up both in the listing and as an event; it
  // must count once.
  if (std::find(same.begin(), same.end(), name) != same.end())
    return;
  same.emplace_back(name);
  // Adds 0 or 1. Remove takes off the same amount, so `odd` is zero exactly when all names are
  // plain.
  f.odd += !IsPlain(name);
  ++f.count;
  ++names_;
}

void FolderNames::Remove(Folder &f, std::string_view name) {
  auto it = f.byFolded.find(FoldedCase(name));
  if (it == f.byFolded.end())
    return;
  auto at = std::find(it->second.begin(), it->second.end(), name);
  // An unknown name is no error: a file may come and go before the reading reaches it, and only
  // its events remain.
  if (at == it->second.end())
    return;
  it->second.erase(at);
  if (it->second.empty())
    f.byFolded.erase(it);
  f.odd -= !IsPlain(name);
  --f.count;
  --names_;
}

void FolderNames::Drop(const std::string &dir) {
  auto it = folders_.find(dir);
  if (it == folders_.end())
    return;
  // Removing a watch queues an IN_IGNORED event; with the entry gone from `byWatch_`, TakeEvents
  // skips it.
  byWatch_.erase(it->second.wd);
  ::inotify_rm_watch(fd_, it->second.wd);
  Forget(it);
}

// Leaves `byWatch_` and the watch itself to the caller.
void FolderNames::Forget(std::unordered_map<std::string, Folder>::iterator it) {
  names_ -= it->second.count;
  folders_.erase(it);
}

void FolderNames::DropAll() {
  for (auto &[dir, f] : folders_)
    ::inotify_rm_watch(fd_, f.wd);
  folders_.clear();
  byWatch_.clear();
  names_ = 0;
}

void FolderNames::TakeEvents() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0)
      return;
    for (ssize_t at = 0; at < n;) {
      inotify_event ev{};
      std::memcpy(&ev, buf + at, sizeof ev);
      // `len` includes the zero bytes that pad the name, so it is cut at the first of them.
      std::string_view name(buf + at + sizeof ev, ev.len);
      name = name.substr(0, name.find('\0'));
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      // The kernel has dropped events, and nothing tells which folders they were for, so all
      // listings go.
      if (ev.mask & IN_Q_OVERFLOW) {
        DropAll();
        continue;
      }
      auto w = byWatch_.find(ev.wd);
      // Events of a watch removed earlier may still be in the queue.
      if (w == byWatch_.end())
        continue;
      // The kernel has already removed this watch, so only the records go.
      if (ev.mask & IN_IGNORED) {
        if (auto f = folders_.find(w->second); f != folders_.end())
          Forget(f);
        byWatch_.erase(w);
      } else if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        // Passed as a copy, because Drop erases the `byWatch_` entry that holds this string and
        // then goes on using the path.
        Drop(std::string(w->second));
      } else if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        // Relies on both maps agreeing: for a missing path, the brackets would create an empty
        // folder that looks fully read.
        Add(folders_[w->second], name);
      } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        Remove(folders_[w->second], name);
      }
    }
  }
}

bool FolderNames::Read(const std::string &dir, Folder &f) {
  std::unique_ptr<DIR, DirCloser> d{::opendir(dir.c_str())};
  if (!d)
    return false;
  while (dirent *e = ::readdir(d.get())) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..")
      Add(f, name);
    // A folder with exactly the limit is still accepted. Names added so far stay in the totals for
    // the caller to take off.
    if (f.count > kMaxFolderNames)
      return false;
  }
  return true;
}

std::optional<FolderNames::Matches> FolderNames::Find(const std::string &dir, dev_t dev, ino_t ino,
                                                      std::string_view storedName) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0)
    return std::nullopt;
  // First of all, so that a cached listing includes the changes queued up to now.
  TakeEvents();
  auto it = folders_.find(dir);
  // Another folder has taken this path since it was read.
  if (it != folders_.end() && (it->second.dev != dev || it->second.ino != ino)) {
    Drop(dir);
    it = folders_.end();
  }
  if (it == folders_.end()) {
    // Checked before the new folder is read, so the total can pass the limit by that one folder's
    // names.
    if (folders_.size() >= kMaxFolders || names_ >= kMaxNames)
      DropAll();
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0)
      return std::nullopt;
    // The same folder by another path shares the watch; that path is read again when asked.
    if (auto w = byWatch_.find(wd); w != byWatch_.end()) {
      if (auto f = folders_.find(w->second); f != folders_.end())
        Forget(f);
      byWatch_.erase(w);
    }
    struct stat st {};
    Folder f;
    f.wd = wd;
    f.dev = dev;
    f.ino = ino;
    // The watch is on the folder lstat found, and in place before the reading, so that no
    // change falls between the two.
    if (::lstat(dir.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
      ::inotify_rm_watch(fd_, wd);
      return std::nullopt;
    }
    if (!Read(dir, f)) {
      // The folder is not in `folders_` yet, so Forget cannot take its names off the total.
      names_ -= f.count;
      ::inotify_rm_watch(fd_, wd);
      return std::nullopt;
    }
    it = folders_.emplace(dir, std::move(f)).first;
    byWatch_[wd] = dir;
    // Applies what changed during the reading. These events can also drop the folder just added,
    // so the iterator is looked up again.
    TakeEvents();
    it = folders_.find(dir);
    if (it == folders_.end())
      return std::nullopt;
  }
  Matches m;
  m.plain = it->second.odd == 0;
  // The list holds the stored spellings, an exact match among them: with "Readme" and "README" in
  // the folder, either name finds both.
  if (auto same = it->second.byFolded.find(FoldedCase(storedName));
      same != it->second.byFolded.end())
    m.names = same->second;
  return m;
}

} // namespace parlin::bridge
