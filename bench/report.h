// The benchmark's result as a Markdown table.
#pragma once

#include "measure.h"

#include <cstdio>
#include <vector>

namespace parlin::bench {

void PrintTable(std::FILE *out, const Settings &s, const std::vector<Row> &rows);

} // namespace parlin::bench
