// Hostile clients against the real service binary on loopback: oversized header fields, thousands
// of idle connections, senders of a byte a second, huge bodies without credentials, pipelined and
// truncated requests. After each case the same process must still answer GET /_health within
// kHealthLimit, its peak resident memory must have grown by at most kMemoryBound, and the hostile
// request must have had its 4xx or been closed.
//
// One service serves the whole suite, so the cases also show that none leaves damage behind.

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test/service/service.h"
#include "test/support/raw_client.h"

namespace vexmor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How soon the service must answer GET /_health after (and during) every case.
constexpr auto kHealthLimit = 2s;
// Growth of the peak resident memory allowed per case, under AddressSanitizer with a 16 MiB
// quarantine. Buffering the 60 MiB body, or an answer per pipelined request, would break it.
constexpr int64_t kMemoryBound = int64_t{64} << 20;
// The server's header, body, write and idle clocks, shortened from their defaults (60 s, 60 s,
// 60 s, 120 s) through the http_server settings so that the cases which wait for them take
// seconds, not minutes.
constexpr auto kServerClock = 3s;
// How long past one of its clocks the server may take to act on it, on a loaded 2-core machine.
constexpr auto kSlack = 3s;
// Threads serving connections: the least the server ever picks by itself.
constexpr int kServerThreads = 4;
// Descriptors of the test and, inherited, of the service. The service's connection cap is three
// quarters of it.
constexpr rlim_t kDescriptorLimit = 4096;
constexpr size_t kConnectionCap = kDescriptorLimit - kDescriptorLimit / 4;

constexpr const char* kMirrors = "/service/replication/v1/repositories/src/mirrors";

// A value of /proc/PID/status in bytes ("VmHWM", "VmRSS"); -1 when it cannot be read.
int64_t ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// Restarts the peak (VmHWM) of the process from its present resident size.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

// The status of the answer that begins what was received; 0 when none did.
int StatusOf(const std::string& received) {
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
  return std::atoi(received.substr(9, 3).c_str());
}

std::string Seconds(Clock::duration d) { return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count()); }

// Every chunk of body framed for "Transfer-Encoding: chunked", or the body as it is.
bool SendBody(RawClient& client, std::string_view body, bool chunked) {
  if (!chunked) return client.Send(body);
  constexpr size_t kChunk = 64 << 10;
  for (size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view piece = body.substr(at, kChunk);
    if (!client.Send(fmt::format("{:x}\r\n", piece.size())) || !client.Send(piece) || !client.Send("\r\n")) {
      return false;
    }
  }
  return client.Send("0\r\n\r\n");
}

