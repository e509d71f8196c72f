// The request body as the handler reads it: straight off the socket, on the handler's thread,
// through the parser that removes the framing. A read waits at most until the body's deadline.
// Or, for a request whose body is read first, the whole body taken in the background, like the
// header fields, before the handler runs.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "pkg/httputil/server_internal.h"

namespace vexmor::httputil::internal {

namespace http = beast::http;

namespace {

constexpr size_t kReadChunk = 64 << 10;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

int MillisecondsUntil(const std::optional<SteadyTime>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1 << 30));
}

}  // namespace

Result<size_t> Connection::ReadBody(char* buf, size_t size) {
  RequestParser& parser = *parser_;
  std::string& pending = parser.Pending();
  if (body_failed_ && pending.empty()) {
    return Fail(body_refusal_ == 413 ? ErrBodyTooLarge : body_refusal_ == 408 ? ErrBodyTimeout : ErrBodyMalformed);
  }
  while (pending.empty() && !parser.is_done()) {
    if (buffer_.size() > 0) {
      if (beast::error_code ec = ParseBuffered()) {
        body_failed_ = true;
        if (ec == http::error::body_limit) {
          body_refusal_ = 413;
          return Fail(ErrBodyTooLarge);
        }
        body_refusal_ = 400;
        return Fail(ErrBodyMalformed);
      }
      if (!pending.empty() || parser.is_done()) break;
    }
    // The client waits for our word before it sends the body: given only now that it is wanted.
    if (parser.ExpectsContinue() && !continue_sent_ && !SendContinue()) {
      body_failed_ = true;
      return Fail(ErrBodyTimeout);
    }
    if (!AwaitReadable()) {
      // The client's fault, and said as such: the handler's answer to the error would be a 500.
      body_failed_ = true;
      body_refusal_ = 408;
      return Fail(ErrBodyTimeout);
    }
    const ssize_t n = ::recv(fd_, buffer_.prepare(kReadChunk).data(), kReadChunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) {
      body_failed_ = true;
      return Fail(errors::New(std::string("http: read body: ") + std::strerror(errno)));
    }
    if (n == 0) {
      // The client said it sends no more before its body was whole; it may still read the answer.
      body_failed_ = true;
      body_refusal_ = 400;
      return Fail(ErrBodyMalformed);
    }
    buffer_.commit(static_cast<size_t>(n));
  }
  const size_t taken = std::min(size, pending.size());
  std::memcpy(buf, pending.data(), taken);
  pending.erase(0, taken);
  return taken;
}

beast::error_code Connection::ParseBuffered() {
  beast::error_code ec;
  while (buffer_.size() > 0 && !parser_->is_done()) {
    const size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec) return ec;
    // Hand over what the parser decoded before taking more off the buffer: memory stays at one
    // read's worth however long the body.
    if (!parser_->Pending().empty()) return {};
    if (used == 0) return {};
  }
  return {};
}

void Connection::ReadBodyFirst() {
  if (phase_ == Phase::kClosed) return;
  reading_body_first_ = true;
  RequestParser& parser = *parser_;
  while (!parser.is_done() && buffer_.size() > 0) {
    const size_t before = buffer_.size();
    if (beast::error_code ec = ParseBuffered()) return Refuse(ec == http::error::body_limit ? 413 : 400);
    staged_body_ += parser.Pending();
    parser.Pending().clear();
    if (staged_body_.size() > staged_limit_) return Refuse(413);
    if (buffer_.size() == before) break;  // a piece of framing that needs more bytes
  }
  if (parser.is_done()) {
    if (body_timer_) body_timer_->cancel();
    return BodyReadFirst();
  }
  auto self = shared_from_this();
  if (!body_timer_ && body_deadline_) {
    body_timer_.emplace(loop_);
    body_timer_->expires_at(*body_deadline_);
    body_timer_->async_wait([self](beast::error_code ec) {
      if (ec || self->phase_ != Phase::kHandling || !self->staged_) return;
      self->body_timed_out_ = true;
      beast::error_code ignored;
      self->socket_.cancel(ignored);  // the pending read ends, aborted
    });
  }
  if (parser.ExpectsContinue() && !continue_sent_) {
    // The client waits for our word before it sends the body.
    continue_sent_ = true;
    asio::async_write(socket_, asio::buffer(kContinue), [self](beast::error_code ec, size_t) {
      if (self->body_timed_out_) return self->Refuse(408);
      if (ec) return self->Close();
      self->ReadBodyFirst();
    });
    return;
  }
  socket_.async_read_some(buffer_.prepare(kReadChunk), [self](beast::error_code ec, size_t n) {
    if (self->body_timed_out_) return self->Refuse(408);
    // The client said it sends no more before its body was whole; it may still read the answer.
    if (ec == asio::error::eof) return self->Refuse(400);
    if (ec) return self->Close();
    self->buffer_.commit(n);
    self->ReadBodyFirst();
  });
}

void Connection::BodyReadFirst() {
  reading_body_first_ = false;
  if (priority_) return Serve();
  Dispatch();
}

bool Connection::AwaitReadable() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {hub_.TeardownFD(), POLLIN, 0}};
  for (;;) {
    const int timeout = MillisecondsUntil(body_deadline_);
    if (timeout == 0) return false;
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return false;
    return true;  // readable, or closed or failed: the read that follows tells which
  }
}

bool Connection::SendContinue() {
  continue_sent_ = true;
  size_t sent = 0;
  while (sent < kContinue.size()) {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {hub_.TeardownFD(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, MillisecondsUntil(body_deadline_));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return false;
    const ssize_t n = ::send(fd_, kContinue.data() + sent, kContinue.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace vexmor::httputil::internal
