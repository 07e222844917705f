/*
 * Keeps request counts and round-trip times in atomics, in total and per operation. CountRequest
 * and CountUnanswered add to them, SIGUSR1 zeroes them, and SIGUSR2 formats them into a stack
 * buffer and writes the report, so the handlers neither allocate nor lock. EnableRequestStats
 * opens the report file before it installs the handlers. The counting functions do not look at
 * gEnabled themselves; that test is left to the caller.
 */
#include "request_stats.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace parlin::bridge {
namespace {

std::atomic<uint64_t> gCount{0};
std::atomic<uint64_t> gTotalNs{0};
std::atomic<bool> gEnabled{false};
// A plain int will do, as it is set before the handler that reads it is installed.
int gReportFd = -1;

// Per operation, for telling which requests a workload pays for: a fixed table, so that the
// signal handler only reads atomics.
constexpr const char *kOps[] = {
    "getattr", "fgetattr", "readlink",   "mknod",    "mkdir",    "unlink",    "rmdir",
    "rename",  "link",     "chmod",      "chown",    "truncate", "ftruncate", "open",
    "create",  "read",     "write",      "statfs",   "flush",    "release",   "fsync",
    "opendir", "readdir",  "releasedir", "fsyncdir", "access",   "utimens",   "other"};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];
std::atomic<uint64_t> gOpCount[kOpCount];
std::atomic<uint64_t> gOpNs[kOpCount];
// Of those counted, the ones sent without waiting: they are left out of the means.
std::atomic<uint64_t> gUnanswered{0};
std::atomic<uint64_t> gOpUnanswered[kOpCount];

size_t OpIndex(std::string_view request) {
  std::string_view op = request.substr(0, request.find(' '));
  // The loop stops short of the last entry, "other", which stands for every operation not in the
  // table. A header such as "read /a" is matched by "read" alone.
  for (size_t i = 0; i + 1 < kOpCount; ++i)
    if (op == kOps[i])
      return i;
  return kOpCount - 1;
}

// Async-signal-safe: digits by hand, one write.
char *AppendNumber(char *out, uint64_t n) {
  // The largest 64-bit value has 20 digits. They come out lowest first and are copied in reverse;
  // the do loop makes 0 print as "0".
  char digits[20];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (len)
    *out++ = digits[--len];
  return out;
}

char *AppendText(char *out, const char *text) {
  while (*text)
    *out++ = *text++;
  return out;
}

void OnReset(int) {
  gCount = 0;
  gTotalNs = 0;
  gUnanswered = 0;
  for (size_t i = 0; i < kOpCount; ++i) {
    gOpCount[i] = 0;
    gOpNs[i] = 0;
    gOpUnanswered[i] = 0;
  }
}

char *AppendMean(char *out, uint64_t count, uint64_t ns, uint64_t unanswered) {
  out = AppendNumber(out, count);
  out = AppendText(out, " requests, ");
  uint64_t timed = count - unanswered;
  // Ten requests with two unanswered and 8,000,000 ns in all give 8,000,000 / 8 / 1000 = 1000 us.
  // When none was timed, 0 is printed instead of dividing by zero.
  out = AppendNumber(out, timed ? ns / timed / 1000 : 0);
  out = AppendText(out, " us each");
  if (unanswered) {
    out = AppendText(out, " (");
    out = AppendNumber(out, unanswered);
    out = AppendText(out, " not waited for)");
  }
  return out;
}

void OnReport(int) {
  // One line for the totals and one per operation. The longest possible line, for "releasedir"
  // with 20-digit numbers, stays below 128 characters; a longer name or text must still fit.
  char text[128 * (kOpCount + 1)];
  char *end = AppendMean(text, gCount.load(), gTotalNs.load(), gUnanswered.load());
  *end++ = '\n';
  for (size_t i = 0; i < kOpCount; ++i) {
    uint64_t count = gOpCount[i].load();
    if (!count)
      continue;
    end = AppendText(end, kOps[i]);
    end = AppendText(end, ": ");
    end = AppendMean(end, count, gOpNs[i].load(), gOpUnanswered[i].load());
    *end++ = '\n';
  }
  // Emptied first, so that a shorter report leaves no tail of the previous one; offset 0 makes
  // each report replace the last.
  if (::ftruncate(gReportFd, 0) == 0)
    (void)!::pwrite(gReportFd, text, static_cast<size_t>(end - text), 0);
}

} // namespace

void EnableRequestStats(const char *reportPath) {
  // Opened without O_TRUNC, so an earlier report stays until the first SIGUSR2. If opening fails,
  // statistics stay off and no handlers are installed.
  gReportFd = ::open(reportPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (gReportFd < 0)
    return;
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = OnReset;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnReport;
  sigaction(SIGUSR2, &sa, nullptr);
  gEnabled = true;
}

bool RequestStatsEnabled() { return gEnabled.load(std::memory_order_relaxed); }

void CountRequest(std::string_view request, std::chrono::steady_clock::duration roundTrip) {
  auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(roundTrip).count());
  size_t op = OpIndex(request);
  // Relaxed order is enough: each counter stands alone and publishes no other data.
  gCount.fetch_add(1, std::memory_order_relaxed);
  gTotalNs.fetch_add(ns, std::memory_order_relaxed);
  gOpCount[op].fetch_add(1, std::memory_order_relaxed);
  gOpNs[op].fetch_add(ns, std::memory_order_relaxed);
}

void CountUnanswered(std::string_view request) {
  size_t op = OpIndex(request);
  gCount.fetch_add(1, std::memory_order_relaxed);
  // Also counted in gCount, so AppendMean can subtract it to get the number of timed requests.
  gUnanswered.fetch_add(1, std::memory_order_relaxed);
  gOpCount[op].fetch_add(1, std::memory_order_relaxed);
  gOpUnanswered[op].fetch_add(1, std::memory_order_relaxed);
}

} // namespace parlin::bridge