// A JSON object of 100,000 members, just under the 1 MiB body limit: {"00000":0,"00001":0,...}.
std::string HundredThousandKeys() {
  std::string out = "{";
  for (int i = 0; i < 100'000; ++i) out += fmt::format("{}\"{:05d}\":0", i == 0 ? "" : ",", i);
  return out + "}";
}

// The registry request a normal client makes: its status and how long the answer took.
std::pair<int, Clock::duration> ListMirrors(int port, const std::string& authorization) {
  const auto start = Clock::now();
  RawClient client(port);
  client.Send(std::string("GET ") + kMirrors +
              " HTTP/1.1\r\nHost: normal\r\nConnection: close\r\nAuthorization: " + authorization + "\r\n\r\n");
  client.ReadUntil("\r\n\r\n", std::chrono::duration_cast<std::chrono::milliseconds>(kHealthLimit));
  return {StatusOf(client.Received()), Clock::now() - start};
}

// Ends the service of a suite, which must stop cleanly if it started.
void StopSuiteService(Service*& service, const std::string& start_error) {
  if (service != nullptr && start_error.empty()) {
    EXPECT_EQ(service->Stop(), 0) << service->Output();
  }
  delete service;
  service = nullptr;
}

// One address that opens connections without end and sends each part of its header fields: the
// service keeps serving others at once, however many it opens. Its own suite, run before the one
// above lowers the descriptor limit: the crowd needs more descriptors than one process may hold
// here, so two child processes hold half of it each.
class CrowdFromOneAddress : public ::testing::Test {
 protected:
  static constexpr int kCrowd = 20'000;
  static constexpr int kHalf = kCrowd / 2;

  static void SetUpTestSuite() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < kHalf + 1000) return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    descriptors_ = limit.rlim_max;
    service_ = new Service({.binary = VEXMOR_REPLICATION_BINARY});
    start_error_ = service_->StartError();
  }

  static void TearDownTestSuite() { StopSuiteService(service_, start_error_); }

  void SetUp() override {
    if (descriptors_ == 0) GTEST_SKIP() << "the descriptor limit is below " << kHalf + 1000;
    ASSERT_TRUE(start_error_.empty()) << start_error_;
  }

  // What a child holding part of the crowd saw once told to stop.
  struct Held {
    int open = -1;  // of its connections, those the service still holds
    bool first_closed = false;
    bool last_open = false;
  };

  // A child that opens count connections from 127.0.0.2, each with part of a request, says so on
  // ready, waits for a byte on stop, and reports what it holds on report: once it holds at most
  // settle of them, or after a minute. A slow machine's service may still have connections in its
  // accept queue when asked, which it evicts only once it takes them.
  static pid_t Hold(int port, int count, int ready, int stop, int report, int settle) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::vector<RawClient> crowd;
    crowd.reserve(count);
    for (int i = 0; i < count; ++i) {
      crowd.emplace_back(port, "127.0.0.2");
      crowd.back().Send("GET /_health HTTP/1.1\r\nHost: hostile\r\nX-Slow: ");
    }
    (void)!::write(ready, "r", 1);
    char byte;
    (void)!::read(stop, &byte, 1);
    Held held{.open = 0};
    for (const auto until = Clock::now() + std::chrono::minutes(1);;) {
      held.open = 0;
      for (auto& c : crowd) {
        c.ReadAvailable();
        held.open += c.Closed() ? 0 : 1;
      }
      if (held.open <= settle || Clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    held.first_closed = crowd.front().Closed();
    held.last_open = !crowd.back().Closed();
    (void)!::write(report, &held, sizeof held);
    ::_exit(0);
  }

  static inline rlim_t descriptors_ = 0;
  static inline Service* service_ = nullptr;
  static inline std::string start_error_;
};

