// The kernel's requests, as libfuse's high-level interface hands them over, forwarded to
// parlin's operations through the stand-in layer in the calls WinFsp's layer would make, with
// results translated to Linux. SRC's symbolic links are served here, on the Linux side.
#pragma once

#include "fuse_api.h"

#include "held_closes.h"
#include "invalidator.h"
#include "link.h"
#include "source_tree.h"
#include "spellings.h"
#include "wire.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace parlin::bridge {

// The attributes of an entry that a call made along with a change to it (or found unchanged).
struct KnownStat {
  std::string path;
  struct stat st {};
  // What SRC held by the name when the change looked it up, which a change of attributes
  // leaves as it was; for a new entry, that SRC had no such name yet.
  std::optional<SourceEntry> source;
};

struct ForwardSettings {
  OwnerOverride owner;
  // The file system declared that it takes UTIME_NOW and UTIME_OMIT markers itself.
  bool utimeOmitOk = false;
  // SRC, resolved, as Linux sees it.
  std::string sourceRoot;
};

class Forwarder {
public:
  Forwarder(Link &link, ForwardSettings settings, Spellings &spellings);
  Forwarder(const Forwarder &) = delete;
  Forwarder &operator=(const Forwarder &) = delete;

  // The table for fuse_new; its `private_data` must be this Forwarder.
  static fuse_operations Operations();

  // While the mount is up: what refreshes the kernel's other spellings of a changed name.
  void SetInvalidator(Invalidator *inv) { invalidator_ = inv; }

  struct Reply {
    int rc = -EIO; // Linux numbering
    std::vector<std::string> out;
    size_t tailSize = 0;
  };
  // Sends one request (with `tail` for its field "*"), after the releases held, and waits for
  // its reply, whose tail goes into `sink`; a lost link or a refused request is EIO.
  Reply Ask(const std::string &request, std::optional<std::string_view> tail = std::nullopt,
            char *sink = nullptr, size_t sinkSize = 0);
  // Once the mount is gone: sends the releases held, and from now on each one at once.
  void StopHoldingCloses() { held_.Stop(); }

  // What the bridge keeps per open file or folder. The layer calls through a handle with the
  // path it was opened with, also after a rename.
  struct OpenEntry {
    uint64_t fh = 0; // parlin's
    std::string path;
    bool append = false;
    std::atomic<bool> read{false};
  };

  int Getattr(const char *path, struct stat *st, fuse_file_info *fi);
  int Readlink(const char *path, char *buf, size_t size);
  int Mknod(const char *path, mode_t mode, dev_t dev);
  int Mkdir(const char *path, mode_t mode);
  int Unlink(const char *path);
  int Rmdir(const char *path);
  int Symlink(const char *target, const char *linkpath);
  int Rename(const char *from, const char *to, unsigned flags);
  int HardLink(const char *from, const char *to);
  int Chmod(const char *path, mode_t mode, fuse_file_info *fi);
  int Chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi);
  int Truncate(const char *path, off_t size, fuse_file_info *fi);
  int Open(const char *path, fuse_file_info *fi);
  int Create(const char *path, mode_t mode, fuse_file_info *fi);
  int Read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *fi);
  int Write(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *fi);
  int Statfs(const char *path, struct statvfs *sv);
  int Release(const char *path, fuse_file_info *fi);
  int Fsync(const char *path, int datasync, fuse_file_info *fi);
  int Opendir(const char *path, fuse_file_info *fi);
  int Readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t off, fuse_file_info *fi);
  int Releasedir(const char *path, fuse_file_info *fi);
  int Fsyncdir(const char *path, int datasync, fuse_file_info *fi);
  int Access(const char *path, int mask);
  int Utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi);

