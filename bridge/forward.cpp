#include "forward.h"

#include "protocol/codec.h"
#include "protocol/frames.h"
#include "protocol/mount_path.h"
#include "request_stats.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace parlin::bridge {
namespace {

std::string Text(const char *s) { return s ? protocol::Encode(s) : "null"; }
std::string Num(int64_t v) { return std::to_string(v); }
std::string Hex(uint64_t v) { return protocol::Hex(v); }

std::string Join(std::initializer_list<std::string> parts) {
  std::string line;
  for (const std::string &p : parts) {
    if (!line.empty())
      line += ' ';
    line += p;
  }
  return line;
}

std::optional<int64_t> Signed(std::string_view field) {
  auto n = protocol::ParseNumber(field);
  if (!n)
    return std::nullopt;
  return static_cast<int64_t>(*n);
}

// The last call on this thread's KnownStat: libfuse asks for the attributes right after a
// create, mkdir or change of attributes, and is answered from here. Every other operation
// forgets them first, so that only that very next getattr of the same path gets them.
thread_local std::optional<KnownStat> tKnown;

Forwarder &Self(bool keepKnown = false) {
  if (!keepKnown)
    tKnown.reset();
  return *static_cast<Forwarder *>(fuse_get_context()->private_data);
}

void Know(std::string_view path, const struct stat &st, const SourceEntry *source) {
  tKnown =
      KnownStat{std::string(path), st, source ? std::optional<SourceEntry>(*source) : std::nullopt};
}

// `out` ends with the result and the stat of the getattr that a request with stat=1 asked for.
void Know(std::string_view path, const std::vector<std::string> &out, size_t at,
          const SourceEntry *source) {
  if (out.size() != at + 2 || out[at] != "0")
    return;
  if (auto st = ParseStat(out[at + 1]))
    Know(path, *st, source);
}

std::optional<KnownStat> TakeKnown(std::string_view path) {
  std::optional<KnownStat> known = std::move(tKnown);
  tKnown.reset();
  if (!known || known->path != path)
    return std::nullopt;
  return known;
}

bool IsNow(const timespec &t) { return t.tv_nsec == UTIME_NOW; }
bool IsOmit(const timespec &t) { return t.tv_nsec == UTIME_OMIT; }

std::string TimeField(const timespec &t) { return protocol::FormatTime(t.tv_sec, t.tv_nsec); }

std::string MarkerField(const timespec &t) {
  if (IsNow(t))
    return "now";
  if (IsOmit(t))
    return "omit";
  return TimeField(t);
}

// Requests that change nothing in SRC; any other may.
bool OnlyAsks(std::string_view request) {
  std::string_view verb = request.substr(0, request.find(' '));
  for (std::string_view question :
       {"getattr", "fgetattr", "read", "readdir", "opendir", "releasedir", "statfs", "access",
        "readlink", "getxattr", "listxattr"}) {
    if (verb == question)
      return true;
  }
  return false;
}

} // namespace

Forwarder::Forwarder(Link &link, ForwardSettings settings, Spellings &spellings)
    : link_(link), settings_(std::move(settings)), tree_(settings_.sourceRoot),
      spellings_(spellings), held_([this](const std::string &request) { SendHeldClose(request); },
                                   [this](const std::string &path) { Closed(path); }) {}

Forwarder::Reply Forwarder::Ask(const std::string &request, std::optional<std::string_view> tail,
                                char *sink, size_t sinkSize) {
  held_.SendAll();
  return Exchange(request, tail, sink, sinkSize, nullptr);
}

Forwarder::Reply Forwarder::AskAheadOfCloses(const std::string &request, std::string_view path) {
  if (held_.Holds(path))
    held_.SendAll();
  return Exchange(request, std::nullopt, nullptr, 0, [this] { held_.SendAll(); });
}

void Forwarder::SendHeldClose(const std::string &request) {
  link_.Post(request);
  changes_.fetch_add(1, std::memory_order_acq_rel);
  if (RequestStatsEnabled())
    CountUnanswered(request);
}

Forwarder::Reply Forwarder::Exchange(const std::string &request,
                                     std::optional<std::string_view> tail, char *sink,
                                     size_t sinkSize, const std::function<void()> &afterSend) {
  auto began = std::chrono::steady_clock::now();
  auto answer = link_.Call(request, tail, sink, sinkSize, afterSend);
  if (!OnlyAsks(request))
    changes_.fetch_add(1, std::memory_order_acq_rel);
  if (RequestStatsEnabled())
    CountRequest(request, std::chrono::steady_clock::now() - began);
  if (!answer || answer->fields.empty())
    return {};
  const std::vector<std::string> *fields = &answer->fields;
  const std::string &rc = fields->front();
  if (rc == "absent")
    return {-ENOSYS, {}};
  auto n = Signed(rc);
  if (!n)
    return {}; // "bad" or "closed": nothing was called
  Reply reply;
  reply.rc = static_cast<int>(LinuxResult(*n));
  reply.out.assign(fields->begin() + 1, fields->end());
  reply.tailSize = answer->tailSize;
  return reply;
}

