// A line per FUSE call parlin receives, appended to the file PARLIN_TRACE names: what the layer
// asked (operation, path, the arguments that decide what happens) and what parlin answered.
// With the variable unset a call costs one test of a flag read at start-up.
#pragma once

#include <cstdint>

namespace parlin::fusehost::trace {

struct Arg {
  const char *name = nullptr;
  int64_t value = 0;
  bool hex = false;
};

struct Call {
  const char *op;
  const char *path;
  // The second path of rename, link and symlink.
  const char *path2 = nullptr;
  Arg a{};
  Arg b{};
};

namespace detail {
extern const bool enabled;
}

inline bool on() noexcept { return detail::enabled; }

// One line, written whole: `op path [path2] [name=value]... -> rc`. Paths are UTF-8 with
// spaces, controls and `%` written %XX, so that every field is one word.
void write(const Call &call, int rc) noexcept;

} // namespace parlin::fusehost::trace
