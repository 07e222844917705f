/*
 * Pins the negative errno given for each Windows error code, and for a failed mknod, where the
 * answer also depends on a flag saying that a directory has the name.
 */
#include "mirror/errors.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace parlin::mirror {
namespace {

TEST(ToErrno, TranslatesWindowsCodes) {
  struct Case {
    // Every code in a list must give the row's one result; code 0, success, stays 0 instead of
    // becoming an error.
    std::initializer_list<unsigned long> codes;
    int result;
  } cases[] = {
      {{0}, 0},
      {{2, 3, 15, 18, 53, 67, 123, 161}, -2},
      {{5, 32, 33, 65, 82, 108, 1920}, -13},
      {{1314}, -1},
      {{6}, -9},
      {{8, 14}, -12},
      {{4}, -24},
      {{17}, -18},
      {{80, 183}, -17},
      {{145}, -41},
      {{267}, -20},
      {{39, 112}, -28},
      {{19}, -30},
      {{206}, -38},
      {{1142}, -31},
      {{170}, -16},
      {{1921}, -114},
      {{1, 50}, -40},
      {{12, 13, 87, 4390}, -22},
      {{21, 23, 1117, 0x20000027, 0xFFFFFFFF}, -5},
  };
  for (const Case &c : cases)
    for (unsigned long code : c.codes)
      EXPECT_EQ(toErrno(base::WinError(code)), c.result) << "code " << code;
}

TEST(MknodFailure, AccessDeniedAtADirectoryIsEisdir) {
  // Windows refuses a directory name with "access denied": that is EISDIR, not EACCES.
  EXPECT_EQ(mknodFailure(base::WinError(ERROR_ACCESS_DENIED), true), -21);
  EXPECT_EQ(mknodFailure(base::WinError(ERROR_ACCESS_DENIED), false), -13);
  // The flag changes the meaning of a denial, not of this code: an existing name stays EEXIST
  // (-17) even with the flag set.
  EXPECT_EQ(mknodFailure(base::WinError(ERROR_FILE_EXISTS), true), -17);
  EXPECT_EQ(mknodFailure(base::WinError(ERROR_PATH_NOT_FOUND), false), -2);
}

} // namespace
} // namespace parlin::mirror
