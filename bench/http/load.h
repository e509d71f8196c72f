#pragma once
// A small HTTP/1.1 load generator for the benchmarks: keep-alive connections on loopback, each with
// one request in flight at a time, spread over a few threads with epoll, counting the answers
// completed within a fixed time.

#include <chrono>
#include <cstdint>
#include <string>

namespace vexmor::bench {

struct LoadResult {
  double per_second = 0;    // answers completed per second
  uint64_t completed = 0;   // answers completed
  uint64_t failed = 0;      // connections that failed or were closed by the server
  size_t answer_bytes = 0;  // size of one answer, header fields included
};

// Sends `request` (a whole HTTP/1.1 request) over `connections` keep-alive connections to
// 127.0.0.1:port, again as soon as each answer has arrived, for `duration`.
LoadResult GenerateLoad(int port, const std::string& request, int connections, std::chrono::milliseconds duration);

}  // namespace vexmor::bench
