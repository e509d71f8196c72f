// One client connection of the server: waiting for a request, reading its header fields, calling
// the handler, writing the answer, and closing with care.

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "pkg/httputil/response.h"
#include "pkg/httputil/server_internal.h"
#include "pkg/logging/logging.h"

namespace vexmor::httputil::internal {

namespace http = beast::http;

namespace {

// A closing connection reads and drops what its client still sends, for at most this long, so
// that the client reads the answer before the connection is reset under it.
constexpr auto kLingerTime = std::chrono::seconds(5);

class ConnectionBody final : public Body {
 public:
  explicit ConnectionBody(Connection* conn) : conn_(conn) {}
  Result<size_t> Read(char* buf, size_t size) override {
    if (conn_ == nullptr) return size_t{0};
    return conn_->ReadBody(buf, size);
  }
  void Close() override { conn_ = nullptr; }

 private:
  Connection* conn_;  // null once closed or once the handler has returned
};

// The body of a request whose header fields are looked at before its body is read.
class BodyNotReadYet final : public Body {
 public:
  Result<size_t> Read(char*, size_t) override { return Fail(errors::New("http: request body not read yet")); }
};

}  // namespace

Connection::Connection(Hub& hub, tcp::socket socket, std::string remote_addr, std::string peer_ip)
    : hub_(hub),
      stream_(std::move(socket)),
      fd_(stream_.socket().native_handle()),
      remote_addr_(std::move(remote_addr)),
      peer_ip_(std::move(peer_ip)) {}

Connection::~Connection() {
  if (!released_) hub_.Release(*this);
  hub_.Forget(registered_);
}

void Connection::Start(std::list<std::weak_ptr<Connection>>::iterator registered) {
  registered_ = registered;
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    // Writes that would wait return at once: the server writes what it can and waits the rest.
    beast::error_code ec;
    self->stream_.socket().non_blocking(true, ec);
    if (ec) return self->Close();
    // A new connection is on the header clock from the start.
    self->WaitForRequest(self->After(self->hub_.Options().read_header_timeout));
  });
}

void Connection::CloseIfIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->Idle()) self->Close();
  });
}

void Connection::Evict() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    const Phase p = self->phase_.load(std::memory_order_acquire);
    if (p == Phase::kWaiting || p == Phase::kHeader || p == Phase::kLingering) self->Close();
  });
}

void Connection::CloseNow() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

std::optional<SteadyTime> Connection::After(std::chrono::nanoseconds timeout) const {
  if (timeout.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

void Connection::SetDeadline(std::optional<SteadyTime> deadline) {
  if (deadline) {
    stream_.expires_at(*deadline);
  } else {
    stream_.expires_never();
  }
}

// Waits for the first byte of the next request. header_deadline: the header clock of a new
// connection, which started at accept; a kept-alive connection is on the idle clock until a byte
// arrives and on the header clock from then on.
void Connection::WaitForRequest(std::optional<SteadyTime> header_deadline) {
  if (phase_ == Phase::kClosed) return;
  const bool again = phase_ != Phase::kWaiting;  // kept alive: back in the line of waiting ones
  phase_ = Phase::kWaiting;
  if (again) hub_.Waiting(shared_from_this());
  if (buffer_.size() > 0)
    return ReadHeader(header_deadline ? header_deadline : After(hub_.Options().read_header_timeout));
  if (hub_.ShuttingDown()) return Close();
  // A waiting connection holds no buffer: thousands of them cost their sockets and little else.
  buffer_.shrink_to_fit();
  SetDeadline(header_deadline ? header_deadline : After(hub_.Options().idle_timeout));
  stream_.async_read_some(
      buffer_.prepare(4096), [self = shared_from_this(), header_deadline](beast::error_code ec, size_t n) {
        if (ec) return self->Close();
        self->buffer_.commit(n);
        self->ReadHeader(header_deadline ? header_deadline : self->After(self->hub_.Options().read_header_timeout));
      });
}

void Connection::ReadHeader(std::optional<SteadyTime> deadline) {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kHeader;
  const ServerOptions& o = hub_.Options();
  parser_.emplace(o.max_header_bytes, o.max_body_bytes);
  body_refusal_ = 0;
  body_failed_ = false;
  body_timer_.reset();
  body_timed_out_ = false;
  continue_sent_ = false;
  // A request usually arrives whole with its first bytes: parse it here rather than through one
  // more asynchronous step and its clock.
  beast::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec != http::error::need_more) return OnHeader(ec);
  SetDeadline(deadline);
  http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec2, size_t) {
    self->stream_.expires_never();
    self->OnHeader(ec2);
  });
}

void Connection::OnHeader(beast::error_code ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    // A malformed request gets an answer; a closed, timed-out or shut-down connection none.
    if (ec == http::error::header_limit) return Refuse(431);
    if (ec == http::error::body_limit) return Refuse(413);
    if (ec.category() == beast::error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return Refuse(400);
    }
    return Close();
  }
  phase_ = Phase::kHandling;
  hub_.Working(*this);
  if (hub_.Priority(parser_->Target())) return Begin(/*slotted=*/false);
  if (!hub_.TakeSlot(shared_from_this())) return;  // in line: the hub begins it
  Begin(/*slotted=*/true);
}

void Connection::BeginQueued() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Begin(/*slotted=*/true); });
}

