#include "fs/parlin.h"

#include "fs/path.h"

namespace parlin::fs {

std::unique_ptr<Parlin> NewParlin(std::string root) {
  auto fs = std::make_unique<Parlin>();
  fs->root = std::move(root);
  return fs;
}

void SetHost(Parlin &fs, fusehost::FuseHost &host) { fs.host = &host; }

std::string Parlin::realPath(std::string_view fusePath) const {
  // Resolved as rooted first, so that no ".." and no volume-like text can climb out of root.
  std::string path;
  path.reserve(root.size() + fusePath.size() + 1);
  path.append(root);
  appendRooted(path, fusePath);
  // Every operation comes here: a clean root and a clean tail need no second cleaning, which
  // would cost allocations. A tail of a lone separator is the root itself.
  if (path.size() == root.size() + 1 && isClean(root))
    path.pop_back();
  if (isClean(path))
    return path;
  return cleanPath(path);
}

void Parlin::Destroy() {}

} // namespace parlin::fs
