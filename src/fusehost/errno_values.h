// The errnos a file system hands the layer, negated: the layer's numbering, which the stand-in
// and the bridge read from the same list. The host's files name them fusehost::kENOENT, ...
#pragma once

#include "common/layer_errno.h"

namespace parlin::fusehost {

using namespace layer;

} // namespace parlin::fusehost
