#include "pkg/httputil/server.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/httputil/server_internal.h"
#include "pkg/logging/logging.h"

namespace vexmor::httputil {

namespace internal {

namespace {

size_t ConnectionCap(size_t configured) {
  if (configured > 0) return configured;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16384;
  // A quarter of the descriptors stays for the stores, the caches and outgoing calls.
  return std::clamp<size_t>(limit.rlim_cur - limit.rlim_cur / 4, 16, 16384);
}

}  // namespace

std::string HostPort(const tcp::endpoint& at) {
  asio::ip::address ip = at.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  const std::string port = std::to_string(at.port());
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + port : ip.to_string() + ":" + port;
}

Hub::Hub(ServerOptions options)
    : options_(std::move(options)),
      max_connections_(ConnectionCap(options_.max_connections)),
      max_per_address_(options_.max_connections_per_address > 0 ? options_.max_connections_per_address
                                                                : std::max<size_t>(1, max_connections_ / 4)),
      slots_(HandlerSlots(ServerThreads(options_.threads))),
      teardown_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  std::tie(base_ctx_, cancel_base_) = context::WithCancel(context::Background());
}

Hub::~Hub() {
  // Connections still in line go while io_, which their sockets belong to, is alive.
  waiting_.clear();
  if (teardown_fd_ >= 0) ::close(teardown_fd_);
}

void Hub::Adopt(tcp::socket socket, uint64_t ticket) {
  if (ShuttingDown()) return;
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  const std::string remote_addr = HostPort(peer);
  const std::string ip = remote_addr.substr(0, remote_addr.rfind(':'));
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> evicted;  // dropped after mu_ is released
  std::list<std::weak_ptr<Connection>>::iterator registered;
  bool admitted = true;
  bool oldest = false;  // the newcomer itself has waited longest: it goes
  {
    std::lock_guard lock(mu_);
    Peer& from = peers_[ip];
    // The address's own longest waiter goes first, so that one address cannot push out the
    // connections of every other; past that, whoever has waited longest.
    Line* full = from.open >= max_per_address_ ? &from.waiting
                 : open_ >= max_connections_   ? &waiting_requests_
                                               : nullptr;
    if (full != nullptr && !full->empty() && full->front().first > ticket) {
      oldest = true;
    } else if (full != nullptr) {
      evicted = TakeLongestWaiting(*full);
    }
    admitted = !oldest && (full == nullptr || evicted != nullptr);
    if (admitted) {
      conn = std::make_shared<Connection>(*this, std::move(socket), remote_addr, ip);
      ++open_;
      ++from.open;
      registered = connections_.insert(connections_.end(), conn);
      List(conn, from.waiting, ticket);
    } else if (from.open == 0) {
      peers_.erase(ip);
    }
  }
  if (evicted) evicted->Evict();
  if (oldest) return;  // closed like any connection pushed out
  if (!admitted) {
    // Nobody to make room: the newcomer is told so, without waiting for it to read the answer.
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 24\r\n\r\n503 Service Unavailable\n";
    socket.non_blocking(true, ec);
    socket.send(asio::buffer(kBusy), 0, ec);
    socket.close(ec);
    return;
  }
  conn->Start(registered);
}

std::shared_ptr<Connection> Hub::TakeLongestWaiting(Line& line) {
  while (!line.empty()) {
    std::shared_ptr<Connection> conn = line.front().second.lock();
    if (!conn) {
      line.pop_front();  // ending: its destructor unlists it, if it still waits for mu_
      continue;
    }
    Unlist(*conn);
    return conn;
  }
  return nullptr;
}

void Hub::Unlist(Connection& conn) {
  if (!conn.listed_) return;
  conn.listed_ = false;
  waiting_requests_.erase(conn.waiting_at_);
  auto peer = peers_.find(conn.peer_ip_);
  if (peer != peers_.end()) peer->second.waiting.erase(conn.peer_waiting_at_);
}

void Hub::Waiting(const std::shared_ptr<Connection>& conn, bool lingering) {
  std::lock_guard lock(mu_);
  Unlist(*conn);
  if (conn->released_) return;
  auto peer = peers_.find(conn->peer_ip_);
  if (peer == peers_.end()) return;
  List(conn, peer->second.waiting, lingering ? 0 : Ticket());
}

void Hub::List(const std::shared_ptr<Connection>& conn, Line& own, uint64_t ticket) {
  // Almost always at the back, or at the front: the search from the back stops at once.
  const auto place = [ticket](Line& line) {
    if (ticket == 0) return line.begin();
    auto at = line.end();
    while (at != line.begin() && std::prev(at)->first > ticket) --at;
    return at;
  };
  conn->listed_ = true;
  conn->waiting_at_ = waiting_requests_.emplace(place(waiting_requests_), ticket, conn);
  conn->peer_waiting_at_ = own.emplace(place(own), ticket, conn);
}

void Hub::Working(Connection& conn) {
  std::lock_guard lock(mu_);
  Unlist(conn);
}

// No reference to a connection is dropped while mu_ is held: dropping the last one ends the
// connection, and its destructor takes mu_ to unregister (Forget).
bool Hub::CloseOneIdle() {
  std::shared_ptr<Connection> idle;
  {
    std::lock_guard lock(mu_);
    idle = TakeLongestWaiting(waiting_requests_);
  }
  if (!idle) return false;
  idle->Evict();
  return true;
}

std::vector<std::shared_ptr<Connection>> Hub::Live() const {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu_);
  out.reserve(open_);
  for (const auto& weak : connections_) {
    if (auto conn = weak.lock()) out.push_back(std::move(conn));
  }
  return out;
}

