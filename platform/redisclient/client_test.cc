/*
 * Tests address parsing, command encoding and the handling of replies, without a real Redis
 * server. The reply tests start a ScriptedServer on a loopback port, point a single-server client
 * at it and send one command, which is answered with fixed bytes whatever it says. Since the
 * server then stays silent with the connection open, an incomplete answer has to end in the
 * client's read time-out and not in a closed connection.
 */
#include "platform/redisclient/client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/redisclient/conn.h"

namespace vexmor::redisclient {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(RedisAddress, ParsesHostAndPort) {
  struct Case {
    std::string text, host, port, error;
  };
  // A case with an empty error must parse. An IPv6 host needs brackets, because in a bare "::1"
  // the last group could be taken for a port.
  const std::vector<Case> cases = {
      {"", "localhost", "6379", ""},
      {"10.0.0.1:7000", "10.0.0.1", "7000", ""},
      {"cache.internal", "cache.internal", "6379", ""},
      {"[::1]:6380", "::1", "6380", ""},
      {":6380", "localhost", "6380", ""},
      {"::1", "", "", "too many colons"},
      {"host:", "", "", "bad port"},
      {"host:12a", "", "", "bad port"},
      {"[::1", "", "", "missing ']'"},
  };
  for (const auto& c : cases) {
    auto addr = ParseAddress(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(addr) << c.text << ": " << addr.error().Message();
      EXPECT_EQ(addr->host, c.host) << c.text;
      EXPECT_EQ(addr->port, c.port) << c.text;
    } else {
      ASSERT_FALSE(addr) << c.text;
      EXPECT_THAT(addr.error().Message(), HasSubstr(c.error)) << c.text;
    }
  }
}

TEST(RedisCommand, EncodesBinarySafeBulkStrings) {
  std::string out;
  // The explicit length keeps the zero byte, at which a plain C string would end. The s suffix on
  // the expected text below does the same.
  const std::string binary("a\0\r\n", 4);
  const std::vector<std::string_view> args = {"SET", "k", binary, ""};
  AppendCommand(out, args);
  EXPECT_EQ(out, "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\0\r\n\r\n$0\r\n\r\n"s);
}

// A loopback server that answers the first command of one connection with fixed bytes and then
// keeps the connection open, silent, until the test ends.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    // sin_port was left at 0, so the system picked a free port in bind, and getsockname is how to
    // learn it. Tests therefore do not compete for a fixed port.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve uses the listener and the answer from its own thread.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedServer() {
    thread_.request_stop();
    // Joined before the listener is closed, so Serve cannot poll or accept on a closed descriptor.
    thread_.join();
    ::close(listener_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve(std::stop_token stop) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    // Waking every 20 ms lets the thread notice a stop request even when no client connects.
    while (!stop.stop_requested() && ::poll(&p, 1, 20) == 0) {
    }
    if (stop.stop_requested()) return;
    const int conn = ::accept(listener_, nullptr, nullptr);
    char buf[1024];
    (void)::recv(conn, buf, sizeof buf, 0);
    (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
    ::close(conn);
  }

  std::string answer_;
  int listener_;
  int port_;
  std::jthread thread_;
};

// Whatever a server answers, the caller gets a reply or an error in bounded time and memory.
TEST(RedisReplies, HostileOrBrokenAnswersEndInErrors) {
  struct Case {
    std::string name, answer, want;
  };
  // The two time-out cases promise more than they send: 2147483647 elements with none following,
  // and a 512 MiB string with three bytes. The other broken answers must be refused by the parser,
  // without waiting for more data.
  const std::vector<Case> cases = {
      {"not the protocol", "hello\r\n", "protocol error"},
      {"huge array announced, nothing sent", "*2147483647\r\n", "i/o timeout"},
      {"huge bulk announced, little sent", "$536870912\r\nabc", "i/o timeout"},
      {"array length out of range", "*99999999999\r\n", "protocol error"},
      {"nested too deep", "*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "protocol error"},
      {"error reply", "-ERR boom\r\n", "ERR boom"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(c.answer);
    auto client = NewUniversalClient({.addrs = {server.Address()}, .read_timeout = 300ms});
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    auto reply = (*client)->Do(context::Background(), "", {"GET", "k"});
    // Well above the 300 ms read time-out, so a slow machine passes but a client that keeps
    // waiting does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name;
    ASSERT_FALSE(reply) << c.name;
    EXPECT_THAT(reply.error().Message(), HasSubstr(c.want)) << c.name;
  }
  // The table only looks for a substring. This checks that the message is exactly the server's
  // text and that IsServerError recognizes it. A new server is needed because each one serves a
  // single connection.
  ScriptedServer error_reply("-ERR boom\r\n");
  auto client = NewUniversalClient({.addrs = {error_reply.Address()}});
  auto reply = (*client)->Do(context::Background(), "", {"GET", "k"});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(IsServerError(reply.error(), "ERR boom"));
  EXPECT_EQ(reply.error().Message(), "ERR boom");
}

TEST(RedisReplies, NestedRepliesKeepTheirShape) {
  ScriptedServer server("*3\r\n$2\r\nab\r\n*2\r\n:7\r\n$-1\r\n+OK\r\n");
  auto client = NewUniversalClient({.addrs = {server.Address()}});
  auto reply = (*client)->Do(context::Background(), "", {"X"});
  ASSERT_TRUE(reply) << reply.error().Message();
  ASSERT_EQ(reply->type, ReplyType::kArray);
  ASSERT_EQ(reply->elements.size(), 3u);
  EXPECT_EQ(reply->elements[0].str, "ab");
  ASSERT_EQ(reply->elements[1].elements.size(), 2u);
  EXPECT_EQ(reply->elements[1].elements[0].integer, 7);
  // "$-1" is the null bulk string of RESP2, which must arrive as kNil and not as an empty string.
  EXPECT_EQ(reply->elements[1].elements[1].type, ReplyType::kNil);
  EXPECT_EQ(reply->elements[2].type, ReplyType::kStatus);
  EXPECT_EQ(reply->elements[2].str, "OK");
}

}  // namespace
}  // namespace vexmor::redisclient
