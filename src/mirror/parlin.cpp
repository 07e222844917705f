#include "mirror/parlin.h"

#include "base/path.h"

namespace parlin::fs {

std::unique_ptr<Parlin> NewParlin(std::string root, ChangeSink changes) {
  return std::make_unique<Parlin>(std::move(root), std::move(changes));
}

std::string Parlin::realPath(std::string_view fusePath) const {
  // Resolved as rooted first, so that no ".." and no volume-like text can climb out of the root.
  std::string path;
  path.reserve(root_.size() + fusePath.size() + 1);
  path.append(root_);
  appendRooted(path, fusePath);
  // Every operation comes here: a clean root and a clean tail need no second cleaning, which
  // would cost allocations. A tail of a lone separator is the root itself.
  if (path.size() == root_.size() + 1 && isClean(root_))
    path.pop_back();
  if (isClean(path))
    return path;
  return cleanPath(path);
}

void Parlin::Init() { watcher_.start(); }

void Parlin::Destroy() { watcher_.stop(); }

} // namespace parlin::fs
