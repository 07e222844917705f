#include "fusehost/fuse_host.h"

#include <gtest/gtest.h>

namespace parlin::fusehost {
namespace {

// This process never loads the layer, so whatever the mount state, no notification can be
// delivered; Notify must say so instead of touching a missing entry point or instance.
TEST(FuseHostNotify, RefusedWhenNothingCanDeliverIt) {
  FuseFileSystem fs;
  FuseHost host(fs);
  EXPECT_FALSE(host.Notify("/a", 0x5)) << "before init";
  EXPECT_FALSE(host.Notify("", 0x5)) << "empty path";

  alignas(16) char instance[64] = {};
  host.mounted(reinterpret_cast<abi::fuse *>(instance), false);
  EXPECT_FALSE(host.Notify("/a", 0x5)) << "layer without fsp_fuse_notify";
  host.unmounted();
  EXPECT_FALSE(host.Notify("/a", 0x5)) << "after destroy";
}

} // namespace
} // namespace parlin::fusehost
