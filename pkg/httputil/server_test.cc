// The server and router over real loopback connections, through the API clients' HTTP doer.

#include "pkg/httputil/server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "pkg/httputil/api_response.h"
#include "pkg/httputil/router.h"
#include "platform/sync/blocking.h"
#include "test/httptest/client.h"
#include "test/support/raw_client.h"

namespace vexmor::httputil {
namespace {

namespace hc = httpclient;

struct Answer {
  int status = 0;
  hc::Header header;
  std::string body;
};

// A server on a free loopback port, serving until the fixture ends.
class Served {
 public:
  explicit Served(Handler handler, std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(60))
      : Served(ServerOptions{.handler = std::move(handler), .read_header_timeout = read_header_timeout}) {}
  explicit Served(ServerOptions options) : server_(Local(std::move(options))) {
    EXPECT_FALSE(server_.Listen());
    thread_ = std::jthread([this] { served_ = server_.Serve(); });
  }
  ~Served() { (void)Stop(); }  // tests that check the shutdown call Stop themselves

  Error Stop(const Context& ctx = context::Background()) {
    Error err = server_.Shutdown(ctx);
    if (thread_.joinable()) thread_.join();
    return err;
  }
  const Error& ServeResult() const { return served_; }
  std::string URL() const { return "http://" + server_.Address(); }
  Server& server() { return server_; }
  static ServerOptions Local(ServerOptions options) {
    options.address = "127.0.0.1:0";
    return options;
  }

  Answer Call(std::string method, std::string target, std::string body = {}, hc::Header header = {}) const {
    hc::Request req;
    req.method = std::move(method);
    req.url = hc::ParseURL(URL() + target).value();
    req.header = std::move(header);
    if (!body.empty()) req.body = hc::BytesBody(std::move(body));
    auto rsp = test::httptest::OneShotClient()->Do(std::move(req));
    EXPECT_TRUE(rsp.has_value()) << rsp.error().Message();
    if (!rsp) return {};
    return {(*rsp)->status_code, (*rsp)->header, hc::ReadAllAndClose((*rsp)->body.get()).value()};
  }