TEST_F(CrowdFromOneAddress, PartialHeadersOfTwentyThousandConnections) {
  const int port = service_->Port();
  // The service's bound for one address: a quarter of its cap, three quarters of the descriptors.
  const size_t per_address = (descriptors_ - descriptors_ / 4) / 4;
  struct Child {
    int ready[2], stop[2], report[2];
    pid_t pid = -1;
  } children[2];
  std::vector<Clock::duration> took;
  int served = 0;
  const auto ask = [&] {
    const auto [status, time] = ListMirrors(port, service_->OperatorAuthorization());
    took.push_back(time);
    served += status == 200 ? 1 : 0;
  };
  for (auto& child : children) {
    ASSERT_EQ(::pipe(child.ready), 0);
    ASSERT_EQ(::pipe(child.stop), 0);
    ASSERT_EQ(::pipe(child.report), 0);
    // The first half must all go, the second keep no more than the address's bound.
    const int settle = &child == &children[0] ? 0 : static_cast<int>(per_address);
    child.pid = Hold(port, kHalf, child.ready[1], child.stop[0], child.report[1], settle);
    ASSERT_GT(child.pid, 0);
    // While it opens its half, a normal client asks every 50 ms.
    for (pollfd p{child.ready[0], POLLIN, 0}; ::poll(&p, 1, 50) == 0;) ask();
  }
  for (int i = 0; i < 10; ++i) ask();
  std::sort(took.begin(), took.end());
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const Clock::duration median = took[took.size() / 2], p95 = took[took.size() * 95 / 100], slowest = took.back();
  std::cerr << fmt::format(
      "[ latency  ] a normal request beside {} partial requests: {} asked, {} over 100 ms; median {:.1f} ms, 95th "
      "percentile {:.1f} ms, at most {:.1f} ms\n",
      kCrowd, took.size(), took.end() - std::upper_bound(took.begin(), took.end(), Clock::duration(100ms)), ms(median),
      ms(p95), ms(slowest));
  EXPECT_EQ(served, static_cast<int>(took.size()));
  // A locked-out client waited a minute and more, and one whose connection waited in the
  // system's accept queue behind the crowd a second and more (a dropped SYN is sent again after
  // one). Measured under the sanitizers on a busy eight-core machine: median 8-11 ms, 95th
  // percentile 72-98 ms, slowest 0.6-1.4 s, with no connection dropped from the accept queue (the
  // slowest are threads scheduled late). The bounds leave about ten times the median and the
  // percentile, and twice the slowest, for a busy two-core machine opening twenty thousand
  // connections beside it.
  EXPECT_LE(median, 100ms);
  EXPECT_LE(p95, 1s);
  EXPECT_LE(slowest, 3s);

  std::this_thread::sleep_for(kSlack);  // the evictions of the last ones take effect
  Held held[2];
  for (int i = 0; i < 2; ++i) {
    // Said with a byte, not by closing: the second child holds a copy of the first one's pipe.
    ASSERT_EQ(::write(children[i].stop[1], "s", 1), 1);
    ASSERT_EQ(::read(children[i].report[0], &held[i], sizeof held[i]), static_cast<ssize_t>(sizeof held[i]));
    int status = 0;
    ::waitpid(children[i].pid, &status, 0);
    for (int fd : {children[i].ready[0], children[i].ready[1], children[i].stop[0], children[i].stop[1],
                   children[i].report[0], children[i].report[1]}) {
      ::close(fd);
    }
  }
  // The address holds its bound at most, the newest connections: the first half all went.
  EXPECT_EQ(held[0].open, 0);
  EXPECT_GT(held[1].open, 0);
  EXPECT_LE(static_cast<size_t>(held[1].open), per_address);
  EXPECT_TRUE(held[1].first_closed);
  EXPECT_TRUE(held[1].last_open);
  EXPECT_TRUE(service_->Running());
  EXPECT_TRUE(Healthy(port, kHealthLimit));
}

class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const rlimit limit{kDescriptorLimit, kDescriptorLimit};
    limit_set_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    if (!limit_set_) return;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string clock = std::to_string(std::chrono::seconds(kServerClock).count()) + "s";
    service_ = new Service(
        {.binary = VEXMOR_REPLICATION_BINARY,
         .env = {
             // A small quarantine, so that freed memory is soon given back and the peak says
             // what the server holds.
             {"ASAN_OPTIONS", std::string(asan != nullptr && *asan != '\0' ? asan : "detect_leaks=1:abort_on_error=1") +
                                  ":quarantine_size_mb=16:malloc_context_size=5"},
             {"REPLICATION_HTTP_SERVER_READ_HEADER_TIMEOUT", clock},
             {"REPLICATION_HTTP_SERVER_READ_BODY_TIMEOUT", clock},
             {"REPLICATION_HTTP_SERVER_WRITE_TIMEOUT", clock},
             {"REPLICATION_HTTP_SERVER_IDLE_TIMEOUT", clock},
             {"REPLICATION_HTTP_SERVER_THREADS", std::to_string(kServerThreads)},
             // Every case here comes from one address; the per-address bound has a suite of its own.
             {"REPLICATION_HTTP_SERVER_MAX_CONNECTIONS_PER_ADDRESS", std::to_string(kConnectionCap)},
         }});
    start_error_ = service_->StartError();
  }

  static void TearDownTestSuite() { StopSuiteService(service_, start_error_); }

  void SetUp() override {
    if (!limit_set_) GTEST_SKIP() << "the descriptor limit cannot be set to 4096 here (hard limit below it, not root)";
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    port_ = service_->Port();
    Rebase();
  }

  void TearDown() override {
    if (HasFailure() && service_ != nullptr) {
      const std::string out = service_->Output();
      std::cerr << "service output (last 4 KiB):\n" << out.substr(out.size() > 4096 ? out.size() - 4096 : 0) << "\n";
    }
  }

  // Starts the next case's memory measure from what the service holds now.
  void Rebase() {
    peak_reset_ = ResetPeak(service_->Pid());
    baseline_ = ProcStatus(service_->Pid(), "VmRSS");
    if (!peak_reset_) baseline_ = std::max(baseline_, ProcStatus(service_->Pid(), "VmHWM"));
  }

  // The checks after every case: the same process answers in time, and its peak memory grew by at
  // most the bound. Starts the measure of the next case.
  void ExpectUnharmed(const std::string& after) {
    ASSERT_TRUE(service_->Running()) << "the service ended after " << after;
    EXPECT_TRUE(Healthy(port_, kHealthLimit)) << "no answer to GET /_health within 2 s after " << after;
    const int64_t peak = ProcStatus(service_->Pid(), "VmHWM");
    std::cerr << fmt::format("[ memory   ] after {}: peak {} MiB, {:+.1f} MiB over the start of the case\n", after,
                             peak >> 20, static_cast<double>(peak - baseline_) / (1 << 20));
    EXPECT_LE(peak - baseline_, kMemoryBound)
        << "peak memory grew from " << (baseline_ >> 20) << " MiB to " << (peak >> 20) << " MiB after " << after
        << (peak_reset_ ? "" : " (peak not resettable: measured from the highest peak so far)");
    Rebase();
  }

  static inline bool limit_set_ = false;
  static inline Service* service_ = nullptr;
  static inline std::string start_error_;
  int port_ = 0;
  int64_t baseline_ = 0;
  bool peak_reset_ = false;
};

