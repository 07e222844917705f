// The stat record of the channel (protocol/PROTOCOL.md): one field
// "dev=..,ino=..,mode=0x..,...,birthtim=<time>", ",flags=0x.." after it with the extended
// stat. The stand-in writes it, the bridge and the tests read it, all through this header.
#pragma once

#include "codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parlin::protocol {

struct StatRecord {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  uint64_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t rdev = 0;
  int64_t size = 0;
  Time atim, mtim, ctim;
  int64_t blksize = 0;
  int64_t blocks = 0;
  Time birthtim;
  std::optional<uint64_t> flags; // only in the extended stat
};

// Splits "k=v,k=v" and hands each pair to `take`; false when a pair is malformed or refused.
template <typename Take> bool ForEachPair(std::string_view record, Take take) {
  while (!record.empty()) {
    size_t comma = record.find(',');
    std::string_view pair = record.substr(0, comma);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || !take(pair.substr(0, eq), pair.substr(eq + 1)))
      return false;
    record = comma == std::string_view::npos ? std::string_view() : record.substr(comma + 1);
  }
  return true;
}

inline std::string FormatStat(const StatRecord &st) {
  std::string s;
  auto field = [&](std::string_view key, const std::string &value) {
    if (!s.empty())
      s += ',';
    s.append(key).append("=").append(value);
  };
  auto n = [](auto v) { return std::to_string(v); };
  auto t = [](const Time &time) { return FormatTime(time.sec, time.nsec); };
  field("dev", n(st.dev));
  field("ino", n(st.ino));
  field("mode", Hex(st.mode));
  field("nlink", n(st.nlink));
  field("uid", n(st.uid));
  field("gid", n(st.gid));
  field("rdev", n(st.rdev));
  field("size", n(st.size));
  field("atim", t(st.atim));
  field("mtim", t(st.mtim));
  field("ctim", t(st.ctim));
  field("blksize", n(st.blksize));
  field("blocks", n(st.blocks));
  field("birthtim", t(st.birthtim));
  if (st.flags)
    field("flags", Hex(*st.flags));
  return s;
}

// Nothing for a malformed record. A key it does not know is passed over, so that a record
// may grow; its value must still be a number.
inline std::optional<StatRecord> ParseStat(std::string_view record) {
  StatRecord st;
  bool ok = ForEachPair(record, [&](std::string_view key, std::string_view value) {
    const std::pair<std::string_view, Time *> times[] = {
        {"atim", &st.atim}, {"mtim", &st.mtim}, {"ctim", &st.ctim}, {"birthtim", &st.birthtim}};
    for (auto [name, slot] : times) {
      if (key != name)
        continue;
      auto time = ParseTime(value);
      if (time)
        *slot = *time;
      return time.has_value();
    }
    auto n = ParseNumber(value);
    if (!n)
      return false;
    if (key == "dev")
      st.dev = *n;
    else if (key == "ino")
      st.ino = *n;
    else if (key == "mode")
      st.mode = static_cast<uint32_t>(*n);
    else if (key == "nlink")
      st.nlink = *n;
    else if (key == "uid")
      st.uid = static_cast<uint32_t>(*n);
    else if (key == "gid")
      st.gid = static_cast<uint32_t>(*n);
    else if (key == "rdev")
      st.rdev = *n;
    else if (key == "size")
      st.size = static_cast<int64_t>(*n);
    else if (key == "blksize")
      st.blksize = static_cast<int64_t>(*n);
    else if (key == "blocks")
      st.blocks = static_cast<int64_t>(*n);
    else if (key == "flags")
      st.flags = *n;
    return true;
  });
  if (!ok)
    return std::nullopt;
  return st;
}

} // namespace parlin::protocol