namespace {

Forwarder::OpenEntry &Entry(const fuse_file_info *fi) {
  return *reinterpret_cast<Forwarder::OpenEntry *>(static_cast<uintptr_t>(fi->fh));
}

int LocalResult(int rc) { return rc == 0 ? 0 : -errno; }

bool HasOtherLinks(const SourceEntry &e) {
  return e.kind == SourceEntry::kOther && S_ISREG(e.st.st_mode) && e.st.st_nlink > 1;
}

FileId FileOf(const SourceEntry &e) { return {e.st.st_dev, e.st.st_ino}; }

// A few microseconds normally; the bound matters only while the kernel waits for a request
// that the change holds up.
constexpr auto kSpellingPatience = std::chrono::milliseconds(100);

constexpr auto kNamesOnly = static_cast<fuse_fill_dir_flags>(0);

} // namespace

int Forwarder::LocalChange(int rc) {
  changes_.fetch_add(1, std::memory_order_acq_rel);
  return LocalResult(rc);
}

uint64_t Forwarder::ChangesSeen() const {
  Invalidator *inv = invalidator_.load();
  return changes_.load(std::memory_order_acquire) + (inv ? inv->Posted() : 0);
}

// `out` is a first read's reply: the data's field, then the result and stat of the getattr.
void Forwarder::RememberAfterRead(const std::string &path, const std::vector<std::string> &out,
                                  uint64_t changes) {
  if (!invalidator_.load() || out.size() != 3 || out[1] != "0")
    return;
  auto st = ParseStat(out[2]);
  if (!st)
    return;
  std::lock_guard lock(afterReadMutex_);
  afterRead_[path] = {*st, changes, std::chrono::steady_clock::now()};
}

// Good while the bridge knows of no change since the read, and while SRC, as Linux sees it,
// still has a file of the size and write time read.
std::optional<KnownStat> Forwarder::TakeAfterRead(std::string_view path, const struct stat &now) {
  AfterRead found;
  std::string key;
  {
    std::lock_guard lock(afterReadMutex_);
    // Most lookups find none: no path is copied for them.
    if (afterRead_.empty())
      return std::nullopt;
    key.assign(path);
    auto it = afterRead_.find(key);
    if (it == afterRead_.end())
      return std::nullopt;
    found = it->second;
    afterRead_.erase(it);
  }
  auto sameTime = [](const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec / 100 == b.tv_nsec / 100; // Windows counts 100 ns
  };
  if (!invalidator_.load() || found.changes != ChangesSeen() ||
      std::chrono::steady_clock::now() - found.at > kAfterReadLife || !S_ISREG(now.st_mode) ||
      now.st_size != found.st.st_size || !sameTime(now.st_mtim, found.st.st_mtim))
    return std::nullopt;
  return KnownStat{std::move(key), found.st, std::nullopt};
}

int Forwarder::ChangeKnowing(const std::string &request, const std::string &path,
                             const SourceEntry &source) {
  Reply r = Ask(request + " stat=1");
  if (r.rc == 0)
    Know(path, r.out, 0, &source);
  return r.rc;
}

int Forwarder::StatReply(const Reply &r, struct stat *st) {
  if (r.rc < 0)
    return r.rc;
  auto parsed = r.out.empty() ? std::nullopt : ParseStat(r.out[0]);
  if (!parsed)
    return -EIO;
  *st = *parsed;
  ApplyOwner(*st, settings_.owner);
  return 0;
}

int Forwarder::HandleStat(OpenEntry &entry, struct stat *st) {
  int rc = StatReply(Ask(Join({"fgetattr", Text(entry.path.c_str()), Num(entry.fh)})), st);
  if (rc == 0 && st->st_ino == 0)
    st->st_ino = PathNumber(entry.path);
  return rc;
}

std::string Forwarder::MountPathOf(std::string_view sourcePath) const {
  std::string_view below =
      sourcePath.substr(std::min(sourcePath.size(), settings_.sourceRoot.size()));
  return below.empty() ? "/" : MountName(below);
}

int Forwarder::LinkStat(const SourceEntry &link, struct stat *st) {
  *st = link.st;
  ApplyOwner(*st, settings_.owner);
  return 0;
}

