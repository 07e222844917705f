#include "spellings.h"

#include "mount_names.h"

#include <algorithm>

namespace parlin::bridge {

void Spellings::Remember(std::string_view path) {
  std::u32string key = FoldedCase(path);
  std::lock_guard lock(mutex_);
  std::vector<std::string> &known = byFolded_[std::move(key)];
  if (std::find(known.begin(), known.end(), path) == known.end())
    known.emplace_back(path);
}

std::vector<std::string> Spellings::Of(std::string_view path) const {
  std::vector<std::string> all{std::string(path)};
  std::u32string key = FoldedCase(path);
  std::lock_guard lock(mutex_);
  if (auto it = byFolded_.find(key); it != byFolded_.end())
    std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(all),
                 [&](const std::string &s) { return s != path; });
  return all;
}

void Spellings::Forget(std::string_view path) {
  std::u32string key = FoldedCase(path);
  std::lock_guard lock(mutex_);
  byFolded_.erase(key);
}

} // namespace parlin::bridge
