#include "pkg/httputil/server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "pkg/httputil/server_internal.h"
#include "pkg/logging/logging.h"
#include "platform/sync/blocking.h"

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

// A quarter of the shortest of the connection clocks (the linger's five seconds among them),
// between 5 ms and 250 ms.
std::chrono::milliseconds SweepTick(const ServerOptions& o) {
  std::chrono::nanoseconds shortest = std::chrono::seconds(5);
  for (const auto clock : {o.read_header_timeout, o.write_timeout, o.idle_timeout}) {
    if (clock.count() > 0) shortest = std::min(shortest, clock);
  }
  return std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(shortest / 4), std::chrono::milliseconds(5),
                    std::chrono::milliseconds(250));
}

}  // namespace

std::string HostPort(const tcp::endpoint& at) {
  asio::ip::address ip = at.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  const std::string port = std::to_string(at.port());
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + port : ip.to_string() + ":" + port;
}

size_t PeerKeyHash::operator()(const PeerKey& key) const {
  uint64_t high, low;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  return std::hash<uint64_t>()(high * 0x9E3779B97F4A7C15ull ^ low);
}

PeerAddress PeerAddress::From(const sockaddr_storage& at) {
  PeerAddress out;
  if (at.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(at);
    out.key.bytes[10] = out.key.bytes[11] = 0xff;
    std::memcpy(out.key.bytes.data() + 12, &v4.sin_addr, 4);
    out.port = ntohs(v4.sin_port);
  } else if (at.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(at);
    std::memcpy(out.key.bytes.data(), &v6.sin6_addr, 16);
    out.port = ntohs(v6.sin6_port);
    out.v6 = true;
  }
  return out;
}

std::string PeerAddress::HostPort() const {
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), key.bytes.data(), bytes.size());
  return internal::HostPort(tcp::endpoint(asio::ip::address_v6(bytes), port));
}

Hub::Hub(ServerOptions options)
    : options_(std::move(options)),
      max_connections_(ConnectionCap(options_.max_connections)),
      max_per_address_(options_.max_connections_per_address > 0 ? options_.max_connections_per_address
                                                                : std::max<size_t>(1, max_connections_ / 4)),
      slots_(HandlerSlots(ServerThreads(options_.threads))),
      teardown_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      tick_(SweepTick(options_)) {
  std::tie(base_ctx_, cancel_base_) = context::WithCancel(context::Background());
  const size_t threads = ServerThreads(options_.threads);
  // The quarter of the threads that handlers never hold drives the loops; one thread each at a
  // time, so a loop runs its completions without locking against or waking another.
  const size_t loops = std::max<size_t>(1, threads - slots_);
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<LoopState>());
}

void Hub::StartSweeps() {
  for (auto& loop : loops_) {
    loop->sweep.emplace(loop->io);
    loop->sweep->expires_after(tick_);
    loop->sweep->async_wait([this, state = loop.get()](beast::error_code ec) {
      if (!ec) Sweep(*state);
    });
  }
}

void Hub::Watch(size_t i, const std::shared_ptr<Connection>& conn) { loops_[i]->watched.push_back(conn); }

void Hub::Sweep(LoopState& loop) {
  const SteadyTime now = std::chrono::steady_clock::now();
  auto& watched = loop.watched;
  size_t kept = 0;
  for (size_t i = 0; i < watched.size(); ++i) {
    const std::shared_ptr<Connection> conn = watched[i].lock();
    if (!conn || conn->Overdue(now)) continue;
    if (kept != i) watched[kept] = std::move(watched[i]);
    ++kept;
  }
  watched.resize(kept);
  loop.sweep->expires_after(tick_);
  loop.sweep->async_wait([this, state = &loop](beast::error_code ec) {
    if (!ec) Sweep(*state);
  });
}

Hub::~Hub() {
  // Connections still in line go while the loops, which their sockets belong to, are alive.
  handler_line_.clear();
  if (teardown_fd_ >= 0) ::close(teardown_fd_);
}