void Forwarder::EnsureWatched(const char *path) {
  std::string dir = protocol::ParentOf(path);
  if (dir == "/")
    return;
  {
    std::lock_guard lock(watchedMutex_);
    if (watched_.contains(dir))
      return;
  }
  Reply r = Ask(Join({"opendir", Text(dir.c_str())}));
  auto fh = r.rc == 0 && !r.out.empty() ? protocol::ParseNumber(r.out[0]) : std::nullopt;
  if (!fh)
    return;
  // parlin opens a folder to list it; a listing cut short at its first entry is enough.
  Simple(Join({"readdir", Text(dir.c_str()), Num(*fh), "0"}));
  Simple(Join({"releasedir", Text(dir.c_str()), Num(*fh)}));
  std::lock_guard lock(watchedMutex_);
  watched_.insert(std::move(dir));
}

int Forwarder::Changed(int rc, const std::string &path, bool gone) {
  if (rc < 0)
    return rc;
  if (Invalidator *inv = invalidator_.load())
    inv->RefreshOtherSpellings(path, kSpellingPatience);
  if (gone)
    spellings_.Forget(path);
  return rc;
}

int Forwarder::Made(int rc, std::string_view path) {
  if (rc >= 0)
    spellings_.Remember(path);
  return rc;
}

int Forwarder::Getattr(const char *path, struct stat *st, fuse_file_info *fi) {
  if (fi) {
    OpenEntry &entry = Entry(fi);
    if (auto known = TakeKnown(entry.path)) {
      *st = known->st;
      ApplyOwner(*st, settings_.owner);
      if (st->st_ino == 0)
        st->st_ino = PathNumber(entry.path);
      return 0;
    }
    return HandleStat(entry, st);
  }
  SourceEntry e;
  return StatByName(path, st, e, TakeKnown(path));
}

int Forwarder::StatByName(const char *path, struct stat *st, SourceEntry &e,
                          std::optional<KnownStat> known) {
  if (Invalidator *inv = invalidator_.load())
    inv->NoteLookup(path);
  // The change that gave the attributes has just looked the name up in SRC.
  e = known && known->source ? std::move(*known->source) : tree_.Resolve(path);
  if (e.kind == SourceEntry::kLink)
    return LinkStat(e, st);
  if (e.kind == SourceEntry::kThroughLink)
    return -ELOOP;
  if (!known && e.kind == SourceEntry::kOther)
    known = TakeAfterRead(path, e.st);
  int rc = 0;
  if (known) {
    *st = known->st;
    ApplyOwner(*st, settings_.owner);
  } else {
    EnsureWatched(path);
    // What SRC surely lacks, parlin would only look for in vain: a lookup before a create.
    if (e.absent)
      return -ENOENT;
    rc = StatReply(Ask(Join({"getattr", Text(path)})), st);
  }
  if (rc < 0)
    return rc;
  // The root stays a folder to the kernel: a source replaced by a file would change its
  // type, and the kernel would answer EIO for the whole mount from then on, also once the
  // folder is back.
  if (std::string_view(path) == "/" && !S_ISDIR(st->st_mode))
    return -ENOENT;
  if (st->st_ino == 0)
    st->st_ino = PathNumber(path);
  if (e.kind == SourceEntry::kOther)
    spellings_.Remember(path, MountPathOf(e.path));
  else
    spellings_.Remember(path);
  if (HasOtherLinks(e))
    spellings_.RememberLinked(path, FileOf(e));
  return rc;
}

int Forwarder::Readlink(const char *path, char *buf, size_t size) {
  if (size == 0)
    return -EINVAL;
  SourceEntry e = tree_.Resolve(path);
  if (e.kind == SourceEntry::kLink) {
    ssize_t n = ::readlink(e.path.c_str(), buf, size - 1);
    if (n < 0)
      return -errno;
    buf[n] = '\0';
    return 0;
  }
  if (e.kind == SourceEntry::kThroughLink)
    return -ELOOP;
  Reply r = Ask(Join({"readlink", Text(path), Num(static_cast<int64_t>(size))}));
  if (r.rc < 0)
    return r.rc;
  auto target = r.out.empty() ? std::nullopt : protocol::Decode(r.out[0]);
  if (!target)
    return -EIO;
  size_t n = std::min(target->size(), size - 1);
  std::memcpy(buf, target->data(), n);
  buf[n] = '\0';
  return 0;
}

// A name that is a link in SRC answers `onLink`; anything through a link is out of bounds.
std::optional<int> Forwarder::Refusal(const char *path, int onLink) const {
  return Refusal(tree_.Resolve(path), onLink);
}

