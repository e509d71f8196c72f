#pragma once
// A loopback TCP peer that takes connections and never says a word: the server that hangs with
// its port open. Connections complete (the kernel accepts them into the backlog, and the peer
// accepts them too), requests are read and dropped, and nothing is ever sent back. A client
// that waits on it waits until its own deadline.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vexmor::testing {

class FrozenPeer {
 public:
  FrozenPeer();
  ~FrozenPeer();
  FrozenPeer(const FrozenPeer&) = delete;
  FrozenPeer& operator=(const FrozenPeer&) = delete;

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve(std::stop_token stop);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;  // held open, never answered; owned by the serving thread
  std::jthread thread_;
};

}  // namespace vexmor::testing
