#include "fs/parlin.h"

namespace parlin::fs {

void Parlin::Init() {}

void Parlin::watch() {}

} // namespace parlin::fs
