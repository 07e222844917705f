// The kernel's requests, as libfuse's high-level interface hands them over, forwarded to
// parlin's operations through the stand-in layer, with results translated to Linux.
#pragma once

#include "fuse_api.h"

#include "link.h"
#include "wire.h"

#include <string>
#include <vector>

namespace parlin::bridge {

struct ForwardSettings {
  OwnerOverride owner;
  // The file system declared that it takes UTIME_NOW and UTIME_OMIT markers itself.
  bool utimeOmitOk = false;
};

class Forwarder {
public:
  Forwarder(Link &link, ForwardSettings settings) : link_(link), settings_(settings) {}
  Forwarder(const Forwarder &) = delete;
  Forwarder &operator=(const Forwarder &) = delete;

  // The table for fuse_new; its `private_data` must be this Forwarder.
  static fuse_operations Operations();

  struct Reply {
    int rc = -EIO; // Linux numbering
    std::vector<std::string> out;
  };
  // Sends one request and waits for its reply; a lost link or a refused request is EIO.
  Reply Ask(const std::string &request);

  int Getattr(const char *path, struct stat *st, fuse_file_info *fi);
  int Readlink(const char *path, char *buf, size_t size);
  int Mknod(const char *path, mode_t mode, dev_t dev);
  int Mkdir(const char *path, mode_t mode);
  int Unlink(const char *path);
  int Rmdir(const char *path);
  int Symlink(const char *target, const char *linkpath);
  int Rename(const char *from, const char *to, unsigned flags);
  int HardLink(const char *from, const char *to);
  int Chmod(const char *path, mode_t mode);
  int Chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi);
  int Truncate(const char *path, off_t size, fuse_file_info *fi);
  int Open(const char *path, fuse_file_info *fi);
  int Create(const char *path, mode_t mode, fuse_file_info *fi);
  int Read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *fi);
  int Write(const char *path, const char *buf, size_t size, off_t off, fuse_file_info *fi);
  int Statfs(const char *path, struct statvfs *sv);
  int Flush(const char *path, fuse_file_info *fi);
  int Release(const char *path, fuse_file_info *fi);
  int Fsync(const char *path, int datasync, fuse_file_info *fi);
  int Opendir(const char *path, fuse_file_info *fi);
  int Readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t off, fuse_file_info *fi);
  int Releasedir(const char *path, fuse_file_info *fi);
  int Fsyncdir(const char *path, int datasync, fuse_file_info *fi);
  int Access(const char *path, int mask);
  int Utimens(const char *path, const struct timespec tv[2], fuse_file_info *fi);

private:
  int Simple(const std::string &request) { return Ask(request).rc; }
  int OpenReply(const Reply &r, fuse_file_info *fi);

  Link &link_;
  ForwardSettings settings_;
};

} // namespace parlin::bridge
