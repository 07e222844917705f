/*
 * Runs tables of link targets and timestamps through the helpers that resolve, respell and convert
 * them. The link tests work on path text, with a lambda standing in for the disk when a directory
 * is asked about. The time tests go from carrying nanoseconds into seconds, to counting FILETIME
 * ticks, to the values that must be refused.
 */
#include "base/path.h"
#include "mirror/link_target.h"
#include "mirror/times.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <limits>

namespace parlin::fs {
namespace {

using fusehost::Timespec;

TEST(ResolveLinkTarget, Table) {
  struct Case {
    const char *link, *target, *resolved;
  } cases[] = {
      {"D:\\src\\a\\ln", "..\\x", "D:\\src\\x"},
      {"D:\\src\\a\\ln", "b\\c", "D:\\src\\a\\b\\c"},
      {"D:\\src\\a\\ln", ".", "D:\\src\\a"},
      {"D:\\ln", "x", "D:\\x"},
      {"D:\\ln", "..\\..\\x", "D:\\x"},
      {"D:\\src\\a\\ln", "\\a\\b", "D:\\a\\b"},
      {"\\\\?\\D:\\src\\ln", "\\a\\b", "\\\\?\\D:\\a\\b"},
      {"\\\\srv\\sh\\src\\ln", "\\a", "\\\\srv\\sh\\a"},
      {"\\\\srv\\sh\\ln", "x", "\\\\srv\\sh\\x"},
      {"D:\\src\\ln", "E:\\data\\..\\y", "E:\\y"},
      {"D:\\src\\ln", "\\\\other\\share\\y", "\\\\other\\share\\y"},
      {"D:\\src\\ln", "\\\\?\\E:\\y", "\\\\?\\E:\\y"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(resolveLinkTarget(c.link, c.target), c.resolved) << c.link << " -> " << c.target;
}

TEST(IsDirectoryLink, AsksAboutTheResolvedTargetOnly) {
  // Holds the last path the predicate was given, to show that it sees the resolved path and not
  // the raw target.
  std::string asked;
  auto isDir = [&](const std::string &p) {
    asked = p;
    return p == "D:\\src\\dir";
  };
  EXPECT_TRUE(isDirectoryLink("D:\\src\\a\\ln", "..\\dir", isDir));
  EXPECT_EQ(asked, "D:\\src\\dir");
  EXPECT_FALSE(isDirectoryLink("D:\\src\\a\\ln", "dir", isDir));
  EXPECT_EQ(asked, "D:\\src\\a\\dir");
}

TEST(LinkTargetText, SlashesBecomeBackslashesAndNothingElseChanges) {
  EXPECT_EQ(toBackslashes("a/b/../c"), "a\\b\\..\\c");
  EXPECT_EQ(toBackslashes("C:/x/./y"), "C:\\x\\.\\y");
}

// 1970 as a FILETIME: 11644473600 seconds after 1601, times 10000000 ticks of 100 ns.
constexpr uint64_t kEpoch = 116444736000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Nanoseconds must end in 0..999999999, so negative counts borrow: {5, -1} becomes {4, 999999999}.
// A carry that seconds cannot hold returns false.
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

// The last two rows are the largest and smallest nanosecond totals an int64_t holds, divided by
// 100.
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
    EXPECT_EQ(toFiletime(c.in, ft), 0u) << c.in.tv_sec << "," << c.in.tv_nsec;
    EXPECT_EQ(ft, c.filetime) << c.in.tv_sec << "," << c.in.tv_nsec;
  }
}

// The first and third rows lie one nanosecond outside the int64_t range. 1601 fails too, being
// about 1.16e19 ns before 1970 where the limit is about 9.22e18.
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
    EXPECT_EQ(toFiletime(t, ft), static_cast<unsigned long>(ERROR_INVALID_PARAMETER))
        << t.tv_sec << "," << t.tv_nsec;
  }
}

} // namespace
} // namespace parlin::fs
