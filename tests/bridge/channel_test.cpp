// The channel between the bridge and the stand-in layer: framing, the secret, and how a
// broken stream ends the link without losing what was already answered.
#include "handshake.h"
#include "link.h"
#include "protocol/frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace parlin::bridge {
namespace {

namespace protocol = parlin::protocol;
using namespace std::chrono_literals;

std::string Length(uint32_t n) {
  std::string bytes(protocol::kLengthBytes, '\0');
  protocol::PutLength(bytes.data(), n);
  return bytes;
}

// Reads from a string in pieces of at most `piece` bytes, as a pipe may hand them over.
struct ChunkedSource {
  std::string bytes;
  size_t piece;
  size_t at = 0;
  size_t operator()(void *p, size_t n) {
    size_t take = std::min({n, piece, bytes.size() - at});
    std::copy_n(bytes.data() + at, take, static_cast<char *>(p));
    at += take;
    return take;
  }
};

const std::string kRaw("\0\xff\xfe*%~ \n\r\0", 11);

TEST(Frames, ReadFrameTellsWholeEndedCutAndMalformedFrames) {
  std::string whole = *protocol::Frame("7 write /a 0 1 *", kRaw);
  struct Case {
    const char *what;
    std::string bytes;
    std::vector<protocol::FrameStatus> statuses;
  } cases[] = {
      {"two frames",
       whole + *protocol::Frame("! exit"),
       {protocol::FrameStatus::kFrame, protocol::FrameStatus::kFrame, protocol::FrameStatus::kEnd}},
      {"nothing", "", {protocol::FrameStatus::kEnd}},
      {"length cut short", Length(9).substr(0, 2), {protocol::FrameStatus::kTruncated}},
      {"body cut short", whole.substr(0, whole.size() - 1), {protocol::FrameStatus::kTruncated}},
      {"zero length", Length(0) + whole, {protocol::FrameStatus::kMalformed}},
      {"length over the limit",
       Length(protocol::kMaxFrame + 1) + "x",
       {protocol::FrameStatus::kMalformed}},
      {"the largest length", Length(0xFFFFFFFF), {protocol::FrameStatus::kMalformed}},
  };
  for (const Case &c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      ChunkedSource source{c.bytes, piece};
      std::string body;
      for (protocol::FrameStatus expected : c.statuses)
        EXPECT_EQ(protocol::ReadFrame(source, body), expected)
            << c.what << " in pieces of " << piece;
    }
  }
}

// A length alone commits no memory: the body grows with the bytes that come, and a large frame
// still arrives whole.
TEST(Frames, TheBodyGrowsWithTheBytesNotTheLength) {
  ChunkedSource cut{Length(protocol::kMaxFrame) + std::string(1000, 'x'), 4096};
  std::string body;
  EXPECT_EQ(protocol::ReadFrame(cut, body), protocol::FrameStatus::kTruncated);
  EXPECT_LT(body.capacity(), size_t{1} << 20);

  std::string large(3 * protocol::kGrowStep + 5, 'y');
  ChunkedSource whole{*protocol::Frame("5 0 *", large), 1000};
  ASSERT_EQ(protocol::ReadFrame(whole, body), protocol::FrameStatus::kFrame);
  EXPECT_EQ(protocol::SplitFrame(body).tail, std::string_view(large));
  EXPECT_EQ(body.c_str()[body.size()], '\0');
}

TEST(Frames, RawTailsRoundTripAcrossSplitReads) {
  std::string stream =
      *protocol::Frame("3 0 *", kRaw) + *protocol::Frame("4 0 *", "") + *protocol::Frame("! main");
  for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{64}}) {
    ChunkedSource source{stream, piece};
    std::string body;
    ASSERT_EQ(protocol::ReadFrame(source, body), protocol::FrameStatus::kFrame);
    auto parts = protocol::SplitFrame(body);
    EXPECT_EQ(parts.header, "3 0 *");
    EXPECT_EQ(parts.tail, std::string_view(kRaw));
    ASSERT_EQ(protocol::ReadFrame(source, body), protocol::FrameStatus::kFrame);
    EXPECT_EQ(protocol::SplitFrame(body).tail, std::string_view())
        << "an empty tail is still a tail";
    ASSERT_EQ(protocol::ReadFrame(source, body), protocol::FrameStatus::kFrame);
    EXPECT_EQ(protocol::SplitFrame(body).tail, std::nullopt);
  }
  EXPECT_FALSE(protocol::Frame(""));
  EXPECT_FALSE(protocol::FrameHead("1 write /a 0 1 *", protocol::kMaxFrame));
}

