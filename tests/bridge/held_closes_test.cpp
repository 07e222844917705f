// Releases held for a create: sent in the order held, told closed once sent, and never held for
// long.
#include "held_closes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace parlin::bridge {
namespace {

using namespace std::chrono_literals;

// What went out, and when each handle's path was told closed, as one sequence.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  size_t Size() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
};

class HeldClosesTest : public ::testing::Test {
protected:
  Log log_;
  HeldCloses held_{[this](const std::string &r) { log_.Add("send " + r); },
                   [this](const std::string &p) { log_.Add("closed " + p); }};
};

TEST_F(HeldClosesTest, SendAllSendsInTheOrderHeldAndThenTellsEachClosed) {
  held_.Hold("release /a 1", "/a");
  held_.Hold("release /b 2", "/b");
  EXPECT_TRUE(held_.Holds("/a"));
  EXPECT_FALSE(held_.Holds("/c"));
  held_.SendAll();
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"send release /a 1", "send release /b 2",
                                                   "closed /a", "closed /b"}));
  EXPECT_FALSE(held_.Holds("/a"));
  held_.SendAll();
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(HeldClosesTest, NothingIsHeldLongerThanTheBound) {
  for (int round = 0; round < 3; ++round) {
    auto start = std::chrono::steady_clock::now();
    held_.Hold("release /a " + std::to_string(round), "/a");
    // Until it is sent and told closed: the thread tells it after letting go of the lock.
    while (log_.Size() < 2 && std::chrono::steady_clock::now() - start < 1s)
      std::this_thread::sleep_for(100us);
    // The bound, with room for a loaded machine's scheduling.
    EXPECT_LT(std::chrono::steady_clock::now() - start, HeldCloses::kHoldAtMost + 50ms);
    EXPECT_EQ(log_.Take(),
              (std::vector<std::string>{"send release /a " + std::to_string(round), "closed /a"}));
    // Once quiet, the next release finds the thread asleep and must wake it.
    std::this_thread::sleep_for(3 * HeldCloses::kHoldAtMost);
  }
}

TEST_F(HeldClosesTest, StopSendsWhatIsHeldAndLaterReleasesGoAtOnce) {
  held_.Hold("release /a 1", "/a");
  held_.Stop();
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"send release /a 1", "closed /a"}));
  held_.Hold("release /b 2", "/b");
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"send release /b 2", "closed /b"}));
  EXPECT_FALSE(held_.Holds("/b"));
}

} // namespace
} // namespace parlin::bridge
