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
  return cleanPath(root + cleanRooted(fusePath));
}

void Parlin::Destroy() {}

} // namespace parlin::fs
