// The names in SRC's folders, folded, so that a name missing as given is looked for regardless
// of case without reading the whole folder each time: a folder is read once, then kept
// current through inotify, whose events are taken in before every answer. A change made in
// SRC before a question is in the queue by then, so an answer is as fresh as a fresh listing.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parlin::bridge {

class FolderNames {
public:
  FolderNames();
  FolderNames(const FolderNames &) = delete;
  FolderNames &operator=(const FolderNames &) = delete;
  ~FolderNames();

  struct Matches {
    // The names in the folder that are `name` regardless of case, as stored.
    std::vector<std::string> names;
    // Every name in the folder compares as Wine compares it: none that is no UTF-8, holds a
    // character Windows forbids, or holds a letter whose capital may be a plain ASCII letter
    // in another case table (the dotless i, the long s, the Kelvin sign).
    bool plain = true;
  };
  // The names in the folder `dir` of SRC (lstat gave `dev` and `ino`) that match `storedName`
  // regardless of case; nothing when the folder cannot be watched, and the caller reads it.
  std::optional<Matches> Find(const std::string &dir, dev_t dev, ino_t ino,
                              std::string_view storedName);

private:
  struct Folder {
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::unordered_map<std::u32string, std::vector<std::string>> byFolded;
    // Names that are not plain (see Matches), and all.
    size_t odd = 0;
    size_t count = 0;
  };
  void TakeEvents();
  void Add(Folder &f, std::string_view name);
  void Remove(Folder &f, std::string_view name);
  void Drop(const std::string &dir);
  void Forget(std::unordered_map<std::string, Folder>::iterator it);
  void DropAll();
  bool Read(const std::string &dir, Folder &f);

  // Enough for the folders a workload creates in; past it, all are read again as needed. A
  // folder of more names is read each time, as the memory would outweigh the gain.
  static constexpr size_t kMaxFolders = 1024;
  static constexpr size_t kMaxNames = 200000;
  static constexpr size_t kMaxFolderNames = 100000;

  std::mutex mutex_;
  int fd_ = -1;
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, std::string> byWatch_;
  size_t names_ = 0;
};

} // namespace parlin::bridge