std::optional<int> Forwarder::Refusal(const SourceEntry &e, int onLink) {
  switch (e.kind) {
  case SourceEntry::kLink:
    return onLink;
  case SourceEntry::kThroughLink:
    return -ELOOP;
  default:
    return std::nullopt;
  }
}

int Forwarder::Mknod(const char *path, mode_t mode, dev_t dev) {
  if (auto refused = Refusal(path, -EEXIST))
    return *refused;
  return Made(Simple(Join({"mknod", Text(path), Hex(mode), Num(static_cast<int64_t>(dev))})), path);
}

int Forwarder::Mkdir(const char *path, mode_t mode) {
  SourceEntry e = tree_.Resolve(path);
  if (auto refused = Refusal(e, -EEXIST))
    return *refused;
  return Made(ChangeKnowing(Join({"mkdir", Text(path), Hex(mode)}), path, e), path);
}

int Forwarder::Unlink(const char *path) {
  SourceEntry e = tree_.Resolve(path);
  if (e.kind == SourceEntry::kLink)
    return LocalChange(::unlink(e.path.c_str()));
  if (e.kind == SourceEntry::kThroughLink)
    return -ELOOP;
  return Changed(Removed(Simple(Join({"unlink", Text(path)})), e), path, true);
}

int Forwarder::Rmdir(const char *path) {
  SourceEntry e = tree_.Resolve(path);
  if (e.kind == SourceEntry::kLink)
    return -ENOTDIR;
  if (e.kind == SourceEntry::kThroughLink)
    return -ELOOP;
  bool hiding = HidesIn(path);
  int rc = Simple(Join({"rmdir", Text(path)}));
  if (rc == -ENOTEMPTY && AwaitHiddenGone(path, hiding))
    rc = Simple(Join({"rmdir", Text(path)}));
  return Changed(Removed(rc, e), path, true);
}

// Wine removes an entry when its last handle closes, and drops a failure of that last unlink:
// a removal parlin reports done may not have happened (SRC turned read-only, say). An entry
// still there that SRC would not let go was not removed; one still there for a reason SRC
// does not show is a removal Windows holds until another handle to the file closes.
int Forwarder::Removed(int rc, const SourceEntry &before) {
  if (rc < 0 || before.kind != SourceEntry::kOther)
    return rc;
  struct stat now {};
  if (::lstat(before.path.c_str(), &now) != 0 || now.st_ino != before.st.st_ino ||
      now.st_dev != before.st.st_dev)
    return rc;
  std::string parent = before.path.substr(0, before.path.find_last_of('/'));
  if (::access(parent.c_str(), W_OK | X_OK) != 0)
    return -errno; // EROFS, EACCES, or EPERM for an immutable folder
  if (::access(before.path.c_str(), W_OK) != 0 && errno == EPERM)
    return -EPERM; // an immutable entry
  return rc;
}

// Wine makes no links: the bridge makes them in SRC itself.
int Forwarder::Symlink(const char *target, const char *linkpath) {
  SourceEntry e = tree_.Resolve(linkpath);
  if (e.kind == SourceEntry::kThroughLink)
    return -ELOOP;
  if (e.kind != SourceEntry::kMissing)
    return -EEXIST;
  return LocalChange(::symlink(target, e.path.c_str()));
}

// A link is renamed, or replaced, as itself. The layer's rename always replaces; it can
// neither refuse to replace nor exchange, so a refusal is checked first, as Windows does.
int Forwarder::Rename(const char *from, const char *to, unsigned flags) {
  SourceEntry source = tree_.Resolve(from);
  SourceEntry target = tree_.Resolve(to);
  if (source.kind == SourceEntry::kThroughLink || target.kind == SourceEntry::kThroughLink)
    return -ELOOP;
  if (source.kind == SourceEntry::kLink || target.kind == SourceEntry::kLink)
    return LocalChange(
        ::renameat2(AT_FDCWD, source.path.c_str(), AT_FDCWD, target.path.c_str(), flags));
  if (flags & ~unsigned{RENAME_NOREPLACE})
    return -EINVAL;
  if (flags & RENAME_NOREPLACE) {
    if (int rc = Simple(Join({"getattr", Text(to)})); rc != -ENOENT)
      return rc == 0 ? -EEXIST : rc;
  }
  int rc = Changed(Simple(Join({"rename", Text(from), Text(to)})), from, true);
  if (rc == 0 && IsHiding(to))
    Hidden(from, to);
  return Made(Changed(rc, to), to);
}