 private:
  Server server_;
  Error served_;
  std::jthread thread_;
};

Handler Text(std::string text) {
  return [text](ResponseWriter& w, const Request&) { (void)w.Write(text); };
}

TEST(Router, RoutesThenLongestMountThenNotFound) {
  Router root;
  // Registered through With: only requests that reach the route pass the middleware.
  auto tagging = [](Handler next) -> Handler {
    return [next](ResponseWriter& w, const Request& r) {
      SetHeader(w.Header(), "X-Chain", "yes");
      next(w, r);
    };
  };
  Router api = root.With({tagging});
  api.Method("GET", "/base/repositories/{repository}/mirrors/{id}", [](ResponseWriter& w, const Request& r) {
    (void)w.Write("get " + URLParam(r, "repository") + " " + URLParam(r, "id"));
  });
  root.Mount("/health", Text("health"));
  root.Mount("/dir/", Text("dir"));
  root.Mount("/base", Text("catch-all"));
  root.Mount("/base/deeper", Text("deeper"));
  Served s(root.AsHandler());

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    bool chained;
  };
  const Case cases[] = {
      {"GET", "/base/repositories/r%2Fx/mirrors/m1?amount=3", 200, "get r%2Fx m1", true},
      {"PUT", "/base/repositories/r/mirrors/m1", 200, "catch-all", false},  // other method: not the route
      {"GET", "/base/repositories//mirrors/m1", 200, "catch-all", false},   // empty parameter
      {"GET", "/base/repositories/r/mirrors/m1/x", 200, "catch-all", false},
      {"GET", "/base", 200, "catch-all", false},
      {"POST", "/base/deeper/x", 200, "deeper", false},
      {"GET", "/health", 200, "health", false},
      {"DELETE", "/health/x/y", 200, "health", false},
      {"GET", "/healthx", 404, "404 page not found\n", false},
      {"GET", "/dir/", 200, "dir", false},
      {"GET", "/dir", 404, "404 page not found\n", false},
      {"GET", "/", 404, "404 page not found\n", false},
      // Dot segments name nothing, not even under a mount.
      {"GET", "/base/repositories/a/../b/mirrors/m1", 404, "404 page not found\n", false},
      {"GET", "/base/repositories/../mirrors/m1", 404, "404 page not found\n", false},
      {"GET", "/base/./x", 404, "404 page not found\n", false},
  };
  for (const auto& c : cases) {
    Answer a = s.Call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(a.header.Get("X-Chain"), c.chained ? "yes" : "") << c.method << " " << c.target;
  }
  Answer missing = s.Call("GET", "/nowhere");
  EXPECT_EQ(missing.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Server, PassesTheRequestAndSendsTheAnswerAsWritten) {
  Served s(ServerOptions{.handler =
                             [](ResponseWriter& w, const Request& r) {
                               auto body = ReadAll(r.body.get()).value();
                               if (body.size() > 100) body = std::to_string(body.size()) + " bytes";
                               SetHeader(w.Header(), "X-Echo",
                                         r.method + " " + r.target + " " + r.host + " " + body + " " +
                                             std::string(HeaderValue(r.headers, "x-in").value_or("-")));
                               SetHeader(w.Header(), "X-Peer", r.remote_addr);
                               w.WriteHeader(201);
                               SetHeader(w.Header(), "X-Late", "dropped");  // after the status: not sent
                               w.WriteHeader(500);                          // a second status is ignored
                               (void)w.Write("made");
                             },
                         .max_body_bytes = 4 << 20});
  hc::Header in;
  in.Set("X-In", "value");
  Answer a = s.Call("POST", "/p/a?q=1&r=%20", "payload", in);
  EXPECT_EQ(a.status, 201);
  const std::string host = s.URL().substr(7);
  EXPECT_EQ(a.header.Get("X-Echo"), "POST /p/a?q=1&r=%20 " + host + " payload value");
  EXPECT_TRUE(a.header.Get("X-Peer").starts_with("127.0.0.1:")) << a.header.Get("X-Peer");
  EXPECT_EQ(a.header.Get("X-Late"), "");
  EXPECT_EQ(a.body, "made");

  // Larger than what clients send without waiting for "100 Continue".
  Answer big = s.Call("PUT", "/", std::string(3 << 20, 'b'));
  EXPECT_EQ(big.status, 201);
  EXPECT_EQ(big.header.Get("X-Echo"), "PUT / " + host + " 3145728 bytes -");
}

TEST(Server, ClientHangingUpCancelsTheRequest) {
  std::latch done(1);
  bool canceled = false;
  Served s([&](ResponseWriter& w, const Request& r) {
    r.context.WaitFor(std::chrono::seconds(20));
    canceled = IsRequestCanceled(&r);
    done.count_down();
    WriteAPIError(w, r, 200, "too late");
  });
  hc::Request req;
  req.method = "GET";
  req.url = hc::ParseURL(s.URL() + "/wait").value();
  auto [impatient, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(100));
  req.ctx = impatient;
  EXPECT_FALSE(test::httptest::OneShotClient()->Do(std::move(req)).has_value());
  done.wait();
  EXPECT_TRUE(canceled);
}

TEST(Server, NoContentAnswerHasNoBody) {
  Served s([](ResponseWriter& w, const Request&) {
    w.WriteHeader(204);
    (void)w.Write("ignored");
  });
  Answer a = s.Call("DELETE", "/x");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header.Get("Content-Type"), "");
}

TEST(Server, ShutdownLetsTheRequestInProgressFinish) {
  std::latch entered(1);
  std::latch release(1);
  Served s([&](ResponseWriter& w, const Request&) {
    entered.count_down();
    release.wait();
    (void)w.Write("finished");
  });
  Answer answer;
  std::jthread client([&] { answer = s.Call("GET", "/slow"); });
  entered.wait();

  // The request is still running: a deadline that has already passed ends the wait at once.
  auto [expired, cancel] = context::WithTimeout(context::Background(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(errors::Is(s.server().Shutdown(expired), context::DeadlineExceeded));

  release.count_down();
  EXPECT_FALSE(s.Stop());
  client.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "finished");
  EXPECT_TRUE(errors::Is(s.ServeResult(), ErrServerClosed));
}

// A raw connection to the server, for what an HTTP client would not send.
boost::asio::ip::tcp::endpoint Endpoint(const Server& server) {
  const std::string address = server.Address();
  return {boost::asio::ip::make_address("127.0.0.1"),
          static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)))};
}
boost::asio::ip::tcp::socket Connect(boost::asio::io_context& io, const Server& server) {
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(Endpoint(server));
  return socket;
}

