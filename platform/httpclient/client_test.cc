/*
 * Runs the client against local servers and checks both sides: what the server received and what
 * the caller got back. RecordingServer keeps requests and gives canned answers, ScriptedServer
 * works on the raw socket to stall or send partial answers, and FakeVexmor counts connections and
 * injects faults. The tests go from the bytes of a request through refusals, redirects, stalls and
 * cancellation to connection reuse, trace hooks and error text. Timing checks use generous upper
 * bounds, so they prove that a wait ends and not how fast.
 */
#include "platform/httpclient/client.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/httpclient/errors.h"
#include "platform/httpclient/trace.h"
#include "test/fakevexmor/fake_vexmor.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/scripted_server.h"

namespace vexmor::httpclient {
namespace {

using namespace std::chrono_literals;
using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;
using test::httptest::CannedResponse;
using test::httptest::RecordingServer;
using test::httptest::ScriptedServer;

// Builds a request without headers or body. A URL that does not parse fails at value(), so every
// test starts from a parsed one; tests that need a bad scheme change it afterwards.
Request Make(std::string method, const std::string& url, const Context& ctx = {}) {
  Request req;
  req.method = std::move(method);
  req.url = ParseURL(url).value();
  req.ctx = ctx;
  return req;
}

// The head of a ten-byte answer and its first three bytes.
constexpr std::string_view kPartialAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";

TEST(Client, SendsTheRequestExactlyAsBuilt) {
  RecordingServer server;
  server.Respond(
      {404, "Not Found", {{"Content-Type", "application/json"}, {"X-Two", "1"}, {"X-Two", "2"}}, R"({"message":"m"})"});
  // The path holds a doubly escaped slash and escaped dots, both of which a client that normalises
  // or escapes again would change. The server must see the same target, query included.
  Request req = Make("POST", server.URL() + "/api/v1/repositories/x%252Fy/%2E%2E/b?q=a+b");
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Basic Og==");
  req.body = BytesBody(R"({"name":"r1"})");
  auto rsp = NewClient({})->Do(std::move(req));
  ASSERT_TRUE(rsp) << rsp.error().Message();
  EXPECT_EQ((*rsp)->status, "404 Not Found");
  EXPECT_EQ((*rsp)->status_code, 404);
  // The repeated header keeps both values in order, and the lookup ignores case.
  EXPECT_EQ((*rsp)->header.Values("x-two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ReadAllAndClose((*rsp)->body.get()).value(), R"({"message":"m"})");

  const auto got = server.Requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/v1/repositories/x%252Fy/%2E%2E/b?q=a+b");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  // The body is 13 bytes long; its length is sent although the test sets no such header.
  EXPECT_EQ(got.Header("Content-Length"), "13");
  EXPECT_EQ(got.Header("Authorization"), "Basic Og==");
  EXPECT_FALSE(got.HasHeader("Expect"));
  EXPECT_FALSE(got.HasHeader("Accept")) << "libcurl's own default stays out";
  EXPECT_EQ(got.body, R"({"name":"r1"})");
}

// A PUT without a body still announces length 0, while a DELETE announces none.
TEST(Client, MethodsWithoutBodies) {
  RecordingServer server;
  auto client = NewBufferingDoer(NewClient({}));
  ASSERT_TRUE(client->Do(Make("PUT", server.URL() + "/a")));
  ASSERT_TRUE(client->Do(Make("DELETE", server.URL() + "/b")));
  // An answer to HEAD carries no body on the wire, so the client must finish without waiting for
  // these bytes.
  server.Respond({200, "", {}, "ignored"});
  auto rsp = client->Do(Make("HEAD", server.URL() + "/c"));
  ASSERT_TRUE(rsp);
  EXPECT_EQ((*rsp)->status, "200 OK") << "an answer without reason phrase gets the standard one";
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].Header("Content-Length"), "0");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_FALSE(got[1].HasHeader("Content-Length"));
  EXPECT_EQ(got[2].method, "HEAD");
}

// The inner Doer gives out the same body object each time, so comparing pointers tells whether the
// decorator passed it on or replaced it with a copy in memory.
TEST(BufferingDoer, HandsAStreamedAnswerOnUnread) {
  struct Canned final : Doer {
    std::shared_ptr<BodyReader> body = BytesBody("content");
    Result<ResponsePtr> Do(Request) override {
      auto rsp = std::make_shared<Response>();
      rsp->status_code = 200;
      rsp->body = body;
      return rsp;
    }
  };
  auto inner = std::make_shared<Canned>();
  auto doer = NewBufferingDoer(inner);
  Request streamed = Make("GET", "http://127.0.0.1/x", WithStreamedAnswer(Context()));
  auto rsp = doer->Do(streamed);
  ASSERT_TRUE(rsp);
  EXPECT_EQ((*rsp)->body, inner->body) << "the connection's own body, not a copy read whole";
  // The first call left the body unread, so this one, without the streaming context, still has
  // content to read and returns a new body.
  rsp = doer->Do(Make("GET", "http://127.0.0.1/x"));
  ASSERT_TRUE(rsp);
  EXPECT_NE((*rsp)->body, inner->body);
}

// Each case spoils one part of an otherwise good request: the scheme, the header value or the
// header name. The header cases include bare LF, NUL and a blank in the name, not just the full CR
// LF pair.
TEST(Client, RefusesUnsafeRequestsBeforeSending) {
  RecordingServer server;
  struct Case {
    std::string scheme, name, value;
    Error want;
  };
  const Case cases[] = {
      {"file", "X-Ok", "1", ErrUnsupportedScheme},
      {"ftp", "X-Ok", "1", ErrUnsupportedScheme},
      {"http", "X-Evil", "a\r\nInjected: yes", ErrInvalidHeader},
      {"http", "X-Evil", "a\nInjected: yes", ErrInvalidHeader},
      {"http", "X-Evil", std::string("a\0b", 3), ErrInvalidHeader},  // would be cut short on the wire
      {"http", "X-Evil\r\nInjected", "yes", ErrInvalidHeader},
      {"http", "X-Evil: a\r\nInjected", "yes", ErrInvalidHeader},
      {"http", "Bad Name", "1", ErrInvalidHeader},
  };
  auto client = NewClient({});
  for (const auto& c : cases) {
    Request req = Make("GET", server.URL() + "/a");
    // The scheme is set after parsing, so the refusal comes from the client and not from ParseURL.
    req.url.scheme = c.scheme;
    req.header.Add(c.name, c.value);
    auto rsp = client->Do(std::move(req));
    ASSERT_FALSE(rsp) << c.scheme << " " << c.name;
    EXPECT_TRUE(errors::Is(rsp.error(), c.want)) << rsp.error().Message();
    // Each refusal matches two identities, the precise one and the general ErrInvalidRequest, so
    // callers can test for either.
    EXPECT_TRUE(errors::Is(rsp.error(), ErrInvalidRequest)) << rsp.error().Message();
  }
  Request other_scheme = Make("GET", server.URL() + "/a");
  other_scheme.url.scheme = "file";
  EXPECT_NE(client->Do(other_scheme).error().Message().find("unsupported protocol scheme \"file\""), std::string::npos);
  // An empty record shows that the refusals came before anything reached the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Client, FollowsRedirectsWithinHttpOnly) {
  RecordingServer server;
  // Only /a and /ftp redirect; any other target, such as /b, gets the final answer.
  server.SetHandler([&](const auto& req) {
    if (req.target == "/a") return CannedResponse{302, "Found", {{"Location", "/b"}}, "moved"};
    if (req.target == "/ftp") return CannedResponse{302, "Found", {{"Location", "ftp://127.0.0.1/x"}}, ""};
    return CannedResponse{200, "OK", {}, "here"};
  });
  auto client = NewClient({});
  auto rsp = client->Do(Make("GET", server.URL() + "/a"));
  ASSERT_TRUE(rsp) << rsp.error().Message();
  EXPECT_EQ((*rsp)->status_code, 200);
  EXPECT_EQ(ReadAllAndClose((*rsp)->body.get()).value(), "here");

  // The first hop is plain HTTP and succeeds; it is the Location with another scheme that must be
  // refused.
  auto refused = client->Do(Make("GET", server.URL() + "/ftp"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnsupportedScheme)) << refused.error().Message();

  // With redirects off, the 302 is an ordinary answer whose own body can still be read.
  auto unfollowed = NewClient({.follow_redirects = false})->Do(Make("GET", server.URL() + "/a"));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ((*unfollowed)->status_code, 302);
  EXPECT_EQ(ReadAllAndClose((*unfollowed)->body.get()).value(), "moved");
}

// Every kind of stall ends, with an error that says why.
TEST(Client, StalledExchangesEnd) {
  struct Case {
    std::string name;
    std::string_view sent;  // before the server stalls
    ClientOptions options;
    std::chrono::milliseconds deadline;  // 0: none
    Error want;
  };
  // Cases with an empty sent stall before the head, so Do itself fails; the others deliver a head
  // and 3 of 10 bytes, so the failure shows up in the read. The default low speed time is 60
  // seconds, too long to be what ends any of the cases that leave it alone.
  const Case cases[] = {
      {"deadline before the head", "", {}, 400ms, context::DeadlineExceeded},
      {"deadline in the body", kPartialAnswer, {}, 400ms, context::DeadlineExceeded},
      {"time-out in the body", kPartialAnswer, {.timeout = 400ms}, 0ms, ErrTimeout},
      {"read idle before the head", "", {.read_idle_timeout = 400ms}, 0ms, ErrTimeout},
      {"read idle in the body", kPartialAnswer, {.read_idle_timeout = 400ms}, 0ms, ErrTimeout},
      {"low speed in the body", kPartialAnswer, {.low_speed_limit = 1, .low_speed_time = 1s}, 0ms, ErrTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server holds the connection until the client hangs up, so nothing but the client's own
    // limit can end the exchange.
    ScriptedServer server([&](int fd) {
      ScriptedServer::ReadHead(fd);
      ScriptedServer::Send(fd, c.sent);
      ScriptedServer::AwaitHangUp(fd);
    });
    Context ctx;
    CancelFunc cancel;
    // A zero deadline leaves the context empty, without any deadline. cancel is declared outside
    // the if so that it lives until the end of the turn.
    if (c.deadline.count() > 0) std::tie(ctx, cancel) = context::WithTimeout(Context(), c.deadline);
    const auto start = std::chrono::steady_clock::now();
    auto rsp = NewClient(c.options)->Do(Make("GET", server.URL() + "/slow", ctx));
    // Folds both places of failure into one result, so that the checks below apply to an error
    // from Do and to one from the body alike.
    const Result<std::string> body = rsp ? ReadAllAndClose((*rsp)->body.get()) : Result<std::string>(Fail(rsp.error()));
    ASSERT_FALSE(body);
    EXPECT_EQ(rsp.has_value(), !c.sent.empty()) << "the head arrives before the stall";
    EXPECT_TRUE(errors::Is(body.error(), c.want)) << body.error().Message();
    // Errors found while reading the body must carry the same head as those from Do.
    EXPECT_TRUE(body.error().Message().starts_with("Get \"" + server.URL() + "/slow\": ")) << body.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(Client, CancellationEndsAStalledBodyAtOnce) {
  ScriptedServer server([](int fd) {
    ScriptedServer::ReadHead(fd);
    ScriptedServer::Send(fd, kPartialAnswer);
    ScriptedServer::AwaitHangUp(fd);
  });
  // No deadline is set here, so cancellation is the only thing that can end the second read this
  // early.
  auto [ctx, cancel] = context::WithCancel(Context());
  auto rsp = NewClient({})->Do(Make("GET", server.URL() + "/slow", ctx));
  ASSERT_TRUE(rsp) << rsp.error().Message();
  char buf[16];
  // The buffer has room for 16 bytes and the answer promised 10, yet the read returns with the 3
  // that are there instead of waiting for more.
  EXPECT_EQ((*rsp)->body->Read(buf, sizeof buf).value(), 3u) << "bytes stream as they arrive";
  // The delay gives the main thread time to block in Read first. The jthread joins when it goes
  // out of scope, before the cancel it refers to is destroyed.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto more = (*rsp)->body->Read(buf, sizeof buf);
  ASSERT_FALSE(more);
  // The error matches both the client's own ErrCanceled and the context's Canceled.
  EXPECT_TRUE(errors::Is(more.error(), ErrCanceled)) << more.error().Message();
  EXPECT_TRUE(errors::Is(more.error(), context::Canceled)) << more.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Client, ReusesIdleConnectionsUnlessToldToKeepNone) {
  FakeVexmor fake;
  fake.AddRepository("r1", "s3://bucket/r1");
  const std::string url = fake.URL() + "/api/v1/repositories/r1";
  auto pooled = NewClient({});
  for (int i = 0; i < 3; ++i) {
    auto got = pooled->Do(Make("GET", url));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->status_code, 200);
    // Reading to the end is what returns the connection to the pool; without it the next turn
    // would have to open another.
    ASSERT_TRUE(ReadAllAndClose((*got)->body.get()));
  }
  EXPECT_EQ(fake.Connections(), 1);

  // A negative limit makes the pool refuse every connection, so three requests open three more,
  // and with the one from before the count is 4.
  auto unpooled = NewBufferingDoer(NewClient({.max_idle_conns_per_host = -1}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(unpooled->Do(Make("GET", url)));
  EXPECT_EQ(fake.Connections(), 4);
}

TEST(Client, ClosingABodyBeforeItsEndClosesTheConnection) {
  // Declared before the server, so it is still alive while the server's handler may write to it.
  std::atomic<bool> hung_up = false;
  // AwaitHangUp returns only once the client's side has gone, so the flag turns true only if Close
  // really ended the connection.
  ScriptedServer server([&](int fd) {
    ScriptedServer::ReadHead(fd);
    ScriptedServer::Send(fd, kPartialAnswer);
    ScriptedServer::AwaitHangUp(fd);
    hung_up = true;
  });
  // The client is a temporary that is gone after this statement, yet the response's body must go
  // on working.
  auto rsp = NewClient({})->Do(Make("GET", server.URL() + "/a"));
  ASSERT_TRUE(rsp) << rsp.error().Message();
  (*rsp)->body->Close();
  // The server notices the hang-up on its own time, so the test polls, for at most 100 times 20
  // ms, or 2 seconds.
  for (int i = 0; i < 100 && !hung_up; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(hung_up);
  char buf[4];
  EXPECT_FALSE((*rsp)->body->Read(buf, sizeof buf)) << "reads after Close fail";
}

// Counts hook calls, splitting them by whether an error came along: a connection handed back with
// an error counts as closed, one without as kept. The hooks are const, hence the mutable counters,
// and atomic because nothing here fixes the calling thread.
class Recorder final : public ClientTrace {
 public:
  void ConnectDone(const Error& err) const override { (err ? failed_connects : connects)++; }
  void GotConn() const override { ++got; }
  void PutIdleConn(const Error& err) const override { (err ? closed : put)++; }
  mutable std::atomic<int> connects = 0, failed_connects = 0, got = 0, put = 0, closed = 0;
};

TEST(Client, TraceSeesConnectionsOpenedObtainedAndReturned) {
  FakeVexmor fake;
  fake.AddRepository("r1", "s3://bucket/r1");
  auto trace = std::make_shared<Recorder>();
  const Context ctx = WithClientTrace({}, trace);
  // The buffering decorator reads every body to its end, so each connection is back in the pool
  // before the next request.
  auto client = NewBufferingDoer(NewClient({}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->Do(Make("GET", fake.URL() + "/api/v1/repositories/r1", ctx)));
  // Four requests open one connection but obtain it and give it back four times.
  EXPECT_EQ(trace->connects.load(), 1);
  EXPECT_EQ(trace->got.load(), 4);
  EXPECT_EQ(trace->put.load(), 4);

  // A fresh client: libcurl itself resends a request whose reused connection dies.
  fake.AddFault(Fault::Drop());
  EXPECT_FALSE(NewClient({})->Do(Make("GET", fake.URL() + "/api/v1/repositories/r1", ctx)));
  // The counters run on across both clients, so the sum covers the four good requests and the
  // failed one. It holds only if the failed exchange also gives its connection back.
  EXPECT_EQ(trace->got.load(), trace->put.load() + trace->closed.load()) << "every connection obtained is given back";
}

TEST(Client, FailuresCarryTheirKindAndARedactedURL) {
  std::string gone_url;
  {
    // The server lives only in this block; once it is gone, its address should refuse connections.
    RecordingServer gone;
    gone_url = gone.URL();
  }
  auto client = NewClient({});
  // substr(7) cuts off the scheme and its slashes so that a user and password can be put in front
  // of the host.
  auto refused = client->Do(Make("GET", "http://key:secret@" + gone_url.substr(7) + "/x?X-Amz-Signature=abc&a=1"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrConnect)) << refused.error().Message();
  const std::string text = refused.error().Message();
  // The password and the signature are masked, while the user name and the plain parameter a=1
  // stay readable.
  EXPECT_TRUE(text.starts_with("Get \"http://key:xxxxx@" + gone_url.substr(7) + "/x?X-Amz-Signature=xxxxx&a=1\": "))
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);

  // A plain HTTP server answers the TLS handshake with garbage.
  ScriptedServer plain([](int fd) {
    ScriptedServer::ReadHead(fd);
    ScriptedServer::Send(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  // Replaces the four letters of http with https and keeps the host and port, so a TLS client
  // meets a plain server.
  auto tls = client->Do(Make("GET", "https" + plain.URL().substr(4) + "/x"));
  ASSERT_FALSE(tls);
  EXPECT_TRUE(errors::Is(tls.error(), ErrTLS)) << tls.error().Message();

  FakeVexmor fake;
  fake.AddFault(Fault::Drop());
  // Only the head of the message is checked here, not a particular error identity.
  auto reset = client->Do(Make("GET", fake.URL() + "/api/v1/repositories/r1"));
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Message().starts_with("Get \"" + fake.URL() + "/api/v1/repositories/r1\": "))
      << reset.error().Message();
}

}  // namespace
}  // namespace vexmor::httpclient
