#include "measure.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

namespace parlin::bench {
namespace {

std::string current;
std::string reported;
bool anyFailure = false;

double median(std::vector<double> v) {
  if (v.empty())
    return -1;
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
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
  for (const Block &b : blocks) {
    if (b.units == 0)
      continue;
    ns.push_back(double(b.ns) / double(b.units));
    allocs.push_back(double(b.allocations) / double(b.units));
  }
  return {median(ns), median(allocs)};
}

int64_t CallsPerBlock(const Settings &s, const Block &warmup) {
  int64_t perCall = std::max<int64_t>(warmup.ns, 1);
  return std::clamp<int64_t>(s.blockNs / perCall, 1, 100000);
}

} // namespace parlin::bench
