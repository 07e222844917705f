// The source-tree watcher behind Parlin::watch.
#pragma once

#include "fs/change_batch.h"

#include <string_view>

namespace parlin::fs {

// Hands every change record of the tree under `root` to `sink`, blocking for as long as the
// tree can be watched. Returns, silently, when `root` cannot be opened or watching fails.
void watchTree(std::string_view root, const ChangeSink &sink);

} // namespace parlin::fs
