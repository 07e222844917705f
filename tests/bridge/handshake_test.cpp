/*
 * Puts PresentsToken in front of a socket that already holds all the peer will say: PeerSent loads
 * the bytes and hands back the reading end, and each test draws a fresh token from NewToken to
 * compare with the opening line.
 */
#include "handshake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace parlin::bridge {
namespace {

using namespace std::chrono_literals;

// The bridge's end of a connection on which the peer has sent `bytes`, then nothing.
UniqueFd PeerSent(const std::string &bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    return {};
  UniqueFd ours(fds[0]), theirs(fds[1]);
  // So few bytes fit in the socket's buffer, so the write finishes before anyone reads. An empty
  // string writes 0 bytes, which still counts as success.
  if (::write(theirs.Get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    return {};
  return ours;
}

TEST(Handshake, OnlyTheExactTokenIsAccepted) {
  auto token = NewToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 32u);
  EXPECT_NE(*token, *NewToken());
  struct Case {
    std::string sent;
    bool accepted;
  } cases[] = {
      {"! hello " + *token + "\n! main ...\n", true},
      {"! hello " + *token + "\r\n", true},
      {"! hello " + token->substr(1) + "\n", false},
      {"! hello " + *token + "0\n", false},
      {"! main opsize=464\n", false},
      {"! hello " + *token, false}, // the line never ends
      {"", false},
  };
  for (const Case &c : cases) {
    UniqueFd conn = PeerSent(c.sent);
    ASSERT_TRUE(conn);
    EXPECT_EQ(PresentsToken(conn, *token, 200ms), c.accepted) << c.sent;
  }
}

TEST(Handshake, NothingAfterTheLineIsConsumed) {
  auto token = NewToken();
  ASSERT_TRUE(token);
  UniqueFd conn = PeerSent("! hello " + *token + "\n! main x\n");
  ASSERT_TRUE(PresentsToken(conn, *token, 200ms));
  char rest[16] = {};
  // The 9 bytes of the second line must still be queued; the zeroed array ends them for the string
  // comparison.
  EXPECT_EQ(::recv(conn.Get(), rest, sizeof rest, 0), 9);
  EXPECT_STREQ(rest, "! main x\n");
}

} // namespace
} // namespace parlin::bridge
