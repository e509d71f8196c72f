#include "test/support/frozen_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace vexmor::testing {

FrozenPeer::FrozenPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 256) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;  // Port() stays 0 and the test's connections fail at once
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

FrozenPeer::~FrozenPeer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  for (int c : conns_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

void FrozenPeer::Serve(std::stop_token stop) {
  std::array<char, 4096> sink{};
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds{{.fd = fd_, .events = POLLIN, .revents = 0}};
    for (int c : conns_) fds.push_back({.fd = c, .events = POLLIN, .revents = 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      if (int c = ::accept(fd_, nullptr, nullptr); c >= 0) {
        conns_.push_back(c);
        ++accepted_;
      }
    }
    // Read what the clients send so that their writes never block; answer nothing. A client
    // that hung up is closed here.
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (::recv(fds[i].fd, sink.data(), sink.size(), 0) <= 0) {
        ::close(fds[i].fd);
        std::erase(conns_, fds[i].fd);
      }
    }
  }
}

}  // namespace vexmor::testing
