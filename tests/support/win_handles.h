// Owning types for the handles the tests use: the product's, plus the stand-in's socket.
#pragma once

#include "base/unique_handle.h"
#include "win_socket.h"

namespace parlin::testing {

using ::parlin::fs::UniqueHandle;
using ::parlin::fs::UniqueRegKey;

} // namespace parlin::testing