private:
  int Simple(const std::string &request, std::optional<std::string_view> tail = std::nullopt) {
    return Ask(request, tail).rc;
  }
  // A create, which goes ahead of the releases held (unless one is of `path`); they follow it.
  Reply AskAheadOfCloses(const std::string &request, std::string_view path);
  Reply Exchange(const std::string &request, std::optional<std::string_view> tail, char *sink,
                 size_t sinkSize, const std::function<void()> &afterSend);
  // A held release, sent without waiting for its reply.
  void SendHeldClose(const std::string &request);
  // A change by path, with the entry's attributes asked in the same round trip for the getattr
  // that libfuse makes next.
  // `source` is what SRC held by the name just before.
  int ChangeKnowing(const std::string &request, const std::string &path, const SourceEntry &source);
  // Opens `path` as the layer does; the handle lands in `fi`. A create's `source` is what SRC
  // held by the name just before.
  int OpenAs(const std::string &request, const char *path, bool append, bool file,
             fuse_file_info *fi, const SourceEntry *source = nullptr, bool create = false);
  // getattr by name, answered from `known` where a change just gave it; `e` gets what SRC
  // holds by the name.
  int StatByName(const char *path, struct stat *st, SourceEntry &e, std::optional<KnownStat> known);
  // Handles open by path, and the hidden names of files unlinked while open.
  static bool IsHiding(const char *to);
  void Hidden(const std::string &from, const std::string &hidden);
  void Opened(const std::string &path);
  void Closed(const std::string &path);
  // Hidden names of files still open, directly in `dir`; the second under openMutex_.
  bool HidesIn(std::string_view dir);
  bool AnyHiddenIn(std::string_view dir) const;
  // Whether hidden names in `dir` were pending (before a call, or now) and have gone within
  // kHiddenPatience.
  bool AwaitHiddenGone(std::string_view dir, bool hidingBefore);
  static constexpr std::chrono::milliseconds kHiddenPatience{1000};
  int StatReply(const Reply &r, struct stat *st);
  // The kernel forgets a file's access time after each read it makes and asks for the
  // attributes again when they are next wanted: a handle's first read brings them along, and
  // the next getattr of its path is answered from them, within kAfterReadLife, while the bridge
  // knows of no change since (made through the mount, or reported in SRC) and SRC's file has
  // the size and write time read.
  struct AfterRead {
    struct stat st {};
    uint64_t changes = 0;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::chrono::milliseconds kAfterReadLife{20};
  uint64_t ChangesSeen() const;
  void RememberAfterRead(const std::string &path, const std::vector<std::string> &out,
                         uint64_t changes);
  std::optional<KnownStat> TakeAfterRead(std::string_view path, const struct stat &now);
  // A change the bridge made in SRC itself.
  int LocalChange(int rc);
  int HandleStat(OpenEntry &entry, struct stat *st);
  int CloseFile(OpenEntry &entry);
  void ForgetAfterRead(const OpenEntry &entry);
  static std::string ReleaseRequest(const OpenEntry &entry);
  int LinkStat(const SourceEntry &link, struct stat *st);
  // An entry's path in SRC as the mount names it.
  std::string MountPathOf(std::string_view sourcePath) const;
  // `rc` of a removal of `before`, unless SRC still holds it and would not let it go.
  int Removed(int rc, const SourceEntry &before);
  std::optional<int> Refusal(const char *path, int onLink) const;
  static std::optional<int> Refusal(const SourceEntry &e, int onLink);
  // Wine watches a folder that existed before the mount only once a Windows program has
  // opened it; without that, a change there would leave the kernel's cache stale.
  void EnsureWatched(const char *path);
  // `rc` of a change made by the name `path`, once the kernel's other spellings of it are
  // refreshed; `gone` when the name no longer exists.
  int Changed(int rc, const std::string &path, bool gone = false);
  // `rc` of a call that made `path`, now known to the kernel by this spelling.
  int Made(int rc, std::string_view path);
  int SetTimes(const char *path, const struct timespec tv[2], fuse_file_info *fi);

  Link &link_;
  ForwardSettings settings_;
  SourceTree tree_;
  Spellings &spellings_;
  std::atomic<Invalidator *> invalidator_{nullptr};
  // Changes made through the mount, counted once made.
  std::atomic<uint64_t> changes_{0};
  std::mutex afterReadMutex_;
  std::unordered_map<std::string, AfterRead> afterRead_;
  std::mutex openMutex_;
  std::unordered_map<std::string, int> openFiles_;
  std::unordered_map<std::string, std::string> hiddenAs_;
  std::condition_variable hiddenGone_;
  std::mutex watchedMutex_;
  std::unordered_set<std::string> watched_;
  // Last: its thread ends, and what it holds is sent, before the members it uses go.
  HeldCloses held_;
};

} // namespace parlin::bridge
