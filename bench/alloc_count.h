// Heap allocations made through the global allocation functions, which alloc_count.cpp
// replaces for the whole benchmark.
#pragma once

#include <cstdint>

namespace parlin::bench {

// From now on only the calling thread's allocations count, so that the mirror's watcher
// thread, which reacts to the measured changes, stays out of the figures.
void CountThisThreadOnly();
// From now on every thread's allocations count: for the watcher's own figures.
void CountEveryThread();

uint64_t Allocations();

} // namespace parlin::bench
