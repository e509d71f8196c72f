/*
 * Drives one IPv4 TCP socket on the loopback address, with reads bounded by a deadline. A failed
 * constructor leaves fd_ at -1, and sending and reading then return without touching a socket. The
 * public read methods loop over ReadSome, which polls, takes one chunk and appends it to
 * received_; closed_ ends those loops once recv reports the end or an error.
 */
#include "test/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vexmor::testing {

RawClient::RawClient(int port, const char* source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  // Port 0 lets the kernel choose the source port, so this bind fixes only the address.
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(other.fd_), closed_(other.closed_), received_(std::move(other.received_)) {
  // Without this, the destructor of the moved-from object would close the descriptor that the new
  // one now owns.
  other.fd_ = -1;
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE that would end the
    // test process. The call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

void RawClient::CloseWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawClient::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast truncates toward zero, so a deadline passed by 0.4 ms still gives 0 and one poll that
  // does not wait. ReadAvailable, whose deadline is the current time, relies on this.
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  // True here means "try again": the caller's loop comes back and the remaining time is computed
  // afresh.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buf, static_cast<size_t>(n));
  return true;
}

void RawClient::ReadAvailable() {
  const auto now = std::chrono::steady_clock::now();
  while (ReadSome(now)) {
  }
}

void RawClient::ReadToEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ReadSome(deadline)) {
  }
}

bool RawClient::ReadUntil(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received_.find(needle) == std::string::npos) {
    if (!ReadSome(deadline)) return received_.find(needle) != std::string::npos;
  }
  return true;
}

std::string RawExchange(int port, std::string_view request, std::chrono::milliseconds limit) {
  RawClient client(port);
  if (!client.Connected()) return {};
  client.Send(request);
  client.ReadToEnd(limit);
  return client.Received();
}

std::string SimpleGet(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";
}

}  // namespace vexmor::testing
