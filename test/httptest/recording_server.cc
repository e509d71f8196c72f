/*
 * Answers HTTP/1.1 on a loopback socket from one background thread. Serve accepts a connection;
 * ServeConnection parses one request through Reader, records it, asks the handler for a response
 * and writes that before the next connection is accepted. mu_ guards the handler and the recorded
 * requests, which tests reach from other threads while the server runs. A pipe wakes the thread's
 * poll when the destructor wants it to end.
 */
#include "test/httptest/recording_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace vexmor::test::httptest {

namespace {

bool SameName(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }

// Buffered reads from a connection; every read waits at most five seconds.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Leaves what follows the line in the buffer, so body bytes that came in the same read are there
  // for Exactly. With "a\r\nbc" buffered, out becomes "a" and "bc" stays.
  bool Line(std::string& out) {
    for (;;) {
      if (const size_t eol = buf_.find("\r\n"); eol != std::string::npos) {
        out = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }

  bool Exactly(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    char tmp[8192];
    const ssize_t n = read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

bool ReadRequest(Reader& in, RecordedRequest& req) {
  std::string line;
  if (!in.Line(line)) return false;
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // The target lies between the first and the last space, so a line with fewer than two is
  // refused. "GET /a HTTP/1.1" has sp1 = 3 and sp2 = 6, which gives substr(4, 2), "/a".
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (in.Line(line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  if (SameName(req.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (!in.Line(line)) return false;
      // Parsing stops at the first character that is no hex digit, so a chunk extension is passed
      // over: "1a;x=y" gives 26.
      const size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        while (in.Line(line) && !line.empty()) {
        }
        return true;
      }
      // The extra Line takes the CRLF that closes the chunk's data; left in place, it would be
      // read as the next size.
      if (!in.Exactly(size, req.body) || !in.Line(line)) return false;
    }
  }
  if (req.HasHeader("Content-Length")) return in.Exactly(std::stoul(req.Header("Content-Length")), req.body);
  return true;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return SameName(h.first, name); });
}

RecordingServer::RecordingServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      pipe(wake_) != 0) {
    throw std::runtime_error("recording server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

// The stop is requested before the pipe is written, so the woken loop finds it set. The
// descriptors stay open until the join, as the thread uses them up to then.
RecordingServer::~RecordingServer() {
  thread_.request_stop();
  const char wake = 'x';
  (void)!write(wake_[1], &wake, 1);
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string RecordingServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void RecordingServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void RecordingServer::Respond(CannedResponse response) {
  SetHandler([response](const RecordedRequest&) { return response; });
}

std::vector<RecordedRequest> RecordingServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingServer::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The wake byte is never read; the loop still ends, because the stop was requested before the
    // byte was written.
    if (poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) continue;
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ServeConnection(fd);
    close(fd);
  }
}

void RecordingServer::ServeConnection(int fd) {
  Reader in(fd);
  RecordedRequest req;
  if (!ReadRequest(in, req)) return;
  CannedResponse rsp;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer goes out, so a test that has its answer finds the request in
    // Requests().
    requests_.push_back(req);
    // Runs with mu_ held: a handler must not call Requests, SetHandler or Respond on this server,
    // since the mutex is not recursive.
    if (handler_) rsp = handler_(req);
  }
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", rsp.status, rsp.reason);
  bool has_length = false;
  for (const auto& [name, value] : rsp.headers) {
    out += name + ": " + value + "\r\n";
    has_length = has_length || SameName(name, "Content-Length");
  }
  // HTTP gives these statuses no body, so a body in the response is dropped and no length is added
  // for it.
  const bool bodiless = rsp.status == 204 || rsp.status == 304 || rsp.status < 200;
  if (!has_length && !bodiless) out += fmt::format("Content-Length: {}\r\n", rsp.body.size());
  out += "Connection: close\r\n\r\n";
  if (req.method != "HEAD" && !bodiless) out += rsp.body;
  WriteAll(fd, out);
}

}  // namespace vexmor::test::httptest