int Forwarder::HardLink(const char *from, const char *to) {
  SourceEntry source = tree_.Resolve(from);
  SourceEntry target = tree_.Resolve(to);
  if (source.kind == SourceEntry::kThroughLink || target.kind == SourceEntry::kThroughLink)
    return -ELOOP;
  if (target.kind == SourceEntry::kLink)
    return -EEXIST;
  if (source.kind == SourceEntry::kLink)
    return LocalChange(::link(source.path.c_str(), target.path.c_str()));
  int rc = Made(Changed(Simple(Join({"link", Text(from), Text(to)})), from), to);
  if (rc == 0 && source.kind == SourceEntry::kOther) {
    spellings_.RememberLinked(from, FileOf(source));
    spellings_.RememberLinked(to, FileOf(source));
  }
  return rc;
}

int Forwarder::Chmod(const char *path, mode_t mode, fuse_file_info *fi) {
  if (fi)
    return Changed(Simple(Join({"chmod", Text(Entry(fi).path.c_str()), Hex(mode)})),
                   Entry(fi).path);
  SourceEntry e = tree_.Resolve(path);
  if (auto refused = Refusal(e, -EOPNOTSUPP))
    return *refused;
  return Changed(ChangeKnowing(Join({"chmod", Text(path), Hex(mode)}), path, e), path);
}

// Asking for the owner a file already shows is no change, and succeeds: cp -a and tar do
// it for every file they make. Any real change is the file system's to answer.
int Forwarder::Chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi) {
  const OwnerOverride &owner = settings_.owner;
  if (owner.uid && owner.gid && (uid == static_cast<uid_t>(-1) || uid == *owner.uid) &&
      (gid == static_cast<gid_t>(-1) || gid == *owner.gid))
    return 0; // every entry shows these ids: nothing to ask
  struct stat st {};
  SourceEntry e;
  if (int rc = fi ? Getattr(path, &st, fi) : StatByName(path, &st, e, std::nullopt); rc < 0)
    return rc;
  bool sameUid = uid == static_cast<uid_t>(-1) || uid == st.st_uid;
  bool sameGid = gid == static_cast<gid_t>(-1) || gid == st.st_gid;
  if (sameUid && sameGid) {
    // Nothing changed: libfuse's getattr that follows is answered with what was just asked.
    Know(fi ? Entry(fi).path : std::string_view(path), st, fi ? nullptr : &e);
    return 0;
  }
  if (S_ISLNK(st.st_mode))
    return -ENOSYS;
  return Simple(Join({"chown", Text(fi ? Entry(fi).path.c_str() : path),
                      Num(static_cast<int32_t>(uid)), Num(static_cast<int32_t>(gid))}));
}

int Forwarder::Truncate(const char *path, off_t size, fuse_file_info *fi) {
  if (fi) {
    OpenEntry &entry = Entry(fi);
    return Changed(Simple(Join({"ftruncate", Text(entry.path.c_str()), Num(size), Num(entry.fh)})),
                   entry.path);
  }
  SourceEntry e = tree_.Resolve(path);
  if (auto refused = Refusal(e, -ELOOP))
    return *refused;
  return Changed(ChangeKnowing(Join({"truncate", Text(path), Num(size)}), path, e), path);
}

int Forwarder::OpenAs(const std::string &request, const char *path, bool append, bool file,
                      fuse_file_info *fi, const SourceEntry *source, bool create) {
  Reply r = create ? AskAheadOfCloses(request, path) : Ask(request);
  if (r.rc < 0)
    return r.rc;
  auto fh = r.out.size() >= 2 ? protocol::ParseNumber(r.out[0]) : std::nullopt;
  auto bits = r.out.size() >= 2 ? protocol::ParseNumber(r.out[1]) : std::nullopt;
  if (!fh || !bits)
    return -EIO;
  Know(path, r.out, 2, source);
  auto *entry = new OpenEntry;
  entry->fh = *fh;
  entry->path = path;
  entry->append = append;
  if (file)
    Opened(entry->path);
  fi->fh = reinterpret_cast<uintptr_t>(entry);
  fi->direct_io = (*bits & 0x1) != 0;
  fi->keep_cache = (*bits & 0x2) != 0;
  fi->nonseekable = (*bits & 0x8) != 0;
  return 0;
}

