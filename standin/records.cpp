// The records the stand-in reports in its replies and events.
#include "request.h"

#include "protocol/stat_record.h"

#include <cstring>

namespace parlin::standin::internal {

// Formats operation results for the wire, a raw stat record as a token and a result code with its
// buffer as a reply, and holds the per-thread vectors that Guarded borrows by reference.
thread_local std::vector<unsigned char> dataStorage;
thread_local std::vector<unsigned char> recordStorage;

std::string StatToken(const void *raw, bool ex) {
  abi::fuse_stat_ex full{};
  // Copies only the bytes the chosen layout has, so raw may be a plain fuse_stat; the rest of full
  // stays zero. Reading full.st afterwards relies on st being the first member.
  std::memcpy(&full, raw, StatSize(ex));
  const abi::fuse_stat &st = full.st;
  auto t = [](const abi::fuse_timespec &ts) { return protocol::Time{ts.tv_sec, ts.tv_nsec}; };
  protocol::StatRecord record{.dev = st.st_dev,
                              .ino = st.st_ino,
                              .mode = st.st_mode,
                              .nlink = st.st_nlink,
                              .uid = st.st_uid,
                              .gid = st.st_gid,
                              .rdev = st.st_rdev,
                              .size = st.st_size,
                              .atim = t(st.st_atim),
                              .mtim = t(st.st_mtim),
                              .ctim = t(st.st_ctim),
                              .blksize = st.st_blksize,
                              .blocks = st.st_blocks,
                              .birthtim = t(st.st_birthtim),
                              .flags = ex ? std::optional<uint64_t>(full.st_flags) : std::nullopt};
  return protocol::FormatStat(record);
}

Out DataReply(int rc, const Guarded &buf) {
  // The view is clamped to the buffer: rc 5000 on 4096 bytes reports 5000 but carries 4096. It
  // borrows buf's storage, so send it before that is reused.
  std::string_view data = rc > 0 ? buf.view(static_cast<size_t>(rc)) : std::string_view();
  return {std::to_string(rc) + " *" + buf.Mark(), data};
}

} // namespace parlin::standin::internal
