// Owning types for the handles the tests use: the product's.
#pragma once

#include "base/unique_handle.h"

namespace parlin::testing {

using ::parlin::fs::UniqueHandle;
using ::parlin::fs::UniqueRegKey;

} // namespace parlin::testing
