// The source folder as Linux sees it, for what Wine cannot do safely: Wine follows symbolic
// links, so deleting or renaming one through parlin would act on its target. The bridge finds
// SRC's links here and serves them with the link's own calls.
#pragma once

#include "mount_names.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlin::bridge {

struct SourceEntry {
  enum Kind {
    kMissing,     // no such entry (or its parent is no directory): nothing a link could do
    kLink,        // the entry is a symbolic link
    kThroughLink, // a folder on the way is a symbolic link
    kOther,       // a file or folder, which parlin serves
  };
  Kind kind = kMissing;
  // The entry's path in SRC as stored, also for a missing one (its name mapped).
  std::string path;
  struct stat st {};
};

class SourceTree {
public:
  explicit SourceTree(std::string root) : root_(std::move(root)) {}

  // Walks `mountPath` ("/a/b") from the root without following links; a name that is not
  // there as given is looked for regardless of case, as Windows looks for it.
  SourceEntry Resolve(std::string_view mountPath) const;

  // The symbolic links in a folder of SRC, by the names the mount shows, with their lstat.
  struct Link {
    std::string name;
    struct stat st;
  };
  std::vector<Link> LinksIn(const std::string &sourceDir) const;

private:
  std::string root_;
};

} // namespace parlin::bridge
