// The spellings of each path that the kernel has been shown. The volume is case-insensitive,
// so "/d/f" and "/D/F" are one file; but the kernel caches each spelling as a file of its
// own, and a change through one, or a change notice for one, refreshes that one alone.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parlin::bridge {

class Spellings {
public:
  void Remember(std::string_view path);
  // Every remembered spelling of `path`, and `path` itself, remembered or not, first.
  std::vector<std::string> Of(std::string_view path) const;
  // Once nothing has the name any more, under any spelling.
  void Forget(std::string_view path);

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::u32string, std::vector<std::string>> byFolded_;
};

} // namespace parlin::bridge
