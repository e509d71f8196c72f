/*
 * Provides two loopback TCP peers, each with its own thread that polls its sockets for at most 50
 * ms at a time and then looks at the stop token. FrozenPeer drains its clients and stays silent.
 * FreezableProxy pairs each client with a connection to the target, and frozen_ decides in Accept
 * and Forward whether bytes move. Freeze and Thaw change that state under mu_ from other threads;
 * Thaw then waits until the serving thread has closed the links the freeze marked.
 */
#include "test/support/frozen_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace vexmor::testing {

namespace {

// A socket listening on a loopback port of the system's choice, and that port; port 0 when that
// failed, so that the test's connections fail at once.
int ListenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    port = 0;
  } else {
    port = ntohs(addr.sin_port);
  }
  // May be -1, or an open socket even though port is 0. The caller owns it either way, and the
  // destructors close it when it is not negative.
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Leaves -1 behind, so a second call does nothing. Closing the old number twice could hit another
// socket, since the system hands descriptor numbers out again.
void CloseLink(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

FrozenPeer::FrozenPeer() {
  fd_ = ListenOnLoopback(port_);
  if (port_ != 0) thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

FrozenPeer::~FrozenPeer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // conns_ belongs to the serving thread and may be touched here because that thread has ended.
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
        // The new connection has no entry in fds yet, so it is first read in the next round.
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

FreezableProxy::FreezableProxy(int target_port) : target_port_(target_port) {
  fd_ = ListenOnLoopback(port_);
  if (port_ != 0) thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

FreezableProxy::~FreezableProxy() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  for (Link& link : links_) {
    CloseLink(link.client);
    CloseLink(link.server);
  }
  if (fd_ >= 0) ::close(fd_);
}

void FreezableProxy::Freeze() {
  // Forward runs under the same lock, so bytes being passed on are finished with before the freeze
  // takes hold.
  std::lock_guard lock(mu_);
  frozen_ = true;
  for (Link& link : links_) link.frozen = true;
}

void FreezableProxy::Thaw() {
  std::unique_lock lock(mu_);
  frozen_ = false;
  // Cleared by the serving thread alone. When listening failed there is no such thread, so the
  // wait below also ends if none is joinable.
  thawing_ = true;
  // The serving thread looks at the flag within one poll interval.
  thaw_done_.wait(lock, [&] { return !thawing_ || !thread_.joinable(); });
}

void FreezableProxy::Accept() {
  // A link accepted during a freeze is marked from the start, so the next Thaw closes it like the
  // older ones.
  Link link{.client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC), .frozen = frozen_};
  if (link.client < 0) return;
  if (!frozen_) {
    link.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(target_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (link.server < 0 || ::connect(link.server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      CloseLink(link.server);
      CloseLink(link.client);
      return;
    }
  }
  links_.push_back(link);
}

bool FreezableProxy::Forward(Link& link, bool from_client) {
  std::array<char, 16384> buffer{};
  const int from = from_client ? link.client : link.server;
  const int to = from_client ? link.server : link.client;
  const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
  if (n <= 0) return false;
  if (frozen_ || to < 0) return true;  // dropped: the frozen server never hears it
  return SendAll(to, buffer.data(), static_cast<size_t>(n));
}

void FreezableProxy::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Polled without the lock; what became ready is handled under it, as the freeze is then.
    std::vector<pollfd> fds{{.fd = fd_, .events = POLLIN, .revents = 0}};
    {
      std::lock_guard lock(mu_);
      // Link i gets slots 1 + 2i and 2 + 2i behind the listener: link 1 has 3 and 4. The server's
      // slot is filled even when it holds -1, which keeps this count right.
      for (const Link& link : links_) {
        fds.push_back({.fd = link.client, .events = POLLIN, .revents = 0});
        // A frozen server is not listened to (poll leaves out -1).
        fds.push_back({.fd = frozen_ ? -1 : link.server, .events = POLLIN, .revents = 0});
      }
    }
    const int ready = ::poll(fds.data(), fds.size(), 50);
    std::lock_guard lock(mu_);
    if (ready > 0) {
      // links_ still matches the slots, since only this thread adds or removes links. For the same
      // reason Accept comes after this loop and the erasing last.
      for (size_t i = 0; i < links_.size(); ++i) {
        Link& link = links_[i];
        const short client = fds[1 + 2 * i].revents;
        const short server = fds[2 + 2 * i].revents;
        const bool alive = ((client & (POLLIN | POLLHUP | POLLERR)) == 0 || Forward(link, true)) &&
                           (frozen_ || (server & (POLLIN | POLLHUP | POLLERR)) == 0 || Forward(link, false));
        if (!alive) {
          CloseLink(link.client);
          CloseLink(link.server);
        }
      }
      if (fds[0].revents & POLLIN) Accept();
    }
    // Outside the test of ready, so that a thaw is carried out even when no socket has anything to
    // report.
    if (std::exchange(thawing_, false)) {
      for (Link& link : links_) {
        if (!link.frozen) continue;
        CloseLink(link.client);
        CloseLink(link.server);
      }
      thaw_done_.notify_all();
    }
    std::erase_if(links_, [](const Link& link) { return link.client < 0; });
  }
}

}  // namespace vexmor::testing
