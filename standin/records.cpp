// The records the stand-in reports in its replies and events.
#include "standin_internal.h"

#include <cstring>

namespace parlin::standin::internal {

thread_local std::vector<unsigned char> dataStorage;
thread_local std::vector<unsigned char> recordStorage;

std::string StatToken(const void *raw, bool ex) {
  abi::fuse_stat_ex full{};
  std::memcpy(&full, raw, StatSize(ex));
  const abi::fuse_stat &st = full.st;
  auto n = [](auto v) { return std::to_string(v); };
  auto t = [](const abi::fuse_timespec &ts) { return sc::FormatTime(ts.tv_sec, ts.tv_nsec); };
  std::string s = "dev=" + n(st.st_dev) + ",ino=" + n(st.st_ino) + ",mode=" + sc::Hex(st.st_mode) +
                  ",nlink=" + n(st.st_nlink) + ",uid=" + n(st.st_uid) + ",gid=" + n(st.st_gid) +
                  ",rdev=" + n(st.st_rdev) + ",size=" + n(st.st_size) + ",atim=" + t(st.st_atim) +
                  ",mtim=" + t(st.st_mtim) + ",ctim=" + t(st.st_ctim) +
                  ",blksize=" + n(st.st_blksize) + ",blocks=" + n(st.st_blocks) +
                  ",birthtim=" + t(st.st_birthtim);
  if (ex)
    s += ",flags=" + sc::Hex(full.st_flags);
  return s;
}

Out DataReply(int rc, const Guarded &buf) {
  std::string_view data = rc > 0 ? buf.view(static_cast<size_t>(rc)) : std::string_view();
  return {std::to_string(rc) + " *" + buf.Mark(), data};
}

} // namespace parlin::standin::internal
