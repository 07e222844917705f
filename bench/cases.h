// The operations measured through the mirror and directly, one table row each.
#pragma once

#include "fusehost/fuse_abi.h"
#include "measure.h"
#include "mirror/mirror.h"
#include "work_tree.h"

#include <vector>

namespace parlin::bench {

struct Subjects {
  const Settings &settings;
  const WorkTree &tree;
  mirror::Mirror &mirror;
  const abi::fuse_operations &ops;
};

std::vector<Row> MeasureOperations(const Subjects &s);

} // namespace parlin::bench
