// The names of each file that the kernel has been shown. The volume is case-insensitive, so
// "/d/f" and "/D/F" are one file; but the kernel caches each spelling as a file of its own, and
// a change through one, or a change notice for one, refreshes that one alone. So are the hard
// links of a file, which the bridge learns of from SRC's link count.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parlin::bridge {

// A file in SRC, as Linux knows it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId &) const = default;
};

class Spellings {
public:
  // More names than this are never kept: the oldest goes, and with it what the kernel holds
  // of its spellings (see OnEvict), which costs a lookup when it is used again. Removal
  // notices that Wine drops leave names here; the bound keeps them from adding up.
  static constexpr size_t kDefaultCapacity = 10'000;
  explicit Spellings(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Called, with the spellings of a name that has several or names a file of several links,
  // when that name goes to make room: the kernel must not keep a spelling that no change would
  // refresh any more. Called under the lock of this object.
  using Evicted = std::function<void(const std::vector<std::string> &)>;
  void OnEvict(Evicted evicted);

  void Remember(std::string_view path);
  // The kernel was shown `path`, an entry SRC spells `stored` (as the mount names it). A
  // change notice names an entry as SRC spells it, so a name known by that spelling alone
  // needs no memory: only another spelling is kept, with SRC's.
  void Remember(std::string_view path, std::string_view stored);
  // `path` names a file that has other hard links.
  void RememberLinked(std::string_view path, FileId file);
  // Every remembered spelling of `path` and of the other names of its file, and `path`
  // itself, remembered or not, first.
  std::vector<std::string> Of(std::string_view path) const;
  // Once nothing has the name any more, under any spelling.
  void Forget(std::string_view path);
  // How many names (folded) are kept.
  size_t Size() const;

private:
  struct FileIdHash {
    size_t operator()(const FileId &f) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(f.ino) * 31 + f.dev);
    }
  };
  struct Known {
    std::vector<std::string> spellings;
    bool linked = false;
    FileId file;
    std::list<const std::u32string *>::iterator age;
  };
  using Names = std::unordered_map<std::u32string, Known>;
  // The key's entry, made if new.
  Names::iterator Entry(std::u32string key);
  void Erase(Names::iterator it);

  size_t capacity_;
  Evicted evicted_;
  mutable std::mutex mutex_;
  Names byFolded_;
  // The keys, oldest first: the first to go when there are too many.
  std::list<const std::u32string *> ages_;
  std::unordered_map<FileId, std::vector<const std::u32string *>, FileIdHash> byFile_;
};

} // namespace parlin::bridge
