// One client connection of the server: waiting for a request, reading its header fields, calling
// the handler, writing the answer, and closing with care.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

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

Connection::Connection(Hub& hub, size_t loop, int fd, const PeerAddress& peer)
    : hub_(hub), loop_index_(loop), loop_(hub.Loop(loop)), socket_(loop_), fd_(fd), peer_(peer) {}

Connection::~Connection() {
  if (fallback_watch_ != 0) hub_.Hangups().Unwatch(fallback_watch_);
  if (fd_unassigned_) ::close(fd_);  // never started
  if (!released_) hub_.Release(*this);
  hub_.Forget(registered_);
}

void Connection::Start(std::list<std::weak_ptr<Connection>>::iterator registered) {
  registered_ = registered;
  asio::post(loop_, [self = shared_from_this()] {
    // The socket joins its loop's reactor here, on the loop's thread, not on the acceptor's.
    // Writes that would wait return at once: the server writes what it can and waits the rest.
    if (self->phase_ == Phase::kClosed) return;  // closed before it started: shut down
    beast::error_code ec;
    self->socket_.assign(self->peer_.v6 ? tcp::v6() : tcp::v4(), self->fd_, ec);
    if (ec) return self->Close();
    self->fd_unassigned_ = false;
    self->socket_.non_blocking(true, ec);
    if (ec) return self->Close();
    self->hub_.Watch(self->loop_index_, self);
    // A new connection is on the header clock from the start.
    self->WaitForRequest(self->After(self->hub_.Options().read_header_timeout));
  });
}

void Connection::CloseIfIdle() {
  asio::post(loop_, [self = shared_from_this()] {
    if (self->Idle()) self->Close();
  });
}

void Connection::Evict() {
  asio::post(loop_, [self = shared_from_this()] {
    const Phase p = self->phase_.load(std::memory_order_acquire);
    if (p == Phase::kWaiting || p == Phase::kHeader || p == Phase::kLingering) self->Close();
  });
}

void Connection::CloseNow() {
  asio::post(loop_, [self = shared_from_this()] {
    if (self->phase_ == Phase::kHandling && !self->reading_body_first_) {
      self->close_when_handed_back_ = true;  // a handler may have it: closed once it is back
    } else {
      self->Close();
    }
  });
}

void Connection::OnLoop(std::function<void()> step) {
  if (hub_.DrivenHere(loop_index_)) return step();
  asio::post(loop_, [self = shared_from_this(), step = std::move(step)] {
    if (self->close_when_handed_back_) return self->Close();
    step();
  });
}

