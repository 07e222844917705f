// A test fixture with parlin.exe mounted on a fresh source folder through the stand-in layer.
#pragma once

#include "parlin_process.h"
#include "standin_controller.h"
#include "test_env.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace parlin::testing {

class MountedTest : public ::testing::Test {
protected:
  // Fill src_ first: some things are seen only if they exist when parlin starts.
  void StartMounted() {
    ASSERT_TRUE(process_.Start(QuoteArgument(src_.path().wstring()) + L" X:", layer_.Environment()))
        << process_.startFailure();
    started_ = true;
    ASSERT_TRUE(layer_.Accept());
    ASSERT_TRUE(layer_.WaitMain());
    ASSERT_TRUE(layer_.Mount());
    mounted_ = true;
  }

  // A stop as a user makes it (Ctrl-C) ends parlin with 0 and no output (but what
  // `expectedErr_` holds), whatever the test did before. The changes a test made are announced
  // first: the race of a change with the stop has a test of its own.
  void TearDown() override {
    if (mounted_) {
      layer_.WaitQuiet(std::chrono::milliseconds(300), std::chrono::seconds(3));
      EXPECT_TRUE(layer_.Interrupt());
    }
    if (!started_)
      return;
    ExitResult r = process_.Wait();
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.err, expectedErr_);
    EXPECT_TRUE(layer_.errors().empty());
    // A notification outside the layer's volume would have crashed a real mount.
    EXPECT_EQ(layer_.TakeFaults(), std::vector<std::string>());
  }

  // The reply as one line: the result code, then the fields.
  std::string call(const std::string &request) {
    auto reply = layer_.Call(request);
    if (!reply)
      return "no reply";
    std::string line = reply->rc;
    for (const std::string &f : reply->fields)
      line += " " + f;
    return line;
  }

  // The stat record of a getattr or fgetattr; "rc" holds the result code.
  std::map<std::string, std::string> stat(const std::string &request) {
    auto reply = layer_.Call(request);
    if (!reply || reply->fields.empty())
      return {{"rc", "no reply"}};
    auto record = reply->Record(0);
    record["rc"] = reply->rc;
    return record;
  }

  std::string rc(const std::string &request) {
    auto reply = layer_.Call(request);
    return reply ? reply->rc : "no reply";
  }

  std::string content(const std::string &rel) {
    std::ifstream in(src_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  DWORD attributes(const std::string &rel) {
    return ::GetFileAttributesW((src_ / rel).wstring().c_str());
  }

  TempDir src_;
  StandinController layer_;
  ParlinProcess process_{Layer::kFull};
  bool started_ = false;
  bool mounted_ = false;
  std::string expectedErr_;
};

} // namespace parlin::testing
