/*
 * Generates closed-loop HTTP load: each connection sends its next request only once the previous
 * answer has arrived whole, so the rate follows the server's speed. GenerateLoad splits the
 * connections over threads, and each thread runs Drive with its own epoll set, sockets and plain
 * counters. The threads share only a latch, which lines up their start, and Totals, to which each
 * adds its counts once at the end. A connection that fails is counted and not reopened, so the
 * load shrinks for the rest of the run.
 */
#include "bench/http/load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <latch>
#include <string_view>
#include <thread>
#include <vector>

namespace vexmor::bench {

namespace {

// Few threads: the generator must leave the processors to the server it measures.
constexpr int kMaxThreads = 4;

// Returns a connected, non-blocking socket, or -1. The connect runs while the socket still blocks,
// so its outcome is known on return; Drive then needs non-blocking reads to drain a socket without
// stalling its other connections.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// The length of the first whole answer in `in`; 0 while it is incomplete. Answers carry a
// Content-Length: both servers measured send one.
size_t AnswerLength(std::string_view in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  size_t body = 0;
  // Starts after the status line. The last header line ends at `end`, so the step past it puts
  // `at` beyond `end` and stops the loop.
  for (size_t at = in.find("\r\n") + 2; at < end;) {
    const size_t next = in.find("\r\n", at);
    const std::string_view line = in.substr(at, next - at);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size() && ::strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      // The copy gives strtoull a terminated string, and strtoull skips the space after the colon.
      body = std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    }
    at = next + 2;
  }
  // For "HTTP/1.1 200 OK", "Content-Length: 2" and body "ok", `end` is 34 and the whole answer is
  // 34 + 4 + 2 = 40 bytes.
  const size_t whole = end + 4 + body;
  return in.size() >= whole ? whole : 0;
}

struct Connection {
  int fd = -1;
  std::string in;
};

struct Totals {
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<size_t> answer_bytes{0};
};

void Drive(int port, const std::string& request, int count, std::latch& ready, std::chrono::milliseconds duration,
           Totals& totals) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Connection> conns(static_cast<size_t>(count));
  uint64_t failed = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = Connect(port);
    if (conns[i].fd < 0) {
      ++failed;
      continue;
    }
    // The event carries the index into `conns`, which is never resized.
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = i}};
    ::epoll_ctl(poller, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  // Reached even when connects failed: the latch expects one arrival per thread, and a missing one
  // would block the others forever.
  ready.arrive_and_wait();  // every connection is open before the clock starts
  const auto deadline = std::chrono::steady_clock::now() + duration;
  auto drop = [&](Connection& c) {
    ::epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    ++failed;
  };
  for (auto& c : conns) {
    // A short send counts as a failure, since no unsent remainder is kept. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a SIGPIPE that would end the process.
    if (c.fd >= 0 && ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      drop(c);
  }
  uint64_t completed = 0;
  size_t answer_bytes = 0;
  epoll_event events[64];
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    // The 5 ms limit lets the loop see the deadline even when no answers arrive.
    const int n = ::epoll_wait(poller, events, 64, 5);
    for (int e = 0; e < n; ++e) {
      Connection& c = conns[events[e].data.u64];
      if (c.fd < 0) continue;
      for (;;) {
        const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got > 0) {
          c.in.append(buf, static_cast<size_t>(got));
          continue;
        }
        // EINTR only ends this round of reading: the registration is level-triggered, so the next
        // wait reports the socket again.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop(c);
        break;
      }
      if (c.fd < 0) continue;
      while (const size_t length = AnswerLength(c.in)) {
        answer_bytes = length;
        c.in.erase(0, length);
        // An answer parsed after the deadline is left out, because GenerateLoad divides by the
        // nominal duration.
        if (std::chrono::steady_clock::now() < deadline) ++completed;
        if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          drop(c);
          break;
        }
      }
    }
  }
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(poller);
  totals.completed += completed;
  totals.failed += failed;
  // A thread that saw no answer must not overwrite another's size with 0.
  if (answer_bytes != 0) totals.answer_bytes = answer_bytes;
}

}  // namespace

LoadResult GenerateLoad(int port, const std::string& request, int connections, std::chrono::milliseconds duration) {
  const int threads = std::clamp(connections, 1, kMaxThreads);
  Totals totals;
  std::latch ready(threads);
  {
    // Leaving this scope joins the threads, so the totals are final when read below.
    std::vector<std::jthread> drivers;
    for (int t = 0; t < threads; ++t) {
      // The first `connections % threads` threads take one extra: 6 connections over 4 threads
      // become 2, 2, 1, 1.
      const int count = connections / threads + (t < connections % threads ? 1 : 0);
      drivers.emplace_back([&, count] { Drive(port, request, count, ready, duration, totals); });
    }
  }
  const double seconds = std::chrono::duration<double>(duration).count();
  return {.per_second = static_cast<double>(totals.completed) / seconds,
          .completed = totals.completed,
          .failed = totals.failed,
          .answer_bytes = totals.answer_bytes};
}

}  // namespace vexmor::bench
