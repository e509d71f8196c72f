#pragma once
// A loopback TCP peer that takes connections and never says a word: the server that hangs with
// its port open. Connections complete (the kernel accepts them into the backlog, and the peer
// accepts them too), requests are read and dropped, and nothing is ever sent back. A client
// that waits on it waits until its own deadline.

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// A loopback TCP proxy to a real server that can be frozen and thawed: the server that hangs for a
// while and then comes back. Thawed, it forwards both ways. Frozen, it is a FrozenPeer in front of
// the server: connections are still accepted, what clients send is read and dropped, and nothing
// comes back. Thawing closes every connection that lived through the freeze (its exchange lost
// bytes, so nothing more can be trusted on it); connections made afterwards reach the server.
class FreezableProxy {
 public:
  // Forwards to 127.0.0.1:target_port.
  explicit FreezableProxy(int target_port);
  ~FreezableProxy();
  FreezableProxy(const FreezableProxy&) = delete;
  FreezableProxy& operator=(const FreezableProxy&) = delete;

  int Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Once it returns, no byte passes either way.
  void Freeze();
  // Once it returns, the connections that lived through the freeze are closed.
  void Thaw();

 private:
  struct Link {
    int client = -1;
    int server = -1;      // -1 for a connection accepted while frozen
    bool frozen = false;  // lived through a freeze
  };
  void Serve(std::stop_token stop);
  // Takes a new client; connects it to the server unless frozen. Under mu_.
  void Accept();
  // Moves what one side sent to the other (dropped while frozen); false when the link ended. Under mu_.
  bool Forward(Link& link, bool from_client);

  const int target_port_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable thaw_done_;
  bool frozen_ = false;      // guarded by mu_
  bool thawing_ = false;     // guarded by mu_; the serving thread is to close the frozen links
  std::vector<Link> links_;  // guarded by mu_; their descriptors are closed by the serving thread only
  std::jthread thread_;
};

}  // namespace vexmor::testing
