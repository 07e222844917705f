// Times both ways: FILETIME ticks to the layer's time values, and the layer's to FILETIME.
#include "mirror/filetime.h"
#include "mirror/times.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace parlin::mirror {
namespace {

using fusehost::Timespec;

TEST(FileTime, ConvertsExactlyAndFloorsTowardsThePast) {
  struct Case {
    uint64_t ticks;
    Timespec want;
  } cases[] = {
      {0, {-11644473600, 0}},
      {116444735995000000, {-1, 500000000}}, // half a second before 1970
      {116444735999999999, {-1, 999999900}},
      {116444736000000000, {0, 0}},
      {116444736000000001, {0, 100}},
      {0x7FFFFFFFFFFFFFFF, {910692730085, 477580700}},
      {0xFFFFFFFFFFFFFFFF, {1833029933770, 955161500}}, // the largest FILETIME
  };
  for (const Case &c : cases)
    EXPECT_EQ(ticksToTimespec(c.ticks), c.want) << c.ticks;
}

constexpr uint64_t kEpoch = 116444736000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Times, NormalizeCarriesNanoseconds) {
  struct Case {
    Timespec in, out;
  } cases[] = {
      {{1, 1500000000}, {2, 500000000}},     {{5, -1}, {4, 999999999}},
      {{0, 1073741823}, {1, 73741823}}, // a lone UTIME_NOW is an ordinary count
      {{-3, -2000000000}, {-5, 0}},          {{7, 999999999}, {7, 999999999}},
      {{0, kMin}, {-9223372037, 145224192}},
  };
  for (const Case &c : cases) {
    Timespec t = c.in;
    ASSERT_TRUE(normalizeTimespec(t)) << c.in.tv_sec << "," << c.in.tv_nsec;
    EXPECT_EQ(t, c.out) << c.in.tv_sec << "," << c.in.tv_nsec;
  }
  Timespec over{kMax, 1000000000}, under{kMin, -1};
  EXPECT_FALSE(normalizeTimespec(over));
  EXPECT_FALSE(normalizeTimespec(under));
}

TEST(Times, ToFiletime) {
  struct Case {
    Timespec in;
    uint64_t filetime;
  } cases[] = {
      {{1, 1500000000}, kEpoch + 25000000},
      {{5, -1}, kEpoch + 49999999}, // the last 99 ns are dropped
      {{0, 0}, kEpoch},
      {{-1, 999999850}, kEpoch - 1}, // -150 ns: truncated toward zero
      {kUnchangedTime, 0},
      {{-62135596801, 1000000000}, 0}, // the marker after normalisation
      {{9223372036, 854775807}, kEpoch + 92233720368547758},
      {{-9223372036, -854775808}, kEpoch - 92233720368547758},
  };
  for (const Case &c : cases) {
    uint64_t ft = 12345;
    EXPECT_EQ(toFiletime(c.in, ft).code(), 0u) << c.in.tv_sec << "," << c.in.tv_nsec;
    EXPECT_EQ(ft, c.filetime) << c.in.tv_sec << "," << c.in.tv_nsec;
  }
}

TEST(Times, OverflowIsRejected) {
  Timespec cases[] = {
      {9223372036, 854775808},
      {9223372037, 0},
      {-9223372037, 145224191},
      {-62135596800, 1}, // next to the marker, but long before 1678
      {-11644473600, 0}, // 1601, where FILETIME starts
      {kMax, 0},
      {kMax, 1000000000},
  };
  for (const Timespec &t : cases) {
    uint64_t ft = 12345;
    EXPECT_EQ(toFiletime(t, ft).code(), static_cast<unsigned long>(ERROR_INVALID_PARAMETER))
        << t.tv_sec << "," << t.tv_nsec;
  }
}

} // namespace
} // namespace parlin::mirror
