#include "request_stats.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace parlin::bridge {
namespace {

std::atomic<uint64_t> gCount{0};
std::atomic<uint64_t> gTotalNs{0};
std::atomic<bool> gEnabled{false};
int gReportFd = -1;

// Async-signal-safe: digits by hand, one write.
char *AppendNumber(char *out, uint64_t n) {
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
}

void OnReport(int) {
  uint64_t count = gCount.load();
  uint64_t meanUs = count ? gTotalNs.load() / count / 1000 : 0;
  char line[96];
  char *end = AppendNumber(line, count);
  end = AppendText(end, " requests, ");
  end = AppendNumber(end, meanUs);
  end = AppendText(end, " us each\n");
  if (::ftruncate(gReportFd, 0) == 0)
    (void)!::pwrite(gReportFd, line, static_cast<size_t>(end - line), 0);
}

} // namespace

void EnableRequestStats(const char *reportPath) {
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

void CountRequest(std::chrono::steady_clock::duration roundTrip) {
  gCount.fetch_add(1, std::memory_order_relaxed);
  gTotalNs.fetch_add(static_cast<uint64_t>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(roundTrip).count()),
                     std::memory_order_relaxed);
}

} // namespace parlin::bridge