void Hub::Release(Connection& conn) {
  std::lock_guard lock(mu_);
  Unlist(conn);
  conn.released_ = true;
  --open_;
  if (auto peer = peers_.find(conn.peer_ip_); peer != peers_.end() && --peer->second.open == 0) peers_.erase(peer);
  changed_.notify_all();
}

void Hub::Forget(std::list<std::weak_ptr<Connection>>::iterator at) {
  std::lock_guard lock(mu_);
  connections_.erase(at);
}

bool Hub::TakeSlot(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  if (busy_slots_ < slots_ && waiting_.empty()) {
    ++busy_slots_;
    return true;
  }
  waiting_.push_back(conn);
  return false;
}

void Hub::ReleaseSlot() {
  std::shared_ptr<Connection> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --busy_slots_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next->BeginQueued();  // the slot passes on
}

bool Hub::Priority(std::string_view target) const {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const auto& prefix : options_.priority_paths) {
    if (!prefix.empty() && path.starts_with(prefix)) return true;
  }
  return false;
}

size_t Hub::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void Hub::BeginShutdown() {
  shutting_down_.store(true, std::memory_order_release);
  for (const auto& conn : Live()) conn->CloseIfIdle();
}

Error Hub::Drain(const Context& ctx) {
  // ctx is never asked anything while mu_ is held: asking may end it and run this callback.
  bool ended = false;  // guarded by mu_
  auto wake = ctx.OnCancel([this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return open_ == 0 || ended; });
  const bool drained = open_ == 0;
  lock.unlock();
  return drained ? Error() : ctx.Err();
}

void Hub::Teardown() {
  shutting_down_.store(true, std::memory_order_release);
  cancel_base_();
  std::deque<std::shared_ptr<Connection>> waiting;  // dropped after mu_ is released
  {
    std::lock_guard lock(mu_);
    waiting.swap(waiting_);
  }
  const uint64_t one = 1;
  (void)!::write(teardown_fd_, &one, sizeof one);
  for (const auto& conn : Live()) conn->CloseNow();
}

}  // namespace internal

namespace {

using internal::asio::ip::tcp;
namespace asio = internal::asio;
namespace beast = internal::beast;

// An OS error text as Go's net package words it: lower case.
std::string Reason(const std::string& op, const beast::error_code& ec) {
  std::string message = ec.message();
  if (!message.empty()) message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  return op + ": " + message;
}

}  // namespace

size_t ServerThreads(size_t configured) {
  if (configured > 0) return configured;
  return std::clamp<size_t>(2 * std::max(1u, std::thread::hardware_concurrency()), 4, 64);
}

size_t HandlerSlots(size_t threads) { return std::max<size_t>(1, threads - threads / 4); }

class Server::Impl {
  // Connections taken from the system's queue at most after each asynchronous accept.
  static constexpr int kAcceptBatch = 256;

