#include "pkg/httputil/server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "pkg/httputil/hangup_watcher.h"
#include "pkg/logging/logging.h"

namespace vexmor::httputil {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Collects the answer of one handler call; it is sent once the handler returns.
class BufferedResponseWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status_code) override {
    if (status_ != 0) return;
    status_ = status_code;
    sent_headers_ = headers_;
  }
  Result<size_t> Write(std::string_view bytes) override {
    if (status_ == 0) WriteHeader(200);
    body_.append(bytes);
    return bytes.size();
  }

  // The status and header fields as the handler fixed them (200 and the current fields when it
  // wrote nothing), and the body.
  int Status() const { return status_ == 0 ? 200 : status_; }
  const Headers& SentHeaders() const { return status_ == 0 ? headers_ : sent_headers_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  std::string body_;
};

std::string RemoteAddress(const tcp::endpoint& peer) {
  asio::ip::address ip = peer.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  const std::string port = std::to_string(peer.port());
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + port : ip.to_string() + ":" + port;
}

// An OS error text as Go's net package words it: lower case.
std::string Reason(const std::string& op, const beast::error_code& ec) {
  std::string message = ec.message();
  if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  return op + ": " + message;
}

bool NoBody(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions options) : options_(std::move(options)), acceptor_(accept_ioc_) {
    std::tie(base_ctx_, cancel_base_) = context::WithCancel(context::Background());
  }

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      for (auto& c : connections_) asio::post(c->ioc, [conn = c.get()] { conn->Close(); });
    }
    cancel_base_();
    accept_ioc_.stop();
    std::list<std::unique_ptr<Connection>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(connections_);
    }
    all.clear();  // joins each thread
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  Error Listen() {
    std::lock_guard lock(mu_);
    if (acceptor_.is_open()) return {};
    auto endpoints = Endpoints();
    if (!endpoints) return endpoints.error();
    beast::error_code ec;
    for (const auto& at : *endpoints) {
      ec = {};
      acceptor_.open(at.protocol(), ec);
      if (ec) continue;
      acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
      if (at.address().is_v6() && at.address().is_unspecified()) acceptor_.set_option(asio::ip::v6_only(false), ec);
      ec = {};
      if (acceptor_.bind(at, ec); ec) {
        acceptor_.close();
        return Listening(Reason("bind", ec));
      }
      if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
        acceptor_.close();
        return Listening(Reason("listen", ec));
      }
      return {};
    }
    return Listening(Reason("socket", ec));
  }

  std::string Address() const {
    std::lock_guard lock(mu_);
    beast::error_code ec;
    if (!acceptor_.is_open()) return {};
    auto at = acceptor_.local_endpoint(ec);
    return ec ? std::string() : RemoteAddress(at);
  }

  Error Serve() {
    if (Error err = Listen()) return err;
    {
      std::lock_guard lock(mu_);
      if (shutting_down_) return ErrServerClosed;
      serving_ = true;
    }
    Accept();
    accept_ioc_.run();
    return ErrServerClosed;
  }

  Error Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      shutting_down_ = true;
      if (serving_) {
        asio::post(accept_ioc_, [this] {
          beast::error_code ignored;
          acceptor_.close(ignored);
        });
      } else {
        beast::error_code ignored;
        acceptor_.close(ignored);
      }
      for (auto& c : connections_) asio::post(c->ioc, [conn = c.get()] { conn->CloseIfIdle(); });
    }
    // ctx is never asked anything while mu_ is held: asking may end it and run this callback.
    bool ended = false;  // guarded by mu_
    auto wake = ctx.OnCancel([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_connections_ == 0 || ended; });
    const bool drained = open_connections_ == 0;
    lock.unlock();
    return drained ? Error() : ctx.Err();
  }

 private:
  // One client connection and the thread that serves it. Everything but `done` is touched only
  // by that thread (directly or through handlers posted to its io_context).
  struct Connection {
    asio::io_context ioc;
    beast::tcp_stream stream{ioc};
    bool idle = true;  // waiting for (the header of) the next request
    std::atomic<bool> done{false};
    std::jthread thread;

    void Close() {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
    }
    void CloseIfIdle() {
      if (idle) Close();
    }

    // Runs one asynchronous operation to its end on this thread.
    template <typename Start>
    beast::error_code Run(Start start, size_t* transferred = nullptr) {
      beast::error_code result;
      start([&result, transferred](beast::error_code ec, size_t n) {
        result = ec;
        if (transferred != nullptr) *transferred = n;
      });
      ioc.restart();
      ioc.run();
      return result;
    }
  };

  Error Listening(const std::string& reason) const {
    return errors::New("listen tcp " + options_.address + ": " + reason);
  }

  Result<std::vector<tcp::endpoint>> Endpoints() {
    const size_t colon = options_.address.rfind(':');
    if (colon == std::string::npos) return Fail(Listening("address " + options_.address + ": missing port in address"));
    std::string host = options_.address.substr(0, colon);
    const std::string port = options_.address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return Resolve(host, port);
  }

  Result<std::vector<tcp::endpoint>> Resolve(const std::string& host, const std::string& port) {
    tcp::resolver resolver(accept_ioc_);
    beast::error_code ec;
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail(Listening(Reason("lookup " + host, ec)));
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    // Every interface: the IPv6 wildcard first, which also takes IPv4 where the system allows.
    if (host.empty()) std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.address().is_v6() && !b.address().is_v6();
    });
    return out;
  }

  void Accept() {
    auto conn = std::make_unique<Connection>();
    Connection* raw = conn.get();
    acceptor_.async_accept(raw->ioc, [this, conn = std::move(conn)](beast::error_code ec, tcp::socket socket) mutable {
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
      if (ec) {
        logging::ContextUnavailable().WithError(errors::New(ec.message())).Error("http: Accept error; retrying");
        RetryAccept();
        return;
      }
      conn->stream.socket() = std::move(socket);
      Start(std::move(conn));
      Accept();
    });
  }

  void RetryAccept() {
    auto timer = std::make_shared<asio::steady_timer>(accept_ioc_, std::chrono::milliseconds(100));
    timer->async_wait([this, timer](beast::error_code ec) {
      if (!ec && acceptor_.is_open()) Accept();
    });
  }

  void Start(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      it = (*it)->done ? connections_.erase(it) : std::next(it);  // erasing joins the ended thread
    }
    Connection* raw = conn.get();
    ++open_connections_;
    connections_.push_back(std::move(conn));
    raw->thread = std::jthread([this, raw] {
      ServeConnection(*raw);
      raw->Close();
      std::lock_guard lock(mu_);
      raw->done = true;
      --open_connections_;
      changed_.notify_all();
    });
  }

  bool ShuttingDown() const {
    std::lock_guard lock(mu_);
    return shutting_down_;
  }

  void ServeConnection(Connection& c) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    const auto peer = c.stream.socket().remote_endpoint(ec);
    if (ec) return;
    const std::string remote_addr = RemoteAddress(peer);
    for (bool first = true;; first = false) {
      c.idle = true;
      if (ShuttingDown()) return;
      // Between requests of a kept-alive connection the client may stay quiet as long as it likes;
      // the header limit runs from its first byte. A new connection is on the clock at once.
      if (!first && buffer.size() == 0) {
        size_t n = 0;
        ec = c.Run([&](auto done) { c.stream.async_read_some(buffer.prepare(4096), std::move(done)); }, &n);
        if (ec) return;
        buffer.commit(n);
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
      parser.body_limit(options_.max_body_bytes);
      if (options_.read_header_timeout.count() > 0) {
        c.stream.expires_after(options_.read_header_timeout);
      }
      ec = c.Run([&](auto done) { http::async_read_header(c.stream, buffer, parser, std::move(done)); });
      c.stream.expires_never();
      if (ec) {
        // A malformed request gets an answer; a closed, timed-out or shut-down connection none.
        if (ec == http::error::header_limit) {
          RefuseRequest(c, http::status::request_header_fields_too_large);
        } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          RefuseRequest(c, http::status::bad_request);
        }
        return;
      }
      c.idle = false;
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        ec = c.Run([&](auto done) {
          asio::async_write(c.stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), std::move(done));
        });
        if (ec) return;
      }
      if (!parser.is_done()) {
        ec = c.Run([&](auto done) { http::async_read(c.stream, buffer, parser, std::move(done)); });
        if (ec) {
          if (ec == http::error::body_limit) RefuseRequest(c, http::status::payload_too_large);
          return;
        }
      }
      auto message = parser.release();
      const bool keep_alive = message.keep_alive();
      auto response = Answer(std::move(message), remote_addr, c.stream.socket().native_handle());
      if (!response) return;
      response->keep_alive(keep_alive && !ShuttingDown());
      ec = c.Run([&](auto done) { http::async_write(c.stream, *response, std::move(done)); });
      if (ec || !response->keep_alive()) return;
    }
  }

  // Calls the handler; nullopt when it failed so badly that the connection must be dropped.
  std::optional<http::response<http::string_body>> Answer(http::request<http::string_body> message,
                                                           const std::string& remote_addr, int socket_fd) {
    Request request{.method = std::string(message.method_string()),
                    .target = std::string(message.target()),
                    .remote_addr = remote_addr,
                    .host = std::string(message[http::field::host])};
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    const bool head = message.method() == http::verb::head;
    request.body = StringBody(std::move(message.body()));
    auto [ctx, cancel] = context::WithCancel(base_ctx_);
    request.context = ctx;
    // The request ends as cancelled when its client hangs up before the answer is ready.
    const uint64_t watch = hangups_.Watch(socket_fd, cancel);

    BufferedResponseWriter writer;
    try {
      options_.handler(writer, request);
    } catch (const std::exception& e) {
      hangups_.Unwatch(watch);
      cancel();
      logging::FromContext(request.context)
          .WithFields({{"method", request.method}, {"path", request.target}, {"panic", e.what()}})
          .Error("http: panic serving " + remote_addr);
      return std::nullopt;
    }
    hangups_.Unwatch(watch);
    cancel();

    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(writer.Status()));
    bool has_type = false;
    for (const auto& [name, value] : writer.SentHeaders()) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
      has_type = has_type || beast::iequals(name, "Content-Type");
      response.insert(name, value);
    }
    std::string body = writer.TakeBody();
    if (NoBody(response.result_int())) return response;
    if (!has_type && !body.empty()) response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::content_length, std::to_string(body.size()));
    if (!head) response.body() = std::move(body);
    return response;
  }

  void RefuseRequest(Connection& c, http::status status) {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::connection, "close");
    response.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
    response.prepare_payload();
    c.Run([&](auto done) { http::async_write(c.stream, response, std::move(done)); });
  }

  const ServerOptions options_;
  asio::io_context accept_ioc_;
  tcp::acceptor acceptor_;
  Context base_ctx_;
  CancelFunc cancel_base_;
  HangupWatcher hangups_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool shutting_down_ = false;
  bool serving_ = false;
  int open_connections_ = 0;
  std::list<std::unique_ptr<Connection>> connections_;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
Error Server::Listen() { return impl_->Listen(); }
std::string Server::Address() const { return impl_->Address(); }
Error Server::Serve() { return impl_->Serve(); }
Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace vexmor::httputil
