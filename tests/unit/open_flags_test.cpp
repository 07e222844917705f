// How the layer's open flags become one CreateFileW call, and the attributes Mknod gives.
#include "mirror/open_flags.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace parlin::mirror {
namespace {

TEST(OpenFlags, Translations) {
  constexpr uint32_t R = GENERIC_READ, W = GENERIC_WRITE, A = FILE_APPEND_DATA;
  struct Case {
    int flags;
    OpenPlan plan;
  } cases[] = {
      {0x0, {R, OPEN_EXISTING, false}},
      {0x1, {W, OPEN_EXISTING, false}},
      {0x2, {R | W, OPEN_EXISTING, false}},
      {0x201, {W, OPEN_EXISTING, true}},
      {0x401, {A, OPEN_EXISTING, false}},
      {0x402, {R | A, OPEN_EXISTING, false}},
      {0x42, {R | W, OPEN_ALWAYS, false}},
      {0x240, {R | W, CREATE_ALWAYS, false}},
      {0x241, {W, CREATE_ALWAYS, false}},
      {0x2C2, {R | W, CREATE_NEW, false}},
      {0x641, {A, CREATE_ALWAYS, false}},
      {0x3, {0, OPEN_EXISTING, false}},              // access mode 3: no right at all
      {0x82, {R | W, OPEN_EXISTING, false}},         // O_EXCL alone does nothing
      {0x280, {R, OPEN_EXISTING, true}},             // ... nor with O_TRUNC
      {0x440, {R | A, OPEN_ALWAYS, false}},          // O_APPEND wins over O_CREAT's write
      {0x200, {R, OPEN_EXISTING, true}},             // read-only truncation
      {0xC1, {W, CREATE_NEW, false}},                // O_CREAT|O_EXCL
      {0x1000 | 0x10000, {R, OPEN_EXISTING, false}}, // unknown bits are ignored
  };
  for (const Case &c : cases) {
    OpenPlan got = planOpen(c.flags);
    // Every handle can be described through itself, whatever it may do with the data.
    EXPECT_EQ(got.access, c.plan.access | FILE_READ_ATTRIBUTES)
        << std::hex << "flags 0x" << c.flags;
    EXPECT_EQ(got.disposition, c.plan.disposition) << std::hex << "flags 0x" << c.flags;
    EXPECT_EQ(got.truncate, c.plan.truncate) << std::hex << "flags 0x" << c.flags;
  }
}

TEST(OpenFlags, MknodAttributes) {
  EXPECT_EQ(mknodAttributes(0644), uint32_t{FILE_ATTRIBUTE_NORMAL});
  EXPECT_EQ(mknodAttributes(0200), uint32_t{FILE_ATTRIBUTE_NORMAL});
  EXPECT_EQ(mknodAttributes(0444), uint32_t{FILE_ATTRIBUTE_READONLY});
  EXPECT_EQ(mknodAttributes(0x2000 | 0577), uint32_t{FILE_ATTRIBUTE_READONLY});
}

} // namespace
} // namespace parlin::mirror
