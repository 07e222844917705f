#include "kernel_folders.h"

#include "protocol/mount_path.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace parlin::bridge {
namespace {

// The head of every request the kernel sends (the FUSE protocol's, as of version 7.9): its
// length, operation, id, node and caller, 40 bytes; a lookup's name follows it.
constexpr size_t kHeadSize = 40;
constexpr size_t kOpcodeAt = 4;
constexpr size_t kNodeAt = 16;
constexpr uint32_t kLookup = 1;
constexpr uint64_t kRootNode = FUSE_ROOT_ID;

struct RequestHead {
  uint32_t opcode = 0;
  uint64_t node = 0;
  std::string name; // a lookup's; its capacity is kept from request to request
};
thread_local RequestHead tHead;

ssize_t ReadRequest(int fd, void *buf, size_t size, void *) {
  ssize_t n = ::read(fd, buf, size);
  tHead.opcode = 0;
  if (n < static_cast<ssize_t>(kHeadSize))
    return n;
  const char *bytes = static_cast<const char *>(buf);
  std::memcpy(&tHead.opcode, bytes + kOpcodeAt, sizeof tHead.opcode);
  std::memcpy(&tHead.node, bytes + kNodeAt, sizeof tHead.node);
  if (tHead.opcode == kLookup) {
    const char *name = bytes + kHeadSize;
    tHead.name.assign(name, ::strnlen(name, static_cast<size_t>(n) - kHeadSize));
  }
  return n;
}

ssize_t WriteReply(int fd, struct iovec *iov, int count, void *) {
  return ::writev(fd, iov, count);
}

} // namespace

bool KernelFolders::WatchRequests(fuse_session *se) {
  static const fuse_custom_io io = {WriteReply, ReadRequest, nullptr, nullptr};
  return fuse_session_custom_io(se, &io, fuse_session_fd(se)) == 0;
}

void KernelFolders::NoteLookup(std::string_view path) {
  if (tHead.opcode != kLookup)
    return;
  size_t slash = path.find_last_of('/');
  // Also no lookup of ".." (by a path that is not the folder's child).
  if (slash == std::string_view::npos || path.substr(slash + 1) != tHead.name)
    return;
  std::string folder = protocol::ParentOf(path);
  if (folder == "/")
    return;
  std::lock_guard lock(mutex_);
  if (byPath_.size() >= capacity_ && !byPath_.contains(folder))
    byPath_.clear();
  byPath_[std::move(folder)] = tHead.node;
}

std::optional<uint64_t> KernelFolders::Of(std::string_view folder) const {
  if (folder == "/")
    return kRootNode;
  std::lock_guard lock(mutex_);
  auto it = byPath_.find(std::string(folder));
  if (it == byPath_.end())
    return std::nullopt;
  return it->second;
}

void KernelFolders::Forget(std::string_view folder) {
  std::lock_guard lock(mutex_);
  byPath_.erase(std::string(folder));
}

} // namespace parlin::bridge