void Connection::Begin(bool slotted) {
  struct SlotGuard {
    Hub* hub;
    ~SlotGuard() {
      if (hub != nullptr) hub->ReleaseSlot();
    }
  } guard{slotted ? &hub_ : nullptr};
  if (phase_ == Phase::kClosed) return;  // closed while it waited in line
  // The body clock starts with the handler: time in line is the server's, not the client's.
  body_deadline_ = After(hub_.Options().read_body_timeout);
  try {
    Handle();
  } catch (const std::exception& e) {
    logging::ContextUnavailable().WithField("panic", e.what()).Error("http: panic serving " + remote_addr_);
    Close();
  }
}

void Connection::Handle() {
  if (staged_) {
    // Back with the body read: the handler gets it from memory.
    Request request = *std::move(staged_);
    staged_.reset();
    request.body = StringBody(std::exchange(staged_body_, std::string()));
    return Run(std::move(request));
  }
  RequestParser& parser = *parser_;
  Request request{.method = parser.Method(), .target = parser.Target(), .remote_addr = remote_addr_};
  request.headers = parser.TakeHeaders();
  if (auto host = HeaderValue(request.headers, "Host")) request.host = std::string(*host);
  const auto& read_first = hub_.Options().read_body_first;
  if (read_first && !parser.is_done()) {
    request.body = std::make_shared<BodyNotReadYet>();
    auto [ctx, cancel] = context::WithCancel(hub_.BaseContext());
    request.context = ctx;
    const size_t limit = read_first(request);
    cancel();
    if (limit > 0) {
      staged_ = std::move(request);
      staged_limit_ = limit;
      return ReadBodyFirst();  // the thread goes back to the pool meanwhile
    }
  }
  request.body = std::make_shared<ConnectionBody>(this);
  Run(std::move(request));
}

void Connection::Run(Request request) {
  RequestParser& parser = *parser_;
  auto body = request.body;
  auto [ctx, cancel] = context::WithCancel(hub_.BaseContext());
  request.context = ctx;
  // The request ends as cancelled when its client hangs up before the answer is ready.
  const uint64_t watch = hub_.Hangups().Watch(fd_, cancel);

  BufferedResponseWriter writer;
  bool panicked = false;
  try {
    hub_.Options().handler(writer, request);
  } catch (const std::exception& e) {
    panicked = true;
    logging::FromContext(request.context)
        .WithFields({{"method", request.method}, {"path", request.target}, {"panic", e.what()}})
        .Error("http: panic serving " + remote_addr_);
  }
  hub_.Hangups().Unwatch(watch);
  cancel();
  body->Close();  // a copy the handler kept must not read the socket from another thread later
  if (panicked) return Close();
  if (body_refusal_ != 0) return Refuse(body_refusal_);

  // What the handler left of the body may already be here; anything more ends the connection.
  while (!body_failed_ && !parser.is_done() && buffer_.size() > 0) {
    const size_t before = buffer_.size();
    if (ParseBuffered()) body_failed_ = true;
    parser.Pending().clear();
    if (buffer_.size() == before) break;
  }
  const bool keep_alive = parser.keep_alive() && parser.is_done() && !body_failed_ && !hub_.ShuttingDown();
  std::string bytes =
      SerializeResponse(writer, {.head = parser.Head(), .keep_alive = keep_alive, .http10 = parser.Version() == 10});
  Send(std::move(bytes), keep_alive);
}

void Connection::Send(std::string bytes, bool keep_alive) {
  phase_ = Phase::kWriting;
  out_ = std::move(bytes);
  // An answer that fits in the socket's buffer goes out at once, without an asynchronous step;
  // only the rest waits for the client, on the write clock.
  beast::error_code ec;
  const size_t sent = stream_.socket().write_some(asio::buffer(out_), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Close();
  if (!ec && sent == out_.size()) return Sent(keep_alive);
  SetDeadline(After(hub_.Options().write_timeout));
  asio::async_write(stream_, asio::buffer(out_) + (ec ? 0 : sent),
                    [self = shared_from_this(), keep_alive](beast::error_code ec2, size_t) {
                      self->stream_.expires_never();
                      if (ec2) return self->Close();
                      self->Sent(keep_alive);
                    });
}

void Connection::Sent(bool keep_alive) {
  out_ = std::string();
  if (!keep_alive) return Linger();
  parser_.reset();
  // A request that came in behind this one is taken up in a step of its own: a client that
  // pipelines without end must not deepen the stack.
  if (buffer_.size() > 0) {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(std::nullopt); });
    return;
  }
  WaitForRequest(std::nullopt);
}

void Connection::Refuse(int status) {
  body_failed_ = true;
  Send(SerializeRefusal(status), /*keep_alive=*/false);
}

// Half-closes and drops what the client still sends until it closes too, or the linger time
// passes. The connection counts as idle meanwhile: the first to go when room is needed.
void Connection::Linger() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kLingering;
  hub_.Waiting(shared_from_this(), /*lingering=*/true);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  stream_.expires_after(kLingerTime);  // one clock for every read that follows
  DropInput();
}

void Connection::DropInput() {
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    self->DropInput();
  });
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  if (body_timer_) body_timer_->cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  // The descriptor is free again: a newcomer at the cap may take its place at once.
  hub_.Release(*this);
}

}  // namespace vexmor::httputil::internal