TEST(Handshake, OnlyTheExactTokenIsAccepted) {
  auto token = NewToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  EXPECT_NE(*token, *NewToken());
  struct Case {
    std::string header;
    bool accepted;
  } cases[] = {
      {"! hello " + *token, true},
      {"! hello " + token->substr(1), false},
      {"! hello " + *token + "0", false},
      {"! hello " + token->substr(0, 31) + (token->back() == 'a' ? "b" : "a"), false},
      {"! main opsize=464", false},
      {"", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(IsHello(c.header, *token), c.accepted) << c.header;
}

// A stand-in played by the test: the link's two pipes, seen from the layer's side.
class LinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    int toLayer[2], fromLayer[2];
    ASSERT_EQ(::pipe2(toLayer, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromLayer, O_CLOEXEC), 0);
    ::fcntl(fromLayer[0], F_SETFL, O_NONBLOCK);
    layerIn_.Reset(toLayer[0]);
    layerOut_.Reset(fromLayer[1]);
    link_.emplace(UniqueFd(fromLayer[0]), UniqueFd(toLayer[1]));
    link_->Start([this](std::string_view h) { events_.emplace_back(h); }, [this] { lost_ = true; });
  }

  // The next request frame the bridge sent, as the layer reads it.
  std::string Received() {
    std::string body;
    auto read = [this](void *p, size_t n) {
      ssize_t got = ::read(layerIn_.Get(), p, n);
      return got > 0 ? static_cast<size_t>(got) : size_t{0};
    };
    return protocol::ReadFrame(read, body) == protocol::FrameStatus::kFrame ? body : "<none>";
  }
  void Reply(const std::string &bytes) {
    ASSERT_EQ(::write(layerOut_.Get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }

  UniqueFd layerIn_, layerOut_;
  std::optional<Link> link_;
  std::vector<std::string> events_;
  std::atomic<bool> lost_{false};
};

TEST_F(LinkTest, DataGoesBothWaysRawAndRepliesFindTheirCallers) {
  char sink[16] = {};
  auto read = std::async(std::launch::async,
                         [&] { return link_->Call("read /a 16 0 1", std::nullopt, sink, 16); });
  auto write = std::async(std::launch::async, [&] { return link_->Call("write /a 0 1 *", kRaw); });
  std::string first = Received(), second = Received();
  if (first.find(" write ") != std::string::npos)
    std::swap(first, second);
  // The ids are the link's own; the layer echoes them.
  std::string readId = first.substr(0, first.find(' '));
  std::string writeId = second.substr(0, second.find(' '));
  EXPECT_EQ(first, readId + " read /a 16 0 1");
  EXPECT_EQ(second, writeId + " write /a 0 1 *" + std::string(1, '\0') + kRaw);
  // Answered out of order after an event, the write's reply split across writes.
  std::string writeReply = *protocol::Frame(writeId + " 11");
  Reply(*protocol::Frame("! notify /a 0x4"));
  Reply(writeReply.substr(0, 3));
  std::this_thread::sleep_for(10ms);
  Reply(writeReply.substr(3));
  Reply(*protocol::Frame(readId + " 11 *", kRaw));
  auto w = write.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->fields, std::vector<std::string>{"11"});
  auto r = read.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fields, (std::vector<std::string>{"11", "*"}));
  EXPECT_EQ(r->tailSize, kRaw.size());
  EXPECT_EQ(std::string(sink, kRaw.size()), kRaw);
  EXPECT_EQ(events_, std::vector<std::string>{"! notify /a 0x4"});
}