void Hub::Adopt(int fd, const PeerAddress& peer) {
  if (ShuttingDown()) {
    ::close(fd);
    return;
  }
  const size_t loop = next_loop_;
  next_loop_ = (next_loop_ + 1) % loops_.size();
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Connection> evicted;  // dropped after mu_ is released
  std::list<std::weak_ptr<Connection>>::iterator registered;
  {
    std::lock_guard lock(mu_);
    const uint64_t ticket = Ticket();
    Peer& from = peers_[peer.key];
    // The address's own longest waiter goes first, so that one address cannot push out the
    // connections of every other; past that, whoever has waited longest.
    Line* full = from.open >= max_per_address_ ? &from.waiting
                 : open_ >= max_connections_   ? &waiting_requests_
                                               : nullptr;
    if (full != nullptr) evicted = TakeLongestWaiting(*full);
    if (full == nullptr || evicted != nullptr) {
      conn = std::make_shared<Connection>(*this, loop, fd, peer);
      ++open_;
      ++from.open;
      registered = connections_.insert(connections_.end(), conn);
      List(conn, from.waiting, ticket);
    } else if (from.open == 0) {
      peers_.erase(peer.key);
    }
  }
  if (evicted) evicted->Evict();
  if (!conn) {
    // Nobody to make room: the newcomer is told so, without waiting for it to read the answer.
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: 24\r\n\r\n503 Service Unavailable\n";
    (void)!::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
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
  auto peer = peers_.find(conn.peer_.key);
  if (peer != peers_.end()) peer->second.waiting.erase(conn.peer_waiting_at_);
}

void Hub::Waiting(const std::shared_ptr<Connection>& conn, bool lingering) {
  std::lock_guard lock(mu_);
  Unlist(*conn);
  if (conn->released_) return;
  auto peer = peers_.find(conn->peer_.key);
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
  if (auto peer = peers_.find(conn.peer_.key); peer != peers_.end() && --peer->second.open == 0) peers_.erase(peer);
  changed_.notify_all();
}

void Hub::Forget(std::list<std::weak_ptr<Connection>>::iterator at) {
  std::lock_guard lock(mu_);
  connections_.erase(at);
}

bool Hub::TakeSlot() {
  // Not past requests in line: they are served in turn.
  if (in_line_.load(std::memory_order_seq_cst) != 0) return false;
  size_t busy = busy_.load(std::memory_order_relaxed);
  while (busy < slots_) {
    if (busy_.compare_exchange_weak(busy, busy + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void Hub::ReleaseSlot() {
  busy_.fetch_sub(1, std::memory_order_seq_cst);
  if (in_line_.load(std::memory_order_seq_cst) == 0) return;
  // Taking the lock orders this after a worker's look at the slots, so that its wait hears this.
  { std::lock_guard lock(handlers_mu_); }
  handlers_changed_.notify_one();
}

void Hub::Submit(std::shared_ptr<Connection> conn) {
  {
    std::lock_guard lock(handlers_mu_);
    if (handlers_stopped_) return;
    handler_line_.push_back(std::move(conn));
    in_line_.fetch_add(1, std::memory_order_seq_cst);
  }
  // A slot given back while this one came into line saw the line empty and told nobody.
  if (busy_.load(std::memory_order_seq_cst) < slots_) handlers_changed_.notify_one();
}

namespace {

// The loop the calling thread drives, if any.
thread_local const void* t_driving = nullptr;
// The loop and number of the handler run the calling thread is in (BeginInline), for the hook
// that hands the loop over before the handler waits on a peer.
thread_local size_t t_inline_loop = 0;
thread_local uint64_t t_inline_run = 0;

// How often the monitor looks at the loops while handlers run on them: a loop held by one handler
// for between one and two ticks goes to a worker.
constexpr auto kMonitorTick = std::chrono::milliseconds(1);
// Ticks without any handler run on a loop after which the monitor sleeps until the next one.
constexpr int kMonitorIdleTicks = 200;

}  // namespace

bool Hub::DrivenHere(size_t i) const { return t_driving == loops_[i].get(); }

void Hub::Drive(size_t i) {
  LoopState& loop = *loops_[i];
  t_driving = &loop;
  if (const uint64_t run = loop.inline_run.load(std::memory_order_acquire); (run & kTakenOver) != 0) {
    // Taken over from a driver held by a handler: the run's number moves on, so that the driver
    // learns it no longer drives, and its connection is watched for a hang-up from here.
    loop.inline_run.store((run & ~kTakenOver) + 1, std::memory_order_release);
    if (auto conn = loop.inline_conn.lock()) conn->WatchHangupFromLoop();
  }
  // One completion at a time, so that a thread taken over leaves after the step it was held in.
  // An exception that escapes a completion (none should) costs the step that threw, never the
  // thread or the process.
  while (t_driving == &loop) {
    try {
      if (loop.io.run_one() == 0) break;  // stopped
    } catch (const std::exception& e) {
      logging::ContextUnavailable().WithField("panic", e.what()).Error("http: panic in the server's loop");
    }
  }
  if (t_driving == &loop) t_driving = nullptr;
}

uint64_t Hub::BeginInline(size_t i, const std::shared_ptr<Connection>& conn) {
  LoopState& loop = *loops_[i];
  loop.inline_conn = conn;
  // Only the driver moves the number on; the monitor adds kTakenOver to an odd one alone.
  const uint64_t run = loop.inline_run.load(std::memory_order_relaxed) + 1;
  loop.inline_run.store(run, std::memory_order_seq_cst);
  if (monitor_asleep_.load(std::memory_order_seq_cst)) WakeMonitor();
  t_inline_loop = i;
  t_inline_run = run;
  sync::SetBlockHook([](void* hub) { static_cast<Hub*>(hub)->HandOver(t_inline_loop, t_inline_run); }, this);
  return run;
}

// Also what a handler about to wait on a peer (a call to a remote store or service) calls, so that
// a worker takes the loop over now instead of at the monitor's next look.
void Hub::HandOver(size_t i, uint64_t run) {
  if (loops_[i]->inline_run.compare_exchange_strong(run, run | kTakenOver, std::memory_order_acq_rel)) TakeOver(i);
}

bool Hub::EndInline(size_t i, uint64_t run) {
  sync::SetBlockHook(nullptr, nullptr);
  uint64_t expected = run;
  if (loops_[i]->inline_run.compare_exchange_strong(expected, run + 1, std::memory_order_acq_rel)) return true;
  t_driving = nullptr;
  return false;
}

void Hub::TakeOver(size_t i) {
  {
    std::lock_guard lock(handlers_mu_);
    if (handlers_stopped_) return;
    takeovers_.push_back(i);
  }
  handlers_changed_.notify_one();
}

void Hub::RunWorker() {
  const auto work = [this] {
    return !takeovers_.empty() || (!handler_line_.empty() && busy_.load(std::memory_order_seq_cst) < slots_);
  };
  std::unique_lock lock(handlers_mu_);
  for (;;) {
    handlers_changed_.wait(lock, [&] { return handlers_stopped_ || work(); });
    if (handlers_stopped_) return;
    // A loop held by a handler first: every connection of the loop waits for it.
    if (!takeovers_.empty()) {
      const size_t i = takeovers_.front();
      takeovers_.pop_front();
      // A wake-up meant for other work may have been this one's: pass it on.
      if (work()) handlers_changed_.notify_one();
      lock.unlock();
      Drive(i);
      lock.lock();
      continue;
    }
    size_t busy = busy_.load(std::memory_order_relaxed);
    if (busy >= slots_ || !busy_.compare_exchange_strong(busy, busy + 1, std::memory_order_acq_rel)) continue;
    std::shared_ptr<Connection> conn = std::move(handler_line_.front());
    handler_line_.pop_front();
    in_line_.fetch_sub(1, std::memory_order_seq_cst);
    if (work()) handlers_changed_.notify_one();
    lock.unlock();
    conn->Begin();
    conn.reset();
    lock.lock();
  }
}

// A handler may block, so a loop must not stay with it: a loop whose driver has been in the same
// handler at two ticks in a row goes to a worker, which drives it from then on, while the handler
// goes on on the old driver's thread, which then becomes a worker. At most 2 ticks of a handler on
// a loop thus hold the loop's other connections; a handler that ends sooner costs no other thread.
// While no handler runs on any loop for a while, the monitor sleeps until one does.
void Hub::RunMonitor() {
  int idle_ticks = 0;
  std::unique_lock lock(monitor_mu_);
  while (!monitor_stopped_) {
    if (idle_ticks >= kMonitorIdleTicks) {
      monitor_asleep_.store(true, std::memory_order_seq_cst);
      // A handler that began before the flag was seen is looked for once more.
      const bool begun = std::any_of(loops_.begin(), loops_.end(), [](const auto& loop) {
        return loop->inline_run.load(std::memory_order_seq_cst) != loop->seen;
      });
      if (!begun) {
        monitor_changed_.wait(lock,
                              [this] { return monitor_stopped_ || !monitor_asleep_.load(std::memory_order_seq_cst); });
      }
      monitor_asleep_.store(false, std::memory_order_seq_cst);
      idle_ticks = 0;
      continue;
    }
    if (monitor_changed_.wait_for(lock, kMonitorTick, [this] { return monitor_stopped_; })) break;
    bool active = false;
    for (size_t i = 0; i < loops_.size(); ++i) {
      LoopState& loop = *loops_[i];
      const uint64_t run = loop.inline_run.load(std::memory_order_acquire);
      const bool held = (run & 1) != 0 && (run & kTakenOver) == 0;
      if (run != loop.seen || held) active = true;
      if (held && run == loop.seen) HandOver(i, run);
      loop.seen = loop.inline_run.load(std::memory_order_relaxed);
    }
    idle_ticks = active ? 0 : idle_ticks + 1;
  }
}

void Hub::WakeMonitor() {
  {
    std::lock_guard lock(monitor_mu_);
    monitor_asleep_.store(false, std::memory_order_seq_cst);
  }
  monitor_changed_.notify_one();
}

void Hub::StopHandlers() {
  std::deque<std::shared_ptr<Connection>> dropped;  // dropped after handlers_mu_ is released
  {
    std::lock_guard lock(handlers_mu_);
    handlers_stopped_ = true;
    dropped.swap(handler_line_);
    in_line_.store(0, std::memory_order_seq_cst);
  }
  handlers_changed_.notify_all();
  {
    std::lock_guard lock(monitor_mu_);
    monitor_stopped_ = true;
  }
  monitor_changed_.notify_all();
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
  StopHandlers();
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
 public:
  explicit Impl(ServerOptions options)
      : threads_wanted_(ServerThreads(options.threads)),
        hub_(std::move(options)),
        acceptor_(hub_.Loop(0)),
        stop_accepting_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    StopAccepting();
    hub_.Teardown();
    work_.clear();
    for (size_t i = 0; i < hub_.Loops(); ++i) hub_.Loop(i).stop();
    threads_.clear();  // joins each
    beast::error_code ignored;
    acceptor_.close(ignored);
    if (stop_accepting_fd_ >= 0) ::close(stop_accepting_fd_);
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
      acceptor_.non_blocking(true, ec);  // the acceptor takes what waits until none does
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
      hub_.StartSweeps();
      for (size_t i = 0; i < hub_.Loops(); ++i) {
        work_.emplace_back(hub_.Loop(i).get_executor());
        // A driver whose loop a worker took over becomes a worker itself.
        threads_.emplace_back([this, i] {
          hub_.Drive(i);
          hub_.RunWorker();
        });
      }
      for (size_t i = 0; i < HandlerSlots(threads_wanted_); ++i) threads_.emplace_back([this] { hub_.RunWorker(); });
      threads_.emplace_back([this] { hub_.RunMonitor(); });
      acceptor_thread_ = std::jthread([this, fd = acceptor_.native_handle()] { AcceptLoop(fd); });
    } catch (const std::system_error& e) {
      // Without its acceptor or a loop the server serves nothing: what started is ended by the
      // destructor.
      return errors::New(std::string("http: start threads: ") + e.what());
    }
    changed_.wait(lock, [this] { return closed_; });
    return ErrServerClosed;
  }

  Error Shutdown(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      changed_.notify_all();
    }
    StopAccepting();
    {
      std::lock_guard lock(mu_);
      beast::error_code ignored;
      acceptor_.close(ignored);
    }
    hub_.BeginShutdown();
    return hub_.Drain(ctx);
  }

 private:
  // Ends the acceptor's thread and waits for it; the listening socket stays open until closed.
  void StopAccepting() {
    const uint64_t one = 1;
    (void)!::write(stop_accepting_fd_, &one, sizeof one);
    if (acceptor_thread_.joinable() && acceptor_thread_.get_id() != std::this_thread::get_id()) acceptor_thread_.join();
  }

  // The acceptor's thread: nothing else runs there. A crowd of newcomers must not outpace it,
  // since every client waits in the same queue of the system's behind them: each wake-up takes
  // whatever waits until none does, and each newcomer costs an accept4, a look-up of its address
  // and a hand-over to its loop (or, refused, a send and a close), never a round through a loop.
  void AcceptLoop(int listening) {
    int pause_ms = 0;  // after a failure: how long to wait before accepting again
    for (;;) {
      if (pause_ms > 0) {
        pollfd stop{stop_accepting_fd_, POLLIN, 0};
        if (::poll(&stop, 1, pause_ms) > 0) return;
        pause_ms = 0;
      }
      pollfd fds[2] = {{listening, POLLIN, 0}, {stop_accepting_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;  // interrupted
      if (fds[1].revents != 0) return;
      for (;;) {
        sockaddr_storage at{};
        socklen_t size = sizeof at;
        const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&at), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          hub_.Adopt(fd, internal::PeerAddress::From(at));
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) pause_ms = AcceptFailed(errno);
        break;
      }
    }
  }

  // Out of descriptors or memory for now: make room where a connection only waits, and try
  // again shortly rather than spin; said once a minute at most. Returns the pause in ms.
  int AcceptFailed(int error) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_accept_log_ >= std::chrono::minutes(1)) {
      last_accept_log_ = now;
      logging::ContextUnavailable().WithError(errors::New(std::strerror(error))).Error("http: Accept error; retrying");
    }
    const bool made_room = (error == EMFILE || error == ENFILE) && hub_.CloseOneIdle();
    return made_room ? 5 : 100;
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
    tcp::resolver resolver(hub_.Loop(0));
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
  tcp::acceptor acceptor_;
  const int stop_accepting_fd_;
  std::chrono::steady_clock::time_point last_accept_log_{};  // the acceptor's thread's only
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;   // Shutdown was called, or the server is being torn down
  bool serving_ = false;  // Serve started the threads
  std::vector<std::jthread> threads_;
  std::jthread acceptor_thread_;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;
Error Server::Listen() { return impl_->Listen(); }
std::string Server::Address() const { return impl_->Address(); }
Error Server::Serve() { return impl_->Serve(); }
Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

}  // namespace vexmor::httputil
