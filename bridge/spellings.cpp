/*
 * Keeps each remembered name under its case-folded path, so that all the spellings of one name
 * meet in a single entry. byFolded_ owns the entries; ages_ and byFile_ hold only pointers to its
 * keys, so the three must change together, which Entry and Erase see to. The public calls fold the
 * path before they take the mutex, and the two helpers expect it to be held already. Of follows a
 * linked entry through byFile_ to the other names of the same file.
 */
#include "spellings.h"

#include "mount_names.h"

#include <algorithm>

namespace parlin::bridge {

// Only a new key gets an age. Using a known one again does not move it back in the line, so
// eviction goes by when an entry was made, not by when it was last used.
Spellings::Names::iterator Spellings::Entry(std::u32string key) {
  auto [it, made] = byFolded_.try_emplace(std::move(key));
  if (made) {
    it->second.age = ages_.insert(ages_.end(), &it->first);
    if (byFolded_.size() > capacity_) {
      auto oldest = byFolded_.find(*ages_.front());
      const Known &known = oldest->second;
      // Told before Erase, which destroys the list of spellings passed here.
      if (evicted_ && (known.spellings.size() > 1 || known.linked))
        evicted_(known.spellings);
      Erase(oldest);
    }
  }
  return it;
}

// The pointers in byFile_ and ages_ go first, since erasing the map node destroys the key they
// point to.
void Spellings::Erase(Names::iterator it) {
  if (it->second.linked) {
    auto names = byFile_.find(it->second.file);
    if (names != byFile_.end()) {
      std::erase(names->second, &it->first);
      if (names->second.empty())
        byFile_.erase(names);
    }
  }
  ages_.erase(it->second.age);
  byFolded_.erase(it);
}

namespace {

void Add(std::vector<std::string> &known, std::string_view path) {
  if (std::find(known.begin(), known.end(), path) == known.end())
    known.emplace_back(path);
}

} // namespace

void Spellings::OnEvict(Evicted evicted) {
  std::lock_guard lock(mutex_);
  evicted_ = std::move(evicted);
}

void Spellings::Remember(std::string_view path) {
  std::u32string key = FoldedCase(path);
  std::lock_guard lock(mutex_);
  Add(Entry(std::move(key))->second.spellings, path);
}

// The entry is found by the folded form of path, and stored is filed under it. With nothing known
// yet, "/D/F" stored as "/d/f" makes an entry holding "/d/f" and "/D/F", while "/d/f" stored as
// "/d/f" makes none. An entry that exists already takes both.
void Spellings::Remember(std::string_view path, std::string_view stored) {
  std::u32string key = FoldedCase(path);
  std::lock_guard lock(mutex_);
  auto it = byFolded_.find(key);
  if (it == byFolded_.end()) {
    if (path == stored)
      return;
    it = Entry(std::move(key));
  }
  Add(it->second.spellings, stored);
  Add(it->second.spellings, path);
}

void Spellings::RememberLinked(std::string_view path, FileId file) {
  std::u32string key = FoldedCase(path);
  std::lock_guard lock(mutex_);
  auto it = byFolded_.find(key);
  // Dropping the entry also drops its old spellings and takes its key out of the old file's list,
  // so Of no longer joins the two files.
  if (it != byFolded_.end() && it->second.linked && !(it->second.file == file)) {
    Erase(it); // the name now belongs to another file
  }
  auto entry = Entry(std::move(key));
  Known &known = entry->second;
  Add(known.spellings, path);
  // The key is in the file's list already; a second push would leave a pointer behind when the
  // entry is erased.
  if (known.linked)
    return;
  known.linked = true;
  known.file = file;
  // A kept key never moves.
  byFile_[file].push_back(&entry->first);
}

// If "/a" and "/b" are links of one file and "/A" was remembered too, asking for "/A" gives "/A",
// "/a", "/b". Add drops duplicates, so the path asked for appears once, at the front.
std::vector<std::string> Spellings::Of(std::string_view path) const {
  std::vector<std::string> all{std::string(path)};
  auto add = [&](const std::vector<std::string> &spellings) {
    for (const std::string &s : spellings)
      Add(all, s);
  };
  std::u32string key = FoldedCase(path);
  std::lock_guard lock(mutex_);
  auto it = byFolded_.find(key);
  if (it == byFolded_.end())
    return all;
  add(it->second.spellings);
  if (!it->second.linked)
    return all;
  // The keys in the file's list are all in byFolded_, because Erase removes them from both; the
  // lookup with at relies on this.
  if (auto names = byFile_.find(it->second.file); names != byFile_.end())
    for (const std::u32string *other : names->second)
      if (*other != key)
        add(byFolded_.at(*other).spellings);
  return all;
}

// The other hard links of the file keep their entries and stay joined to each other.
void Spellings::Forget(std::string_view path) {
  std::u32string key = FoldedCase(path);
  std::lock_guard lock(mutex_);
  if (auto it = byFolded_.find(key); it != byFolded_.end())
    Erase(it);
}

size_t Spellings::Size() const {
  std::lock_guard lock(mutex_);
  return byFolded_.size();
}

} // namespace parlin::bridge