// A release held for a create goes out between the create's frame and the wait for its reply;
// a posted request's reply, which nobody waits for, is dropped on the way to the next one.
TEST_F(LinkTest, PostedRequestsGoAfterACallsFrameAndTheirRepliesAreDropped) {
  auto create = std::async(std::launch::async, [&] {
    return link_->Call("create /b 0x81a4 0x301", std::nullopt, nullptr, 0,
                       [&] { link_->Post("release /a 7 flush=1"); });
  });
  std::string first = Received(), second = Received();
  std::string createId = first.substr(0, first.find(' '));
  std::string releaseId = second.substr(0, second.find(' '));
  EXPECT_EQ(first, createId + " create /b 0x81a4 0x301");
  EXPECT_EQ(second, releaseId + " release /a 7 flush=1");
  Reply(*protocol::Frame(createId + " 0 8 0"));
  Reply(*protocol::Frame(releaseId + " 0"));
  auto c = create.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->fields, (std::vector<std::string>{"0", "8", "0"}));
  auto next = std::async(std::launch::async, [&] { return link_->Call("statfs /"); });
  std::string third = Received();
  std::string nextId = third.substr(0, third.find(' '));
  Reply(*protocol::Frame(nextId + " 0 x"));
  auto n = next.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->fields, (std::vector<std::string>{"0", "x"}));
  EXPECT_TRUE(events_.empty());
}

// A frame cut short or a length out of bounds ends the link: calls waiting fail, nothing is
// read after it, and replies taken before it stay delivered.
TEST(LinkEnd, BrokenStreamsEndTheLinkAndKeepWhatWasAnswered) {
  struct Case {
    const char *what;
    std::string bytes;
    bool close;
  } cases[] = {
      {"body cut short", protocol::Frame("2 0")->substr(0, 5), true},
      {"length cut short", Length(5).substr(0, 1), true},
      {"zero length", Length(0) + *protocol::Frame("2 0"), false},
      {"length over the limit", Length(protocol::kMaxFrame + 1) + *protocol::Frame("2 0"), false},
  };
  for (const Case &c : cases) {
    int toLayer[2], fromLayer[2];
    ASSERT_EQ(::pipe2(toLayer, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromLayer, O_CLOEXEC), 0);
    ::fcntl(fromLayer[0], F_SETFL, O_NONBLOCK);
    UniqueFd layerIn(toLayer[0]), layerOut(fromLayer[1]);
    std::atomic<bool> lost{false};
    Link link{UniqueFd(fromLayer[0]), UniqueFd(toLayer[1])};
    link.Start([](std::string_view) {}, [&] { lost = true; });
    auto first = std::async(std::launch::async, [&] { return link.Call("getattr /a"); });
    // The request is out, so its caller waits for the reply.
    std::string request;
    auto read = [&](void *p, size_t n) {
      ssize_t got = ::read(layerIn.Get(), p, n);
      return got > 0 ? static_cast<size_t>(got) : size_t{0};
    };
    ASSERT_EQ(protocol::ReadFrame(read, request), protocol::FrameStatus::kFrame) << c.what;
    std::string bytes = *protocol::Frame("1 0 stat") + c.bytes;
    ASSERT_EQ(::write(layerOut.Get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    auto kept = first.get();
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(kept->fields, (std::vector<std::string>{"0", "stat"})) << c.what;
    auto second = std::async(std::launch::async, [&] { return link.Call("getattr /b"); });
    if (c.close)
      layerOut.Reset();
    EXPECT_FALSE(second.get()) << c.what;
    // The reader fails the waiting calls first and tells of the loss after.
    for (int i = 0; i < 500 && !lost; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(lost) << c.what;
    EXPECT_TRUE(link.Lost()) << c.what;
    EXPECT_FALSE(link.Call("getattr /c")) << c.what;
  }
}

} // namespace
} // namespace parlin::bridge