 public:
  explicit Impl(ServerOptions options)
      : threads_wanted_(ServerThreads(options.threads)),
        hub_(std::move(options)),
        acceptor_strand_(asio::make_strand(hub_.IO())),
        acceptor_(acceptor_strand_),
        retry_timer_(acceptor_strand_) {}

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    asio::post(acceptor_strand_, [this] { CloseAcceptor(); });
    hub_.Teardown();
    work_.reset();
    hub_.IO().stop();
    threads_.clear();  // joins each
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
      acceptor_.non_blocking(true, ec);  // the accepts after an asynchronous one never wait
      return {};
    }
    return Listening(Reason("socket", ec));
  }

  std::string Address() const {
    std::lock_guard lock(mu_);
    beast::error_code ec;
    if (!acceptor_.is_open()) return {};
    auto at = acceptor_.local_endpoint(ec);
    return ec ? std::string() : internal::HostPort(at);
  }

  Error Serve() {
    if (Error err = Listen()) return err;
    std::unique_lock lock(mu_);
    if (closed_ || hub_.ShuttingDown() || serving_) return ErrServerClosed;
    serving_ = true;
    try {
      for (size_t i = 0; i < threads_wanted_; ++i) threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) return errors::New(std::string("http: start threads: ") + e.what());
    }
    asio::post(acceptor_strand_, [this] { Accept(); });
    changed_.wait(lock, [this] { return closed_; });
    return ErrServerClosed;
  }

  Error Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
      if (!serving_) {
        beast::error_code ignored;
        acceptor_.close(ignored);
      }
    }
    asio::post(acceptor_strand_, [this] { CloseAcceptor(); });
    hub_.BeginShutdown();
    return hub_.Drain(ctx);
  }

 private:
  // One of the pool's threads. An exception that escapes a completion (none should) costs the
  // step that threw, never the thread or the process.
  void Run() {
    for (;;) {
      try {
        hub_.IO().run();
        return;
      } catch (const std::exception& e) {
        logging::ContextUnavailable().WithField("panic", e.what()).Error("http: panic in the server's loop");
      }
    }
  }

  void CloseAcceptor() {
    beast::error_code ignored;
    retry_timer_.cancel();
    acceptor_.close(ignored);
  }

  void Accept() {
    if (!acceptor_.is_open()) return;
    acceptor_.async_accept(asio::make_strand(hub_.IO()), [this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
      if (ec) {
        AcceptFailed(ec);
        return;
      }
      // A crowd of newcomers must not outpace the acceptor: every client waits in the same queue of
      // the system's behind them. So what else waits there is taken at once, without a round
      // through the reactor each, and taken on elsewhere.
      AdoptElsewhere(std::move(socket));
      for (int i = 0; i < kAcceptBatch; ++i) {
        tcp::socket next(asio::make_strand(hub_.IO()));
        acceptor_.accept(next, ec);
        if (ec) break;  // none waits; a failure shows again to the asynchronous accept
        AdoptElsewhere(std::move(next));
      }
      Accept();
    });
  }

  // Taken on on the newcomer's own strand, so that the acceptor never waits for it; its ticket,
  // taken here, keeps its place among those waiting.
  void AdoptElsewhere(tcp::socket socket) {
    auto executor = socket.get_executor();
    asio::post(executor, [this, ticket = hub_.Ticket(), socket = std::move(socket)]() mutable {
      hub_.Adopt(std::move(socket), ticket);
    });
  }

  // Out of descriptors or memory for now: make room where a connection only waits, and try
  // again shortly rather than spin; said once a minute at most.
  void AcceptFailed(const beast::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_accept_log_ >= std::chrono::minutes(1)) {
      last_accept_log_ = now;
      logging::ContextUnavailable().WithError(errors::New(ec.message())).Error("http: Accept error; retrying");
    }
    const bool made_room = (ec == asio::error::no_descriptors || ec.value() == ENFILE) && hub_.CloseOneIdle();
    retry_timer_.expires_after(made_room ? std::chrono::milliseconds(5) : std::chrono::milliseconds(100));
    retry_timer_.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) Accept();
    });
  }

  Error Listening(const std::string& reason) const {
    return errors::New("listen tcp " + hub_.Options().address + ": " + reason);
  }

  Result<std::vector<tcp::endpoint>> Endpoints() {
    const std::string& address = hub_.Options().address;
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Fail(Listening("address " + address + ": missing port in address"));
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(hub_.IO());
    beast::error_code ec;
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail(Listening(Reason("lookup " + host, ec)));
    std::vector<tcp::endpoint> out;
    for (const auto& r : results) out.push_back(r.endpoint());
    // Every interface: the IPv6 wildcard first, which also takes IPv4 where the system allows.
    if (host.empty())
      std::stable_sort(out.begin(), out.end(),
                       [](const auto& a, const auto& b) { return a.address().is_v6() && !b.address().is_v6(); });
    return out;
  }

  const size_t threads_wanted_;
  internal::Hub hub_;
  asio::strand<asio::io_context::executor_type> acceptor_strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  std::chrono::steady_clock::time_point last_accept_log_{};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{hub_.IO().get_executor()};

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;   // Shutdown was called, or the server is being torn down
  bool serving_ = false;  // Serve started the pool
  std::vector<std::jthread> threads_;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
Error Server::Listen() { return impl_->Listen(); }
std::string Server::Address() const { return impl_->Address(); }
Error Server::Serve() { return impl_->Serve(); }
Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace vexmor::httputil
