// The source folder as Linux sees it, for what Wine cannot do safely: Wine follows symbolic
// links, so deleting or renaming one through parlin would act on its target. The bridge finds
// SRC's links here and serves them with the link's own calls.
#pragma once

#include "folder_names.h"
#include "mount_names.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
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
  // Missing, and surely so for Wine too: its folder is there and holds the name in no case,
  // and the name is one that Wine compares as the bridge does (plain ASCII, no "~" that could
  // make it a short name, no dot or space at its end).
  bool absent = false;
};

class SourceTree {
public:
  explicit SourceTree(std::string root)
      : root_(std::move(root)), folders_(std::make_unique<FolderNames>()) {}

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
  // The names in `dir` that are `storedName` regardless of case, and whether the folder holds
  // only names that compare as Wine compares them; read from the folder itself when it
  // cannot be watched.
  FolderNames::Matches Matching(const std::string &dir, const struct stat &dirSt,
                                std::string_view storedName) const;

  std::string root_;
  std::unique_ptr<FolderNames> folders_;
};

} // namespace parlin::bridge