// The layer opens with the access mode alone and empties a file with ftruncate.
int Forwarder::Open(const char *path, fuse_file_info *fi) {
  SourceEntry e = tree_.Resolve(path);
  if (e.kind == SourceEntry::kLink || e.kind == SourceEntry::kThroughLink)
    return -ELOOP;
  // Another name of the file may have changed it since the kernel cached it by this one:
  // a file of several links starts each open afresh, its size too, as a write at its end
  // needs. Files of one link keep their cache.
  if (HasOtherLinks(e)) {
    spellings_.RememberLinked(path, FileOf(e));
    if (Invalidator *inv = invalidator_.load())
      inv->RefreshFile(path, kSpellingPatience);
  }
  uint32_t access = LayerAccessMode(fi->flags);
  if (int rc =
          OpenAs(Join({"open", Text(path), Hex(access)}), path, fi->flags & O_APPEND, true, fi))
    return rc;
  if (!(fi->flags & O_TRUNC))
    return 0;
  OpenEntry &entry = Entry(fi);
  int rc = Simple(Join({"ftruncate", Text(path), "0", Num(entry.fh)}));
  if (rc < 0) {
    CloseFile(entry);
    delete &entry;
  }
  return Changed(rc, path);
}

// The layer creates only what it believes new, always exclusively; a name that has appeared
// meanwhile is opened, as Windows opens it for any disposition but create-new.
int Forwarder::Create(const char *path, mode_t mode, fuse_file_info *fi) {
  SourceEntry e = tree_.Resolve(path);
  if (auto refused = Refusal(e, -EEXIST))
    return *refused;
  int rc = OpenAs(Join({"create", Text(path), Hex(mode), Hex(kLayerCreate), "stat=1"}), path,
                  fi->flags & O_APPEND, true, fi, &e, true);
  if (rc == -EEXIST && !(fi->flags & O_EXCL))
    return Open(path, fi);
  return Made(Changed(rc, path), path);
}

int Forwarder::Read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  OpenEntry &entry = Entry(fi);
  bool first = !entry.read.exchange(true);
  uint64_t changes = first ? ChangesSeen() : 0;
  // The data arrives raw, straight into the kernel's buffer.
  std::string request = Join(
      {"read", Text(entry.path.c_str()), Num(static_cast<int64_t>(size)), Num(off), Num(entry.fh)});
  if (first)
    request += " stat=1";
  Reply r = Ask(request, std::nullopt, buf, size);
  if (r.rc < 0)
    return r.rc;
  if (first)
    RememberAfterRead(entry.path, r.out, changes);
  if (r.rc == 0)
    return 0;
  if (r.out.empty() || r.out[0] != protocol::kTailField)
    return -EIO;
  return static_cast<int>(std::min({r.tailSize, size, static_cast<size_t>(r.rc)}));
}

// An append lands at the file's end as parlin sees it, which the kernel may not know yet. The
// layer asks for the file's attributes before every write; other writes need nothing from them.
int Forwarder::Write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  OpenEntry &entry = Entry(fi);
  if (entry.append) {
    struct stat st {};
    if (int rc = HandleStat(entry, &st); rc < 0)
      return rc;
    off = st.st_size;
  }
  return Changed(Simple(Join({"write", Text(entry.path.c_str()), Num(off), Num(entry.fh), "*"}),
                        std::string_view(buf, size)),
                 entry.path);
}

// The layer asks about the volume, whatever the path.
int Forwarder::Statfs(const char *, struct statvfs *sv) {
  Reply r = Ask(Join({"statfs", "/"}));
  if (r.rc < 0)
    return r.rc;
  auto parsed = r.out.empty() ? std::nullopt : ParseStatvfs(r.out[0]);
  if (!parsed)
    return -EIO;
  *sv = *parsed;
  return 0;
}

// Every close of a Windows handle is a flush and then a release, made here in one round trip at
// the last close: the kernel's flush at each close() has nothing for parlin to do (writes reach
// it at once), so the bridge leaves flush out of its operations and the kernel stops asking.
int Forwarder::CloseFile(OpenEntry &entry) {
  ForgetAfterRead(entry);
  int rc = Simple(ReleaseRequest(entry));
  Closed(entry.path);
  return rc;
}

void Forwarder::ForgetAfterRead(const OpenEntry &entry) {
  if (entry.read) {
    std::lock_guard lock(afterReadMutex_);
    afterRead_.erase(entry.path);
  }
}

std::string Forwarder::ReleaseRequest(const OpenEntry &entry) {
  return Join({"release", Text(entry.path.c_str()), Num(entry.fh), "flush=1"});
}

// The kernel neither waits for a release nor reads its result: it is answered at once, and held
// for a create that may follow.
int Forwarder::Release(const char *, fuse_file_info *fi) {
  OpenEntry *entry = &Entry(fi);
  ForgetAfterRead(*entry);
  held_.Hold(ReleaseRequest(*entry), entry->path);
  delete entry;
  return 0;
}

