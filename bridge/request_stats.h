// How many requests the bridge forwarded and how long their round trips to parlin took, for
// benchmarks: SIGUSR1 starts a count afresh, SIGUSR2 writes it to a file (the totals on the first
// line, then a line per operation asked).
#pragma once

#include <chrono>
#include <string_view>

namespace parlin::bridge {

// Nothing is counted unless Enable was called.
void EnableRequestStats(const char *reportPath);
// `request` is the request's header, its operation first.
void CountRequest(std::string_view request, std::chrono::steady_clock::duration roundTrip);
// A request sent without waiting for its reply: counted, with no round trip.
void CountUnanswered(std::string_view request);
bool RequestStatsEnabled();

} // namespace parlin::bridge