std::optional<SteadyTime> Connection::After(std::chrono::nanoseconds timeout) const {
  if (timeout.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

void Connection::SetDeadline(std::optional<SteadyTime> deadline) { deadline_ = deadline.value_or(SteadyTime::max()); }

bool Connection::Overdue(SteadyTime now) {
  if (phase_ == Phase::kClosed) return true;
  // A handler's own reads keep their own clocks.
  if (phase_ == Phase::kHandling || now < deadline_) return false;
  Close();  // what waits on the socket ends, aborted
  return true;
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
  AwaitFirstBytes(header_deadline);
}

// The reactor reads at once only when the socket was readable when last looked at: a kept-alive
// connection whose client has just been answered costs no read that finds nothing, and no change
// of what the reactor waits for.
void Connection::AwaitFirstBytes(std::optional<SteadyTime> header_deadline) {
  socket_.async_read_some(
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
  http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec2, size_t) {
    self->SetDeadline(std::nullopt);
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
  // Priority paths are quick: answered here, on the loop, with no other thread woken, and they
  // take no slot, so they are answered while every ordinary handler waits.
  priority_ = hub_.Priority(parser_->Target());
  if (priority_) return Serve();
  Dispatch();
}

// Running the handler here, on the loop's thread, costs no hand-over to another thread and back,
// which is most of what a quick handler costs besides its own work. A handler that blocks holds
// the loop's other connections only until the monitor hands the loop to a worker (Hub::RunMonitor).
void Connection::Dispatch() {
  // A request with a body still to come is watched from the thread that runs its handler (Run):
  // the handler reads the socket there meanwhile.
  const bool whole = parser_->is_done();
  if (hub_.TakeSlot()) {
    if (whole) WatchHangup(/*arm=*/false);
    Serve();
    hub_.ReleaseSlot();
    return;
  }
  if (whole) WatchHangup(/*arm=*/true);
  hub_.Submit(shared_from_this());
}

template <class F>
void Connection::MayBlock(F&& blocking) {
  if (priority_ || !hub_.DrivenHere(loop_index_)) return blocking();
  struct End {
    Hub& hub;
    size_t loop;
    uint64_t run;
    ~End() { hub.EndInline(loop, run); }
  } end{hub_, loop_index_, hub_.BeginInline(loop_index_, shared_from_this())};
  blocking();
}

const Context& Connection::ConnectionContext() {
  if (!connection_ctx_) connection_ctx_ = context::WithCancel(hub_.BaseContext()).first;
  return *connection_ctx_;
}

// The loop that owns the socket waits for it to turn readable while the handler runs: nothing
// else reads it until the answer is written, and a client that waits for its answer sends nothing
// meanwhile, so what wakes the wait is a hang-up, or else the next request of a client that sends
// it before its answer. Arming the wait costs the loop one change of what it waits for (which also
// reports a hang-up that came before it) and wakes no other thread, where the watcher thread costs
// a wake and a lock shared by every handler per request. After a request sent ahead of its
// answer the socket stays readable, so the watcher thread looks for the hang-up from then on.
void Connection::WatchHangup(bool arm) {
  auto [ctx, cancel] = context::WithCancel(ConnectionContext());
  handler_ctx_ = std::move(ctx);
  handler_cancel_ = cancel;
  handled_.store(false, std::memory_order_relaxed);
  if (arm) ArmHangupWait();
}

void Connection::WatchHangupFromLoop() {
  if (handler_ctx_ && !hangup_wait_ && fallback_watch_ == 0 && phase_ == Phase::kHandling) ArmHangupWait();
}

void Connection::ArmHangupWait() {
  hangup_wait_ = true;
  const uint64_t round = ++hangup_round_;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), cancel = handler_cancel_, round](beast::error_code ec) {
                       // Cancelled (answered or closed), or a wait of an earlier request.
                       if (ec || self->hangup_round_ != round || !self->hangup_wait_) return;
                       self->hangup_wait_ = false;
                       // Answered: these are the next request's bytes.
                       if (self->handled_.load(std::memory_order_acquire)) return;
                       pollfd p{self->fd_, POLLRDHUP, 0};
                       if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return cancel();
                       self->fallback_watch_ = self->hub_.Hangups().Watch(self->fd_, cancel);
                     });
}

void Connection::EndHangupWatch() {
  if (hangup_wait_) {
    hangup_wait_ = false;
    beast::error_code ignored;
    socket_.cancel(ignored);  // the wait ends, aborted; no other step of the socket is pending now
  }
  if (fallback_watch_ != 0) hub_.Hangups().Unwatch(std::exchange(fallback_watch_, 0));
  handler_ctx_.reset();
  handler_cancel_ = CancelFunc();
}

void Connection::Begin() {
  Serve();
  hub_.ReleaseSlot();
}

