#include "mirror/times.h"

#include "mirror/filetime.h"

#include <windows.h>

#include <limits>

namespace parlin::mirror {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kEpochDiff = kEpochDeltaSeconds * int64_t{kTicksPerSecond};
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool addOverflows(int64_t a, int64_t b) { return b > 0 ? a > kMax - b : a < kMin - b; }

} // namespace

bool normalizeTimespec(fusehost::Timespec &t) {
  if (t.tv_nsec < 0 || t.tv_nsec >= kNanosPerSecond) {
    int64_t q = t.tv_nsec / kNanosPerSecond;
    if (addOverflows(t.tv_sec, q))
      return false;
    t.tv_sec += q;
    t.tv_nsec -= q * kNanosPerSecond;
    if (t.tv_nsec < 0) {
      if (t.tv_sec == kMin)
        return false;
      t.tv_nsec += kNanosPerSecond;
      t.tv_sec -= 1;
    }
  }
  return true;
}

base::WinError toFiletime(fusehost::Timespec t, uint64_t &filetime) {
  if (!normalizeTimespec(t))
    return base::WinError(ERROR_INVALID_PARAMETER);
  if (t == kUnchangedTime) {
    filetime = 0;
    return base::WinError();
  }
  // tv_sec * 10^9 + tv_nsec must fit in 64 bits. Below zero the product is taken one second
  // short, so that the smallest count, in the second before the last whole one, still fits.
  if (t.tv_sec > kMax / kNanosPerSecond || t.tv_sec < kMin / kNanosPerSecond - 1)
    return base::WinError(ERROR_INVALID_PARAMETER);
  bool negative = t.tv_sec < 0;
  int64_t whole = (negative ? t.tv_sec + 1 : t.tv_sec) * kNanosPerSecond;
  int64_t part = negative ? t.tv_nsec - kNanosPerSecond : t.tv_nsec;
  if (addOverflows(whole, part))
    return base::WinError(ERROR_INVALID_PARAMETER);
  int64_t nanos = whole + part;
  // Never below 0: the smallest 64-bit nanosecond count is in 1677, after 1601.
  filetime = static_cast<uint64_t>(nanos / 100 + kEpochDiff);
  return base::WinError();
}

} // namespace parlin::mirror