// FlushFileBuffers: the layer asks for all data, and then for the file's information.
int Forwarder::Fsync(const char *, int, fuse_file_info *fi) {
  OpenEntry &entry = Entry(fi);
  int rc = Simple(Join({"fsync", Text(entry.path.c_str()), "0", Num(entry.fh)}));
  struct stat st {};
  if (rc == 0)
    HandleStat(entry, &st);
  return rc;
}

int Forwarder::Opendir(const char *path, fuse_file_info *fi) {
  if (auto refused = Refusal(path, -ENOTDIR))
    return *refused;
  return OpenAs(Join({"opendir", Text(path)}), path, false, false, fi);
}

// Entries come as "name off stat-or-dash" triples after their count. Wine lists SRC's links
// as their targets and leaves dangling ones out: the bridge lists them itself, as links.
int Forwarder::Readdir(const char *, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *fi) {
  OpenEntry &entry = Entry(fi);
  Reply r = Ask(Join({"readdir", Text(entry.path.c_str()), Num(entry.fh), "-1"}));
  if (r.rc < 0)
    return r.rc;
  {
    std::lock_guard lock(watchedMutex_);
    watched_.insert(entry.path);
  }
  if (!ListingCount(r.out))
    return -EIO;
  std::vector<SourceTree::Link> links;
  if (SourceEntry dir = tree_.Resolve(entry.path); dir.kind == SourceEntry::kOther)
    links = tree_.LinksIn(dir.path);
  auto isLink = [&](const std::string &name) {
    return std::any_of(links.begin(), links.end(), [&](const auto &l) { return l.name == name; });
  };
  for (size_t i = 1; i < r.out.size(); i += 3) {
    if (r.out[i] == "null")
      continue;
    auto name = protocol::Decode(r.out[i]);
    std::optional<struct stat> st;
    if (r.out[i + 2] != "-") {
      st = ParseStat(r.out[i + 2]);
      if (!st)
        return -EIO;
      ApplyOwner(*st, settings_.owner);
    }
    if (!name)
      return -EIO;
    if (isLink(*name))
      continue;
    // A listed entry numbered 0 is one that programs skip as deleted.
    if (st && st->st_ino == 0)
      st->st_ino =
          *name == "." ? PathNumber(entry.path) : PathNumber(protocol::ChildOf(entry.path, *name));
    // Names only, with their type and number: see the init below.
    if (filler(buf, name->c_str(), st ? &*st : nullptr, 0, kNamesOnly) != 0)
      return 0;
  }
  for (SourceTree::Link &l : links) {
    ApplyOwner(l.st, settings_.owner);
    if (filler(buf, l.name.c_str(), &l.st, 0, kNamesOnly) != 0)
      break;
  }
  return 0;
}

int Forwarder::Releasedir(const char *, fuse_file_info *fi) {
  OpenEntry *entry = &Entry(fi);
  int rc = Simple(Join({"releasedir", Text(entry->path.c_str()), Num(entry->fh)}));
  delete entry;
  return rc;
}

int Forwarder::Fsyncdir(const char *, int datasync, fuse_file_info *fi) {
  OpenEntry &entry = Entry(fi);
  return Simple(Join({"fsyncdir", Text(entry.path.c_str()), Num(datasync), Num(entry.fh)}));
}

int Forwarder::Access(const char *path, int mask) {
  if (auto refused = Refusal(path, 0))
    return *refused;
  return Simple(Join({"access", Text(path), Num(mask)}));
}

// Without utime_omit_ok a FUSE file system gets real times, or "now" for both: the layer
// resolves the markers, so the bridge does too. An omitted time is the one the file has.
int Forwarder::Utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi) {
  return Changed(SetTimes(path, tv, fi), fi ? Entry(fi).path : std::string(path));
}