void Connection::Serve() {
  // The body clock starts with the handler: time in line is the server's, not the client's.
  body_deadline_ = After(hub_.Options().read_body_timeout);
  try {
    Handle();
  } catch (const std::exception& e) {
    logging::ContextUnavailable().WithField("panic", e.what()).Error("http: panic serving " + remote_addr_);
    OnLoop([this] { Close(); });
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
  if (remote_addr_.empty()) remote_addr_ = peer_.HostPort();
  Request request{.method = parser.Method(), .target = parser.Target(), .remote_addr = remote_addr_};
  request.headers = parser.TakeHeaders();
  if (auto host = HeaderValue(request.headers, "Host")) request.host = std::string(*host);
  const auto& read_first = hub_.Options().read_body_first;
  if (read_first && !parser.is_done()) {
    request.body = std::make_shared<BodyNotReadYet>();
    auto [ctx, cancel] = context::WithCancel(ConnectionContext());
    request.context = ctx;
    size_t limit = 0;
    MayBlock([&] { limit = read_first(request); });
    cancel();
    if (limit > 0) {
      staged_ = std::move(request);
      staged_limit_ = limit;
      return OnLoop([this] { ReadBodyFirst(); });  // no thread is held meanwhile
    }
  }
  request.body = std::make_shared<ConnectionBody>(this);
  Run(std::move(request));
}

void Connection::Run(Request request) {
  RequestParser& parser = *parser_;
  auto body = request.body;
  // The request ends as cancelled when its client hangs up before the answer is ready. Not for a
  // priority path: its handler is quick, and ends with the server.
  CancelFunc cancel;  // a default one cancels nothing
  uint64_t watch = 0;
  if (priority_) {
    request.context = hub_.BaseContext();
  } else if (handler_ctx_) {
    request.context = *handler_ctx_;  // the loop watches (WatchHangup)
    cancel = handler_cancel_;
  } else {
    std::tie(request.context, cancel) = context::WithCancel(ConnectionContext());
    watch = hub_.Hangups().Watch(fd_, cancel);
  }

  BufferedResponseWriter writer;
  bool panicked = false;
  try {
    MayBlock([&] { hub_.Options().handler(writer, request); });
  } catch (const std::exception& e) {
    panicked = true;
    logging::FromContext(request.context)
        .WithFields({{"method", request.method}, {"path", request.target}, {"panic", e.what()}})
        .Error("http: panic serving " + remote_addr_);
  }
  handled_.store(true, std::memory_order_release);
  if (watch != 0) hub_.Hangups().Unwatch(watch);
  cancel();
  body->Close();  // a copy the handler kept must not read the socket from another thread later
  if (panicked) return OnLoop([this] { Close(); });
  if (body_refusal_ != 0) return Refuse(body_refusal_);

  // What the handler left of the body may already be here; anything more ends the connection.
  while (!body_failed_ && !parser.is_done() && buffer_.size() > 0) {
    const size_t before = buffer_.size();
    if (ParseBuffered()) body_failed_ = true;
    parser.Pending().clear();
    if (buffer_.size() == before) break;
  }
  const bool keep_alive = parser.keep_alive() && parser.is_done() && !body_failed_ && !hub_.ShuttingDown();
  Send(SerializeResponse(writer, {.head = parser.Head(), .keep_alive = keep_alive, .http10 = parser.Version() == 10}),
       keep_alive);
}

void Connection::Send(std::string bytes, bool keep_alive) {
  out_ = std::move(bytes);
  // An answer that fits in the socket's buffer goes out at once, from the thread that made it,
  // without an asynchronous step: the client does not wait for the loop to take it back. Only the
  // rest waits for the client, on the loop and the write clock.
  const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return OnLoop([this] { Close(); });
  OnLoop([this, sent = static_cast<size_t>(std::max<ssize_t>(n, 0)), keep_alive] { Written(sent, keep_alive); });
}

void Connection::Written(size_t sent, bool keep_alive) {
  EndHangupWatch();
  phase_ = Phase::kWriting;
  if (sent == out_.size()) return Sent(keep_alive);
  SetDeadline(After(hub_.Options().write_timeout));
  asio::async_write(socket_, asio::buffer(out_) + sent,
                    [self = shared_from_this(), keep_alive](beast::error_code ec2, size_t) {
                      self->SetDeadline(std::nullopt);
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
    asio::post(loop_, [self = shared_from_this()] { self->WaitForRequest(std::nullopt); });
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
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  SetDeadline(After(kLingerTime));  // one clock for every read that follows
  DropInput();
}

void Connection::DropInput() {
  socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    self->DropInput();
  });
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  EndHangupWatch();
  if (body_timer_) body_timer_->cancel();
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // The descriptor is free again: a newcomer at the cap may take its place at once.
  hub_.Release(*this);
}

}  // namespace vexmor::httputil::internal
