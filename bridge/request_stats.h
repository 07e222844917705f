// How many requests the bridge forwarded and how long their round trips to parlin took, for
// benchmarks: SIGUSR1 starts a count afresh, SIGUSR2 writes it to a file.
#pragma once

#include <chrono>

namespace parlin::bridge {

// Nothing is counted unless Enable was called.
void EnableRequestStats(const char *reportPath);
void CountRequest(std::chrono::steady_clock::duration roundTrip);
bool RequestStatsEnabled();

} // namespace parlin::bridge
