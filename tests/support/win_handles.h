// Owning types for the handles the tests use: the product's.
#pragma once

#include "base/unique_handle.h"

namespace parlin::testing {

using ::parlin::base::UniqueHandle;
using ::parlin::base::UniqueRegKey;

} // namespace parlin::testing