TEST(Server, ShutdownClosesIdleConnectionsAndRefusesNewOnes) {
  const std::string body = "answered by the server under shutdown";
  Served s(Text(body));
  boost::asio::io_context io;
  const auto at = Endpoint(s.server());
  auto idle = Connect(io, s.server());

  EXPECT_FALSE(s.Stop());  // does not wait for the idle connection
  char byte;
  boost::system::error_code ec;
  idle.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();

  boost::asio::ip::tcp::socket late(io);
  late.connect(at, ec);
  if (!ec) {
    // The port is free again, and other tests on this machine bind ports all the time: another
    // server may hold it by now. What matters is that this one no longer answers there.
    boost::asio::write(late, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
    const timeval limit{.tv_sec = 2, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(late.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    std::string answer(4096, '\0');
    const ssize_t n = ::recv(late.native_handle(), answer.data(), answer.size(), 0);
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(answer.find(body), std::string::npos) << "still accepting after shutdown";
  }
}

TEST(Server, HeaderNotReceivedInTimeClosesTheConnection) {
  Served s(Text("ok"), std::chrono::milliseconds(50));
  boost::asio::io_context io;
  auto slow = Connect(io, s.server());
  boost::asio::write(slow, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")));
  char byte;
  boost::system::error_code ec;
  slow.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST(Server, QuietKeptAliveConnectionIsNotOnTheHeaderClock) {
  Served s(Text("ok"), std::chrono::milliseconds(50));
  boost::asio::io_context io;
  auto socket = Connect(io, s.server());
  const std::string_view request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  auto exchange = [&] {
    boost::asio::write(socket, boost::asio::buffer(request));
    boost::asio::streambuf answer;
    boost::asio::read_until(socket, answer, "ok");
  };
  exchange();
  // Well past the header limit between two requests: the connection stays open.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  exchange();
}

TEST(Server, MalformedRequestAnswers400) {
  Served s(Text("ok"));
  boost::asio::io_context io;
  auto socket = Connect(io, s.server());
  boost::asio::write(socket, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nBad Header\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
}

TEST(Server, AddressInUseFailsToListen) {
  Served first(Text("ok"));
  const std::string address = first.server().Address();
  Server second({.address = address, .handler = Text("ok")});
  Error err = second.ListenAndServe();
  EXPECT_EQ(err.Message(), "listen tcp " + address + ": bind: address already in use");

  Server bad({.address = "no-port", .handler = Text("ok")});
  EXPECT_EQ(bad.ListenAndServe().Message(), "listen tcp no-port: address no-port: missing port in address");
}

TEST(Server, ShutdownBeforeServeMakesServeReturnClosed) {
  Server server({.address = "127.0.0.1:0", .handler = Text("ok")});
  EXPECT_FALSE(server.Shutdown(context::Background()));
  EXPECT_TRUE(errors::Is(server.ListenAndServe(), ErrServerClosed));
}

// ---- Clients that misbehave: each is refused or cut off, and the server goes on answering.

using testing::RawClient;
using testing::RawExchange;
using testing::SimpleGet;

int Port(const Server& server) {
  const std::string address = server.Address();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// The server still answers a plain request on a new connection.
void ExpectStillServing(const Server& server) {
  EXPECT_TRUE(RawExchange(Port(server), SimpleGet("/")).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(Server, OversizedHeaderAnswers431) {
  Served s(Text("ok"));
  const struct {
    const char* name;
    std::string header;
  } cases[] = {
      // Past the 64 KiB that one field may hold in common parsers: must not reach such a limit.
      {"one 65,534-byte field", "X-Big: " + std::string(65534, 'a') + "\r\n"},
      {"1 MiB of short fields",
       [] {
         std::string h;
         for (int i = 0; h.size() < (1 << 20); ++i) h += "X-F" + std::to_string(i) + ": v\r\n";
         return h;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(Port(s.server()), "GET / HTTP/1.1\r\nHost: x\r\n" + c.header + "\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer.substr(0, 80);
    ExpectStillServing(s.server());
  }
}

TEST(Server, BodyOverTheLimitOrMalformedIsRefused) {
  std::atomic<int> calls = 0;
  Served s(ServerOptions{.handler =
                             [&](ResponseWriter& w, const Request& r) {
                               ++calls;
                               auto body = ReadAll(r.body.get());
                               (void)w.Write(body ? "read " + std::to_string(body->size()) : body.error().Message());
                             },
                         .max_body_bytes = 1000});
  const struct {
    const char* name;
    std::string request;
    std::string status_line;
    int handler_calls;
  } cases[] = {
      {"declared length over the limit: refused before the handler",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n", "HTTP/1.1 413 Payload Too Large", 0},
      {"chunks adding up to more than the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("3e8\r\n") +
           std::string(1000, 'a') + "\r\n5\r\nbbbbb\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", 1},
      {"chunk size that is not hexadecimal",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", "HTTP/1.1 400 Bad Request", 1},
      {"chunk longer than its size",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", 1},
      {"well-formed chunks within the limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    const std::string answer = RawExchange(Port(s.server()), c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer.substr(0, 120);
    EXPECT_EQ(calls, c.handler_calls);
  }
  // A coding we do not decode leaves the body unframed: what follows must not be taken as the
  // next request, so the connection ends with the 400.
  for (const char* coding :
       {"chunked, identity", "identity", "gzip, chunked", "chunked\r\nTransfer-Encoding: chunked"}) {
    SCOPED_TRACE(coding);
    calls = 0;
    RawClient c(Port(s.server()));
    c.Send(std::string("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
           "\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadToEnd(std::chrono::seconds(8));
    EXPECT_TRUE(c.Closed());
    EXPECT_TRUE(c.Received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.Received();
    EXPECT_EQ(c.Received().find("HTTP/1.1", 1), std::string::npos) << c.Received();
    EXPECT_EQ(calls, 0);
  }
  // A body that ends before its declared length, from a client that still reads.
  RawClient early(Port(s.server()));
  early.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nshort");
  early.CloseWrite();
  early.ReadToEnd();
  EXPECT_TRUE(early.Received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << early.Received();
  ExpectStillServing(s.server());
}

TEST(Server, BodyTheHandlerDoesNotReadIsNeverWaitedFor) {
  std::atomic<bool> continued = false;
  Served s(ServerOptions{.handler =
                             [&](ResponseWriter& w, const Request& r) {
                               if (r.target == "/read") continued = ReadAll(r.body.get()).has_value();
                               w.WriteHeader(401);
                             },
                         .max_body_bytes = size_t{1} << 30});
  // A client that waits for "100 Continue" hears only the refusal; one that sends a body the
  // handler ignores gets its answer at once, and the connection is closed after it.
  RawClient waiting(Port(s.server()));
  waiting.Send("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500000000\r\n\r\n");
  waiting.ReadToEnd(std::chrono::seconds(10));
  EXPECT_TRUE(waiting.Received().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << waiting.Received();
  EXPECT_NE(waiting.Received().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(waiting.Closed());

  RawClient sending(Port(s.server()));
  sending.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 500000000\r\n\r\n" + std::string(1 << 20, 'x'));
  EXPECT_TRUE(sending.ReadUntil("\r\n\r\n"));
  EXPECT_TRUE(sending.Received().starts_with("HTTP/1.1 401 Unauthorized\r\n")) << sending.Received();

  // A handler that reads gets "100 Continue" sent first.
  RawClient reading(Port(s.server()));
  reading.Send("PUT /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_TRUE(reading.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  reading.Send("abc");
  EXPECT_TRUE(reading.ReadUntil("HTTP/1.1 401"));
  EXPECT_TRUE(continued);
}

TEST(Server, SlowSendersAreCutOff) {
  std::atomic<bool> timed_out = false;
  Served s(ServerOptions{.handler =
                             [&](ResponseWriter& w, const Request& r) {
                               auto body = ReadAll(r.body.get());
                               timed_out = !body && errors::Is(body.error(), ErrBodyTimeout);
                               w.WriteHeader(200);
                             },
                         .read_header_timeout = std::chrono::milliseconds(300),
                         .read_body_timeout = std::chrono::milliseconds(300),
                         .idle_timeout = std::chrono::milliseconds(300)});
  // Sends head at once, then the rest a byte at a time; the server must close well before the end.
  const auto trickle = [&](std::string_view head, std::string_view rest) {
    RawClient c(Port(s.server()));
    const auto start = std::chrono::steady_clock::now();
    c.Send(head);
    for (char byte : rest) {
      if (!c.Send(std::string_view(&byte, 1))) break;
      c.ReadUntil("never", std::chrono::milliseconds(50));
      if (c.Closed() || std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) break;
    }
    c.ReadToEnd(std::chrono::seconds(5));
    EXPECT_TRUE(c.Closed());
    return std::pair(std::chrono::steady_clock::now() - start, c.Received());
  };
  const auto header = trickle("", "GET / HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n");
  EXPECT_LT(header.first, std::chrono::seconds(3));
  const auto body = trickle("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\n", std::string(200, 'b'));
  EXPECT_LT(body.first, std::chrono::seconds(3));
  EXPECT_TRUE(timed_out);
  // The server answers for the client's slowness, whatever the handler made of the error.
  EXPECT_TRUE(body.second.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << body.second;

  // A kept-alive connection that goes quiet is closed once the idle time has passed.
  RawClient quiet(Port(s.server()));
  quiet.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(quiet.ReadUntil("\r\n\r\n"));
  quiet.ReadToEnd(std::chrono::seconds(5));
  EXPECT_TRUE(quiet.Closed());
  ExpectStillServing(s.server());
}

TEST(Server, PipelinedRequestsAreAnsweredInOrderAndATruncatedOneEndsTheConnection) {
  Served s([](ResponseWriter& w, const Request& r) { (void)w.Write("answer " + r.target); });
  RawClient c(Port(s.server()));
  c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\nGET /3 HTTP/1.1\r\nHo");
  c.CloseWrite();  // the third request will never be finished
  c.ReadToEnd();
  EXPECT_TRUE(c.Closed());
  const std::string& got = c.Received();
  ASSERT_NE(got.find("answer /1"), std::string::npos) << got;
  EXPECT_LT(got.find("answer /1"), got.find("answer /2"));
  EXPECT_EQ(got.find("answer /3"), std::string::npos);
  ExpectStillServing(s.server());
}

TEST(Server, AtTheConnectionCapTheLongestWaitingConnectionMakesRoom) {
  std::atomic<int> entered = 0;
  std::latch release(1);
  Served s(ServerOptions{.handler =
                             [&](ResponseWriter& w, const Request& r) {
                               if (r.target == "/hold") {
                                 ++entered;
                                 release.wait();
                               }
                               (void)w.Write("ok");
                             },
                         .max_connections = 2,
                         .max_connections_per_address = 2});
  const int port = Port(s.server());
  RawClient oldest(port);
  RawClient newer(port);
  oldest.ReadUntil("never", std::chrono::milliseconds(100));  // both registered and waiting
  // A third client at the cap pushes out the connection that has waited longest.
  EXPECT_TRUE(RawExchange(port, SimpleGet("/")).starts_with("HTTP/1.1 200 OK\r\n"));
  oldest.ReadToEnd(std::chrono::seconds(5));
  EXPECT_TRUE(oldest.Closed());

  // With every connection busy there is nobody to close: the newcomer hears 503. Each busy one is
  // in its handler before the next comes, so that none is taken for a waiting one; the second
  // pushes out the connection still waiting.
  const auto entered_by = [&](int n) {
    for (int i = 0; i < 1000 && entered < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return entered >= n;
  };
  RawClient busy1(port);
  busy1.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(entered_by(1));
  RawClient busy2(port);
  busy2.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(entered_by(2));
  newer.ReadToEnd(std::chrono::seconds(5));
  EXPECT_TRUE(newer.Closed());
  EXPECT_TRUE(RawExchange(port, SimpleGet("/")).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  release.count_down();
  EXPECT_TRUE(busy1.ReadUntil("ok"));
  EXPECT_TRUE(busy2.ReadUntil("ok"));
}

TEST(Server, AFloodOfConnectionsOverTheCapNeverStopsTheServer) {
  // Every newcomer over the cap closes a waiting connection while the pool is closing others: a
  // connection that ends during that step must not wait for the step to finish.
  Served s(ServerOptions{.handler = Text("ok"), .max_connections = 2, .max_connections_per_address = 2, .threads = 8});
  const int port = Port(s.server());
  std::vector<RawClient> flood;
  for (int i = 0; i < 1000; ++i) flood.emplace_back(port);
  ExpectStillServing(s.server());
}

// Connections that have sent part of their header fields wait like idle ones: at a cap they make
// room, and one address at its own bound pushes out only its own connections.
TEST(Server, PartialHeadersAndOneBusyAddressDoNotLockOthersOut) {
  constexpr std::string_view kPartial = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const auto closed_within = [](RawClient& c) {
    c.ReadToEnd(std::chrono::seconds(5));
    return c.Closed();
  };
  {
    Served s(ServerOptions{.handler = Text("ok"), .max_connections = 4, .max_connections_per_address = 4});
    const int port = Port(s.server());
    std::vector<RawClient> partial;
    for (int i = 0; i < 4; ++i) {
      partial.emplace_back(port, "127.0.0.2");
      ASSERT_TRUE(partial.back().Send(kPartial));
    }
    partial.back().ReadUntil("never", std::chrono::milliseconds(100));  // all registered
    EXPECT_TRUE(RawExchange(port, SimpleGet("/")).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(closed_within(partial.front())) << "the longest waiting partial request was kept";
  }
  {
    Served s(ServerOptions{.handler = Text("ok"), .max_connections = 16, .max_connections_per_address = 4});
    const int port = Port(s.server());
    std::vector<RawClient> kept;  // served once, kept alive, waiting
    for (int i = 0; i < 3; ++i) {
      kept.emplace_back(port);
      ASSERT_TRUE(kept.back().Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_TRUE(kept.back().ReadUntil("ok"));
    }
    std::vector<RawClient> flood;
    for (int i = 0; i < 10; ++i) {
      flood.emplace_back(port, "127.0.0.2");
      ASSERT_TRUE(flood.back().Connected());
      flood.back().Send(kPartial);
    }
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(closed_within(flood[i])) << i << ": over the address's bound";
    for (int i = 6; i < 10; ++i) {
      flood[i].ReadAvailable();
      EXPECT_FALSE(flood[i].Closed()) << i << ": within the address's bound";
    }
    for (auto& c : kept) {
      c.ReadAvailable();
      EXPECT_FALSE(c.Closed()) << "another address's connection was pushed out";
    }
    EXPECT_TRUE(RawExchange(port, SimpleGet("/")).starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

TEST(Server, AHandlerThatThrowsCostsOnlyItsConnection) {
  Served s([](ResponseWriter& w, const Request& r) {
    if (r.target == "/throw") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  RawClient c(Port(s.server()));
  c.Send(SimpleGet("/throw"));
  c.ReadToEnd();
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(c.Received(), "");
  ExpectStillServing(s.server());
}

// Bodies the gate lets be read first trickle in without a thread: many of them, more than there
// are threads, leave the server answering; each handler then gets its whole body from memory.
TEST(Server, BodiesReadFirstHoldNoThread) {
  std::atomic<int> gated = 0;
  Served s(ServerOptions{.handler =
                             [](ResponseWriter& w, const Request& r) {
                               auto body = ReadAll(r.body.get());
                               (void)w.Write(body ? "got " + *body : body.error().Message());
                             },
                         .read_body_timeout = std::chrono::seconds(3),
                         .threads = 4,
                         .read_body_first = [&](const Request& r) -> size_t {
                           ++gated;
                           EXPECT_FALSE(ReadAll(r.body.get()).has_value()) << "the body was readable early";
                           return HeaderValue(r.headers, "X-Known") ? 16 : 0;
                         }});
  const int port = Port(s.server());
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nX-Known: yes\r\n";
  std::vector<RawClient> slow;
  for (int i = 0; i < 20; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().Send(head + "Content-Length: 10\r\n\r\n01234"));
  }
  RawClient waits(port);  // asks for 100 Continue before it sends
  ASSERT_TRUE(waits.Send(head + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  for (int i = 0; i < 1000 && gated < 21; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gated, 21);
  // Twenty bodies waited for, on four threads: others are still answered at once.
  EXPECT_TRUE(RawExchange(port, SimpleGet("/"), std::chrono::seconds(1)).starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(waits.ReadUntil("100 Continue\r\n\r\n"));
  waits.Send("abc");
  EXPECT_TRUE(waits.ReadUntil("got abc"));
  for (int i = 0; i < 10; ++i) slow[i].Send("56789");
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(slow[i].ReadUntil("got 0123456789")) << slow[i].Received();
  // The rest run out of the body clock; one over the gate's limit is refused as it comes.
  RawClient large(port);
  large.Send(head + "Content-Length: 100\r\n\r\n" + std::string(100, 'x'));
  large.ReadToEnd(std::chrono::seconds(5));
  EXPECT_TRUE(large.Received().starts_with("HTTP/1.1 413 ")) << large.Received();
  for (int i = 10; i < 20; ++i) {
    slow[i].ReadToEnd(std::chrono::seconds(6));
    EXPECT_TRUE(slow[i].Received().starts_with("HTTP/1.1 408 ")) << slow[i].Received();
    EXPECT_TRUE(slow[i].Closed());
  }
  // Left to the handler: read as it goes.
  EXPECT_TRUE(RawExchange(port, "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")
                  .ends_with("got ok"));
  ExpectStillServing(s.server());
}

// Handlers that block on a slow dependency fill only their share of the threads: the rest read,
// write and answer the priority paths, and requests beyond the share wait in line, not lost.
TEST(Server, BlockedHandlersLeavePriorityPathsAnswering) {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  int running = 0, most = 0;
  Served s(ServerOptions{.handler =
                             [&](ResponseWriter& w, const Request& r) {
                               if (r.target.starts_with("/_health")) {
                                 (void)w.Write("alive!");
                                 return;
                               }
                               std::unique_lock lock(mu);
                               most = std::max(most, ++running);
                               changed.notify_all();
                               changed.wait(lock, [&] { return released; });
                               --running;
                               (void)w.Write("done");
                             },
                         .threads = 4,
                         .priority_paths = {"/_health"}});
  ASSERT_EQ(HandlerSlots(4), 3u);
  std::vector<std::future<Answer>> slow;
  for (int i = 0; i < 10; ++i) slow.push_back(std::async(std::launch::async, [&] { return s.Call("GET", "/slow"); }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return running == 3; }));
  }
  for (const char* target : {"/_health", "/_health/x?probe=1"}) {
    auto health = std::async(std::launch::async, [&] { return s.Call("GET", target); });
    ASSERT_EQ(health.wait_for(std::chrono::seconds(20)), std::future_status::ready) << target;
    EXPECT_EQ(health.get().body, "alive!");
  }
  {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  for (auto& f : slow) EXPECT_EQ(f.get().body, "done");
  EXPECT_EQ(most, 3) << "handlers beyond their share waited in line";
}

// An ordinary handler runs on the thread of the loop that read its request; one that blocks there
// hands the loop to another thread (once the monitor sees it held, or at once when it says it is
// about to wait on a peer), so the loop's other connections are still served, and its own
// connection carries on once it returns.
TEST(Server, AHandlerBlockedOnItsLoopDoesNotHoldTheLoopsOtherConnections) {
  for (const bool says_it_waits : {false, true}) {
    SCOPED_TRACE(says_it_waits ? "says it waits" : "found held");
    std::latch entered(1);
    std::latch release(1);
    Served s(ServerOptions{.handler =
                               [&](ResponseWriter& w, const Request& r) {
                                 if (r.target == "/block") {
                                   if (says_it_waits) sync::WillBlock();
                                   entered.count_down();
                                   release.wait();
                                 }
                                 (void)w.Write("answered " + r.target);
                               },
                           .threads = 4});  // one loop for every connection
    const int port = Port(s.server());
    RawClient held(port);
    ASSERT_TRUE(held.Send("GET /block HTTP/1.1\r\nHost: test\r\n\r\n"));  // kept alive
    entered.wait();
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(RawExchange(port, SimpleGet("/fast"), std::chrono::seconds(5)).ends_with("answered /fast"));
    }
    release.count_down();
    EXPECT_TRUE(held.ReadUntil("answered /block")) << held.Received();
    held.ClearReceived();
    ASSERT_TRUE(held.Send("GET /again HTTP/1.1\r\nHost: test\r\n\r\n"));
    EXPECT_TRUE(held.ReadUntil("answered /again")) << held.Received();
    ExpectStillServing(s.server());
  }
}

}  // namespace
}  // namespace vexmor::httputil