TEST_F(HostileClients, OversizedHeaderFields) {
  struct Case {
    size_t value_bytes;
    int want;
  };
  const Case cases[] = {
      {60'000, 200},     // within the 64 KiB of request line and fields: served
      {65'534, 431},     // one field nearly 64 KiB: with the request line, over the limit
      {size_t{1} << 20,  // far over: refused once 64 KiB are in, the rest dropped unread
       431},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    client.Send("GET /_health HTTP/1.1\r\nHost: hostile\r\nConnection: close\r\nX-Pad: " +
                std::string(c.value_bytes, 'p') + "\r\n\r\n");
    client.ReadToEnd(kServerClock + kSlack);
    EXPECT_EQ(StatusOf(client.Received()), c.want) << c.value_bytes << " bytes: " << client.Received().substr(0, 200);
    EXPECT_TRUE(client.Closed()) << c.value_bytes;
    ExpectUnharmed(fmt::format("a header field of {} bytes", c.value_bytes));
  }
}

TEST_F(HostileClients, ThousandsOfIdleConnectionsThenMoreThanTheCap) {
  // 2,000 connections that hold the server and say nothing: half had one request answered and
  // wait on the idle clock, half never sent a byte and wait on the header clock.
  std::vector<RawClient> clients;
  clients.reserve(kConnectionCap + 300);
  for (int i = 0; i < 1000; ++i) {
    clients.emplace_back(port_);
    ASSERT_TRUE(clients.back().Connected()) << i;
    ASSERT_TRUE(clients.back().Send("GET /_health HTTP/1.1\r\nHost: hostile\r\n\r\n"));
  }
  for (auto& c : clients) ASSERT_TRUE(c.ReadUntil("alive!", kServerClock));
  for (int i = 0; i < 1000; ++i) {
    clients.emplace_back(port_);
    ASSERT_TRUE(clients.back().Connected()) << i;
  }
  const auto last_opened = Clock::now();
  size_t closed = 0;
  for (auto& c : clients) {
    c.ReadAvailable();
    closed += c.Closed() ? 1 : 0;
  }
  EXPECT_EQ(closed, 0u) << "closed before their clocks ran out";
  ExpectUnharmed("2,000 idle connections");

  // Past the cap every newcomer is still served: the connection that has waited longest makes room.
  const size_t over = 300;
  while (clients.size() < kConnectionCap + over) {
    clients.emplace_back(port_);
    ASSERT_TRUE(clients.back().Connected()) << clients.size();
  }
  EXPECT_TRUE(Healthy(port_, kHealthLimit)) << "a newcomer over the cap was not served";
  const auto room_deadline = Clock::now() + kSlack;
  do {
    closed = 0;
    for (auto& c : clients) {
      c.ReadAvailable();
      closed += c.Closed() ? 1 : 0;
    }
  } while (closed < over && Clock::now() < room_deadline && (std::this_thread::sleep_for(50ms), true));
  EXPECT_GE(closed, over) << "connections over the cap of " << kConnectionCap;
  EXPECT_TRUE(clients.front().Closed()) << "the longest waiting connection was kept";
  ExpectUnharmed(fmt::format("{} idle connections", clients.size()));

  // And every one of them goes once its clock runs out.
  const auto deadline = Clock::now() + kServerClock + kSlack;
  for (auto& c : clients) c.ReadToEnd(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  closed = 0;
  for (const auto& c : clients) closed += c.Closed() ? 1 : 0;
  EXPECT_EQ(closed, clients.size()) << "idle connections still open " << Seconds(Clock::now() - last_opened)
                                    << " after the last was opened";
  ExpectUnharmed("idle connections timing out");
}

TEST_F(HostileClients, SendersOfAByteASecondAreCutOffOnTheServersClocks) {
  const std::string body_head = std::string("POST ") + kMirrors +
                                " HTTP/1.1\r\nHost: hostile\r\nContent-Type: application/json\r\n"
                                "Content-Length: 1000\r\n";
  struct Kind {
    const char* name;
    int count;
    std::string head;     // sent at once
    std::string trickle;  // then a byte a second
    int want;             // the answer's status; 0: closed without one
    Clock::duration within;
  };
  const Kind kinds[] = {
      {"header", 16, "", "GET /_health HTTP/1.1\r\nHost: hostile\r\nX-Slow: " + std::string(100, 's'), 0,
       kServerClock + kSlack},
      // Refused before the body is looked at: no thread waits for it.
      {"body without credentials", 16, body_head + "\r\n", std::string(1000, ' '), 401, kSlack},
      // An authenticated caller's body is read in the background, holding no thread, until the
      // body clock runs out: more of them than threads, and /_health is still served.
      {"body with credentials", 4 * kServerThreads,
       body_head + "Authorization: " + service_->OperatorAuthorization() + "\r\n\r\n", std::string(1000, ' '), 408,
       kServerClock + kSlack},
  };
  struct Sender {
    const Kind* kind;
    RawClient client;
    size_t sent = 0;
    std::optional<Clock::duration> ended{};
  };
  std::vector<Sender> senders;
  const auto start = Clock::now();
  for (const auto& kind : kinds) {
    for (int i = 0; i < kind.count; ++i) {
      senders.push_back({.kind = &kind, .client = RawClient(port_)});
      ASSERT_TRUE(senders.back().client.Send(kind.head)) << kind.name;
    }
  }
  int rounds_unhealthy = 0;
  for (bool open = true; open && Clock::now() - start < kServerClock + 2 * kSlack;) {
    open = false;
    for (auto& s : senders) {
      if (s.ended) continue;
      s.client.ReadAvailable();
      if (s.client.Closed() || !s.client.Received().empty()) {
        s.ended = Clock::now() - start;
        continue;
      }
      open = true;
      if (s.sent < s.kind->trickle.size()) s.client.Send(s.kind->trickle.substr(s.sent++, 1));
    }
    const auto round = Clock::now();
    rounds_unhealthy += Healthy(port_, kHealthLimit) ? 0 : 1;
    std::this_thread::sleep_until(round + 1s);
  }
  EXPECT_EQ(rounds_unhealthy, 0) << "GET /_health not answered within 2 s while the slow senders were on";
  for (const auto& s : senders) {
    ASSERT_TRUE(s.ended) << s.kind->name << ": still open after " << Seconds(Clock::now() - start);
    EXPECT_LE(*s.ended, s.kind->within) << s.kind->name << " ended after " << Seconds(*s.ended);
    EXPECT_EQ(StatusOf(s.client.Received()), s.kind->want)
        << s.kind->name << ": " << s.client.Received().substr(0, 200);
  }
  ExpectUnharmed("senders of a byte a second");
}

TEST_F(HostileClients, HugeBodiesToCreateMirror) {
  const std::string sixty_mib(size_t{60} << 20, 'x');
  const std::string many_keys = HundredThousandKeys();
  ASSERT_LT(many_keys.size(), size_t{1} << 20);
  // Refused unread: answered within kHealthLimit. Decoded: a decoder quadratic in the members would
  // need minutes for 100,000 of them; a linear one takes seconds at most, sanitizers included.
  constexpr auto kDecoded = 10s;
  struct Case {
    const char* name;
    const std::string* body;
    bool chunked;
    bool authenticated;
    int want;
    Clock::duration within;
  };
  const Case cases[] = {
      // Declared over the server's limit: refused from the header fields, before any credentials.
      {"60 MiB, Content-Length", &sixty_mib, false, false, 413, kHealthLimit},
      // Not authenticated: refused before the body is read, however it is framed.
      {"60 MiB, chunked", &sixty_mib, true, false, 401, kHealthLimit},
      {"100,000 keys, Content-Length", &many_keys, false, false, 401, kHealthLimit},
      {"100,000 keys, chunked", &many_keys, true, false, 401, kHealthLimit},
      // Authenticated: read up to the registry's 1 MiB, then refused.
      {"60 MiB, chunked, authenticated", &sixty_mib, true, true, 413, kHealthLimit},
      // Authenticated and within the limit: decoded, then refused as no mirror.
      {"100,000 keys, Content-Length, authenticated", &many_keys, false, true, 400, kDecoded},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    std::string head =
        std::string("POST ") + kMirrors + " HTTP/1.1\r\nHost: hostile\r\nContent-Type: application/json\r\n";
    head += c.chunked ? "Transfer-Encoding: chunked\r\n" : fmt::format("Content-Length: {}\r\n", c.body->size());
    if (c.authenticated) head += "Authorization: " + service_->OperatorAuthorization() + "\r\n";
    ASSERT_TRUE(client.Send(head + "\r\n")) << c.name;
    // The body goes out beside the wait for the answer, which may come before the body is sent.
    std::jthread sender([&] { SendBody(client, *c.body, c.chunked); });
    const auto start = Clock::now();
    client.ReadUntil("\r\n\r\n", std::chrono::duration_cast<std::chrono::milliseconds>(c.within + kSlack));
    const auto answered = Clock::now() - start;
    EXPECT_EQ(StatusOf(client.Received()), c.want) << c.name << ": " << client.Received().substr(0, 300);
    EXPECT_LE(answered, c.within) << c.name << " answered after " << Seconds(answered);
    client.ReadToEnd(kServerClock + kSlack);
    client.CloseWrite();  // ends a send the server no longer reads
    sender.join();
    ExpectUnharmed(c.name);
  }
}

TEST_F(HostileClients, PipelinedRequests) {
  // A hundred requests in one write: a hundred answers in order, the last closing.
  {
    std::string burst;
    for (int i = 0; i < 99; ++i) burst += "GET /_health HTTP/1.1\r\nHost: hostile\r\n\r\n";
    burst += SimpleGet("/_health");
    RawClient client(port_);
    ASSERT_TRUE(client.Send(burst));
    client.ReadToEnd(kServerClock + kSlack);
    EXPECT_TRUE(client.Closed());
    size_t answers = 0;
    for (size_t at = 0; (at = client.Received().find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 100u);
    EXPECT_TRUE(client.Received().ends_with("alive!"));
    ExpectUnharmed("100 pipelined requests");
  }
  // A client that pipelines without end and never reads: the answers (the API document, tens of
  // KiB each for a request of 40 bytes) pile up in the socket buffers until a write waits past the
  // write clock, and the connection is closed.
  {
    std::string flood;
    while (flood.size() < (size_t{16} << 20)) flood += "GET /swagger.json HTTP/1.1\r\nHost: hostile\r\n\r\n";
    RawClient client(port_);
    const auto start = Clock::now();
    std::atomic<bool> ended{false};
    bool refused = false;
    std::jthread sender([&] {
      refused = !client.Send(flood);
      ended = true;
    });
    while (!ended && Clock::now() - start < kServerClock + 3 * kSlack) std::this_thread::sleep_for(10ms);
    const auto took = Clock::now() - start;
    client.CloseWrite();  // ends a send the server never cut off
    sender.join();
    EXPECT_TRUE(refused) << "16 MiB of requests taken without their answers being read";
    EXPECT_LE(took, kServerClock + 2 * kSlack) << "cut off after " << Seconds(took);
    ExpectUnharmed("pipelined requests whose answers are never read");
  }
}

TEST_F(HostileClients, TruncatedRequests) {
  const std::string create = std::string("POST ") + kMirrors +
                             " HTTP/1.1\r\nHost: hostile\r\nAuthorization: " + service_->OperatorAuthorization() +
                             "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool close_write;  // the client says it will send no more; otherwise it just stops
    int want;          // the answer's status; 0: closed without one
  };
  const Case cases[] = {
      {"request line cut", "GET /_hea", true, 0},
      {"header cut", "GET /_health HTTP/1.1\r\nHost: hostile\r\n", true, 0},
      {"header cut, left open", "GET /_health HTTP/1.1\r\nHost: hostile\r\nX-Cut", false, 0},
      // A handler that does not read the body answers; the connection cannot carry another.
      {"body cut, not read", "POST /_health HTTP/1.1\r\nHost: hostile\r\nContent-Length: 100\r\n\r\nshort", true, 200},
      // A body that ends early is malformed; one that stalls is the client's time-out.
      {"body cut", create + "Content-Length: 100\r\n\r\n{\"name\":", true, 400},
      {"body cut, left open", create + "Content-Length: 100\r\n\r\n{\"name\":", false, 408},
      {"chunk cut", create + "Transfer-Encoding: chunked\r\n\r\n40\r\n{\"name\":", true, 400},
      {"chunk cut, left open", create + "Transfer-Encoding: chunked\r\n\r\n40\r\n{\"name\":", false, 408},
      {"chunk size malformed", create + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, 400},
  };
  std::vector<RawClient> clients;
  for (const auto& c : cases) {
    clients.emplace_back(port_);
    ASSERT_TRUE(clients.back().Send(c.bytes)) << c.name;
    if (c.close_write) clients.back().CloseWrite();
  }
  const auto deadline = Clock::now() + kServerClock + kSlack;
  for (size_t i = 0; i < clients.size(); ++i) {
    const Case& c = cases[i];
    RawClient& client = clients[i];
    client.ReadToEnd(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    EXPECT_TRUE(client.Closed()) << c.name << ": still open";
    EXPECT_EQ(StatusOf(client.Received()), c.want) << c.name << ": " << client.Received();
  }
  ExpectUnharmed("truncated requests");
}

TEST_F(HostileClients, TricklingAuthenticatedBodiesDoNotDelayOthers) {
  // 500 authenticated creations whose bodies come a byte at a time: each has passed its checks
  // and waits for the rest of its body, on four server threads.
  const std::string head = std::string("POST ") + kMirrors +
                           " HTTP/1.1\r\nHost: hostile\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                           "Authorization: " +
                           service_->OperatorAuthorization() + "\r\n\r\n{";
  std::vector<RawClient> slow;
  for (int i = 0; i < 500; ++i) {
    slow.emplace_back(port_);
    ASSERT_TRUE(slow.back().Send(head)) << i;
  }
  std::this_thread::sleep_for(500ms);  // every one of them checked and waiting
  Clock::duration slowest{};
  for (int round = 0; round < 10; ++round) {
    for (auto& c : slow) c.Send(" ");
    const auto [status, took] = ListMirrors(port_, service_->OperatorAuthorization());
    EXPECT_EQ(status, 200) << "round " << round;
    slowest = std::max(slowest, took);
  }
  std::cerr << fmt::format("[ latency  ] a normal request beside 500 trickling bodies: at most {:.1f} ms\n",
                           std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_LE(slowest, kHealthLimit);
  for (auto& c : slow) {
    c.ReadAvailable();
    EXPECT_FALSE(c.Closed() || !c.Received().empty()) << c.Received().substr(0, 200);
  }
  slow.clear();
  ExpectUnharmed("500 trickling authenticated bodies");
}

}  // namespace
}  // namespace vexmor::testing
