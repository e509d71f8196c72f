/*
 * Accepts loopback connections on one background thread and lends each raw descriptor to the
 * test's script. The static helpers are steps a script can be built from: read a request head,
 * send bytes, wait for the peer to leave. The destructor joins the thread, so it waits for a
 * running script to return.
 */
#include "test/httptest/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vexmor::test::httptest {

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

ScriptedServer::~ScriptedServer() {
  thread_.request_stop();
  thread_.join();
  close(fd_);
}

std::string ScriptedServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to the stop token, as nothing else wakes this poll.
    if (poll(&p, 1, 50) <= 0) continue;
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) continue;
    script_(conn);
    close(conn);
  }
}

// Reads one byte at a time so that nothing past the blank line is taken: a body stays in the
// socket for the script.
std::string ScriptedServer::ReadHead(int fd) {
  std::string head;
  char c;
  pollfd in{fd, POLLIN, 0};
  while (!head.ends_with("\r\n\r\n") && poll(&in, 1, 200) > 0 && read(fd, &c, 1) == 1) head += c;
  return head;
}

void ScriptedServer::Send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ScriptedServer::AwaitHangUp(int fd) {
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    // Input is thrown away. A poll that times out only goes round again; end of stream or a read
    // error is the hang-up.
    if (poll(&p, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace vexmor::test::httptest
