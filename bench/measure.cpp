/*
 * Turns timed blocks into medians per unit and keeps the failure state of the whole run. Measure
 * sizes its blocks with CallsPerBlock, times them with NowNs and condenses them with Median.
 * BeginOperation sets the name that Unit reports when a call fails. A failure sets a flag that is
 * not cleared again, and main turns it into the exit status. This state has no lock.
 */
#include "measure.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace parlin::bench {
namespace {

std::string current;
std::string reported;
bool anyFailure = false;

// The value below which `q` of the sorted `v` lies, interpolated.
double quantile(const std::vector<double> &v, double q) {
  // `v` must not be empty, or size() - 1 wraps around. With four values and q = 0.25, `at` is
  // 0.75: three quarters of the way from v[0] to v[1].
  double at = q * double(v.size() - 1);
  size_t low = static_cast<size_t>(at);
  // For the last value there is no neighbour above, so it is its own.
  size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - double(low));
}

} // namespace

Settings FullSettings() { return {}; }

Settings SmokeSettings() {
  Settings s;
  s.smoke = true;
  s.rounds = 3;
  s.blockNs = 1'000'000;
  s.smallList = 20;
  s.largeList = 50;
  s.dataBytes = size_t{2} << 20;
  s.watchChanges = 3;
  return s;
}

int64_t NowNs() {
  // Asked for once, as the frequency does not change while the system runs.
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c;
  ::QueryPerformanceCounter(&c);
  // Split, so that the product cannot overflow for any uptime.
  return c.QuadPart / frequency * 1'000'000'000 +
         c.QuadPart % frequency * 1'000'000'000 / frequency;
}

void BeginOperation(const char *name) { current = name; }

void Fail(const char *what) {
  // Once per operation: a broken operation fails in every one of its calls.
  if (reported != what)
    std::fprintf(stderr, "parlin_bench: %s failed\n", what);
  reported = what;
  anyFailure = true;
}

bool Failed() { return anyFailure; }

uint64_t Unit(bool ok) {
  if (!ok)
    Fail(current.c_str());
  return ok ? 1 : 0;
}

Figures Median(const std::vector<Block> &blocks) {
  std::vector<double> ns, allocs;
  uint64_t seen = 0;
  for (const Block &b : blocks) {
    // Before the skip, so a block without one successful unit still adds its allocations to the
    // total.
    seen += b.allocations;
    if (b.units == 0)
      continue;
    ns.push_back(double(b.ns) / double(b.units));
    allocs.push_back(double(b.allocations) / double(b.units));
  }
  if (ns.empty())
    return {};
  std::sort(ns.begin(), ns.end());
  std::sort(allocs.begin(), allocs.end());
  double mid = quantile(ns, 0.5);
  // Quartiles of 90 and 110 around a median of 100 give a spread of 0.2.
  return {mid, quantile(allocs, 0.5), seen, (quantile(ns, 0.75) - quantile(ns, 0.25)) / mid};
}

void CheckAllocationFree(const std::vector<Row> &rows) {
  for (const Row &r : rows) {
    if (!r.allocationFree)
      continue;
    for (const auto &[way, f] : {std::pair{"Parlin", &r.object}, std::pair{"table", &r.table}}) {
      if (f->allocationsSeen == 0)
        continue;
      std::fprintf(stderr, "parlin_bench: %s allocates through the %s (%llu in all)\n",
                   r.operation.c_str(), way, static_cast<unsigned long long>(f->allocationsSeen));
      anyFailure = true;
    }
  }
}

int64_t CallsPerBlock(const Settings &s, const Block &warmup) {
  // At least 1, as a warm-up below the clock's resolution would divide by zero. With blocks of
  // 5,000,000 ns, a warm-up of 2,000 ns gives 2,500 calls, and one of 10 ms gives 0, raised to 1.
  int64_t perCall = std::max<int64_t>(warmup.ns, 1);
  return std::clamp<int64_t>(s.blockNs / perCall, 1, 100000);
}

} // namespace parlin::bench