int Forwarder::SetTimes(const char *path, const struct timespec tv[2], fuse_file_info *fi) {
  SourceEntry e;
  if (fi) {
    path = Entry(fi).path.c_str();
  } else {
    e = tree_.Resolve(path);
    if (e.kind == SourceEntry::kLink)
      return LocalChange(::utimensat(AT_FDCWD, e.path.c_str(), tv, AT_SYMLINK_NOFOLLOW));
    if (e.kind == SourceEntry::kThroughLink)
      return -ELOOP;
  }
  // By path, the attributes come back with the change, for the getattr that follows it.
  auto set = [&](const std::string &request) {
    return fi ? Simple(request) : ChangeKnowing(request, path, e);
  };
  if (!tv)
    return set(Join({"utimens", Text(path), "null"}));
  if (settings_.utimeOmitOk || (IsNow(tv[0]) && IsNow(tv[1])))
    return set(Join({"utimens", Text(path), MarkerField(tv[0]), MarkerField(tv[1])}));
  if (IsOmit(tv[0]) && IsOmit(tv[1]))
    return 0;
  timespec times[2] = {tv[0], tv[1]};
  if (IsOmit(tv[0]) || IsOmit(tv[1])) {
    // SRC's own times, as parlin reports them, where the name was just found in SRC.
    struct stat st {};
    if (e.kind == SourceEntry::kOther)
      st = e.st;
    else if (int rc = Getattr(path, &st, fi); rc < 0)
      return rc;
    if (IsOmit(tv[0]))
      times[0] = st.st_atim;
    if (IsOmit(tv[1]))
      times[1] = st.st_mtim;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (timespec &t : times)
    if (IsNow(t))
      t = now;
  return set(Join({"utimens", Text(path), TimeField(times[0]), TimeField(times[1])}));
}

fuse_operations Forwarder::Operations() {
  fuse_operations ops{};
  ops.getattr = [](const char *p, struct stat *st, fuse_file_info *fi) {
    return Self(true).Getattr(p, st, fi);
  };
  ops.readlink = [](const char *p, char *b, size_t n) { return Self().Readlink(p, b, n); };
  ops.mknod = [](const char *p, mode_t m, dev_t d) { return Self().Mknod(p, m, d); };
  ops.mkdir = [](const char *p, mode_t m) { return Self().Mkdir(p, m); };
  ops.unlink = [](const char *p) { return Self().Unlink(p); };
  ops.rmdir = [](const char *p) { return Self().Rmdir(p); };
  ops.symlink = [](const char *t, const char *l) { return Self().Symlink(t, l); };
  ops.rename = [](const char *a, const char *b, unsigned f) { return Self().Rename(a, b, f); };
  ops.link = [](const char *a, const char *b) { return Self().HardLink(a, b); };
  ops.chmod = [](const char *p, mode_t m, fuse_file_info *fi) { return Self().Chmod(p, m, fi); };
  ops.chown = [](const char *p, uid_t u, gid_t g, fuse_file_info *fi) {
    return Self().Chown(p, u, g, fi);
  };
  ops.truncate = [](const char *p, off_t s, fuse_file_info *fi) {
    return Self().Truncate(p, s, fi);
  };
  ops.open = [](const char *p, fuse_file_info *fi) { return Self().Open(p, fi); };
  ops.read = [](const char *p, char *b, size_t n, off_t o, fuse_file_info *fi) {
    return Self().Read(p, b, n, o, fi);
  };
  ops.write = [](const char *p, const char *b, size_t n, off_t o, fuse_file_info *fi) {
    return Self().Write(p, b, n, o, fi);
  };
  ops.statfs = [](const char *p, struct statvfs *sv) { return Self().Statfs(p, sv); };
  ops.release = [](const char *p, fuse_file_info *fi) { return Self().Release(p, fi); };
  ops.fsync = [](const char *p, int d, fuse_file_info *fi) { return Self().Fsync(p, d, fi); };
  ops.opendir = [](const char *p, fuse_file_info *fi) { return Self().Opendir(p, fi); };
  ops.readdir = [](const char *p, void *b, fuse_fill_dir_t f, off_t o, fuse_file_info *fi,
                   fuse_readdir_flags) { return Self().Readdir(p, b, f, o, fi); };
  ops.releasedir = [](const char *p, fuse_file_info *fi) { return Self().Releasedir(p, fi); };
  ops.fsyncdir = [](const char *p, int d, fuse_file_info *fi) { return Self().Fsyncdir(p, d, fi); };
  ops.init = [](fuse_conn_info *conn, fuse_config *config) {
    // The bridge keeps each handle's own path, as the layer does.
    config->nullpath_ok = 1;
    config->use_ino = 1;
    // libfuse counts a lookup of every entry of a listing with attributes, also of those the
    // kernel is never sent, which the kernel therefore never forgets: a node kept for the
    // mount's life per name ever listed. A listing of names alone costs the kernel a lookup
    // per name it then looks at, which it makes anyway once its second of trust has passed.
    conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
    return fuse_get_context()->private_data;
  };
  ops.access = [](const char *p, int m) { return Self().Access(p, m); };
  ops.create = [](const char *p, mode_t m, fuse_file_info *fi) { return Self().Create(p, m, fi); };
  ops.utimens = [](const char *p, const struct timespec tv[2], fuse_file_info *fi) {
    return Self().Utimens(p, tv, fi);
  };
  return ops;
}

} // namespace parlin::bridge
