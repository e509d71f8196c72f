/*
 * Opens, uses and pools non-blocking Redis connections over TCP or TLS. ResolveSettings turns the
 * options into one constant settings object that pools and their connections share.
 * Pool::RoundTrip gets a connection from Acquire, which reuses an idle one or dials;
 * Conn::Exchange then writes the request and reads the replies in order, and Release keeps or
 * drops the connection. I/O failures mark a connection broken, because a reply left unread would
 * be taken for the answer to the next request. The pool's idle_, open_ and closed_ are guarded by
 * mu_, which is not held while dialing or exchanging data.
 */
#include "platform/redisclient/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/redisclient/reader.h"

namespace vexmor::redisclient {

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr Duration kDefaultDialTimeout = std::chrono::seconds(5);
constexpr Duration kDefaultReadTimeout = std::chrono::seconds(3);
// How often a wait looks at the caller's context.
constexpr auto kContextPoll = std::chrono::milliseconds(50);

// Zero and negative durations both count as unset, so neither can be used to switch a time-out
// off.
Duration OrDefault(Duration d, Duration fallback) { return d.count() > 0 ? d : fallback; }

SteadyClock::time_point After(Duration d) {
  // Deadlines sit on the steady clock, so setting the system time neither shortens nor extends a
  // wait.
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
}

std::string OpenSSLError() {
  // Takes the earliest queued error and drops the rest, so that a later failure on this thread
  // does not report them.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "tls failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// ---- Addresses and settings. ----

std::string Address::Text() const {
  // A colon in the host can only be IPv6 here: "::1" with port 6379 gives "[::1]:6379", which
  // ParseAddress reads back.
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Missing parts become localhost and 6379: ":7000" gives localhost and 7000, "[::1]:6380" gives
// ::1 and 6380.
Result<Address> ParseAddress(std::string_view text) {
  if (text.empty()) return Address{"localhost", "6379"};
  Address addr;
  std::string_view rest;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail(errors::Errorf("address {}: missing ']'", text));
    addr.host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.rfind(':');
    // If the first colon is not also the last, host and port cannot be told apart, as in
    // "::1:6379"; such hosts need brackets.
    if (colon != std::string_view::npos && text.find(':') != colon) {
      return Fail(errors::Errorf("address {}: too many colons", text));
    }
    addr.host = std::string(text.substr(0, colon));
    // The rest keeps its leading colon, as it does after a bracket, so one port check serves both
    // forms.
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (rest.empty()) {
    addr.port = "6379";
  } else {
    // Six characters are the colon and five digits. "host:" fails on its size of 1, and "[::1]x"
    // on its first character.
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6 ||
        !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(errors::Errorf("address {}: bad port", text));
    }
    addr.port = std::string(rest.substr(1));
  }
  if (addr.host.empty()) addr.host = "localhost";
  return addr;
}

Result<std::shared_ptr<TLSConfig>> TLSConfig::New(bool skip_verify) {
  // The private constructor rules out make_shared. Holding the object from the start lets the
  // destructor free the context when a later step fails.
  std::shared_ptr<TLSConfig> config(new TLSConfig());
  config->ctx_ = SSL_CTX_new(TLS_client_method());
  if (config->ctx_ == nullptr) return Fail(errors::Errorf("tls: {}", OpenSSLError()));
  SSL_CTX_set_min_proto_version(config->ctx_, TLS1_2_VERSION);
  if (skip_verify) {
    SSL_CTX_set_verify(config->ctx_, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(config->ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(config->ctx_) != 1) {
      return Fail(errors::Errorf("tls: trusted authorities: {}", OpenSSLError()));
    }
  }
  return config;
}

TLSConfig::~TLSConfig() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<const Settings>> ResolveSettings(const Options& options) {
  auto settings = std::make_shared<Settings>();
  settings->username = options.username;
  settings->password = options.password;
  // Redis Cluster has only database 0, and several addresses are treated alike; with 0, Handshake
  // sends no SELECT.
  settings->db = options.cluster || options.addrs.size() > 1 ? 0 : options.db;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. Eight
  // threads give a default pool of 80.
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  settings->pool_size = options.pool_size > 0 ? options.pool_size : 10 * cpus;
  // Needs the resolved pool_size: asking for 50 idle connections in a pool of 20 gives 20.
  settings->min_idle_conns = std::clamp(options.min_idle_conns, 0, settings->pool_size);
  settings->dial_timeout = OrDefault(options.dial_timeout, kDefaultDialTimeout);
  settings->read_timeout = OrDefault(options.read_timeout, kDefaultReadTimeout);
  // Falls back to the resolved read time-out, so setting only a read time-out of 10 seconds gives
  // writes 10 seconds as well.
  settings->write_timeout = OrDefault(options.write_timeout, settings->read_timeout);
  if (options.tls) {
    auto tls = TLSConfig::New(options.tls_skip_verify);
    if (!tls) return Fail(tls.error());
    settings->tls = *std::move(tls);
  }
  return std::shared_ptr<const Settings>(std::move(settings));
}

// ---- One connection. ----

struct Conn::Reader {
  // Lives as long as the connection, because one read may bring the end of one reply and the start
  // of the next.
  ReplyReader replies;
};

// Takes ownership of fd, which the destructor closes. The settings are kept by reference and must
// outlive the connection's use; a Pool holds them through its shared pointer.
Conn::Conn(int fd, std::string addr, const Settings& settings)
    : fd_(fd), addr_(std::move(addr)), settings_(settings), reader_(std::make_unique<Reader>()) {}

Conn::~Conn() {
  // OpenSSL forbids SSL_shutdown after a fatal error, so a broken connection skips it. The
  // descriptor is closed last because the shutdown still writes to it.
  if (ssl_ != nullptr) {
    if (!broken_) SSL_shutdown(ssl_);  // best effort: the socket is non-blocking
    SSL_free(ssl_);
  }
  ::close(fd_);
}

Error Conn::Break(std::string_view op, std::string_view reason) {
  broken_ = true;
  return errors::Errorf("{} {}: {}", op, addr_, reason);
}

// A context that ends cannot wake poll, so the wait is cut into slices of at most 50 ms with a
// check before each: 120 ms left becomes about 50, 50 and 20. Giving up breaks the connection, as
// the operation may be half done.
Error Conn::Wait(const Context& ctx, short events, SteadyClock::time_point deadline, std::string_view op) {
  for (;;) {
    if (Error err = ctx.Err()) {
      broken_ = true;
      return err;
    }
    const auto now = SteadyClock::now();
    auto until = deadline;
    if (auto ctx_deadline = ctx.Deadline()) until = std::min(until, *ctx_deadline);
    if (now >= until) {
      if (ctx.Err()) continue;  // report the context's own end
      return Break(op, "i/o timeout");
    }
    const auto slice = std::min<SteadyClock::duration>(until - now, kContextPoll);
    pollfd p{.fd = fd_, .events = events, .revents = 0};
    // Rounded up because a remainder of 0.4 ms would otherwise become a time-out of 0 and spin
    // until the deadline.
    const int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    const int n = ::poll(&p, 1, timeout_ms);
    // Errors and hang-ups also count as ready; the caller's next socket call reports them.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Break(op, std::strerror(errno));
  }
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, const Address& addr, const Settings& settings) {
  // One deadline covers the connection attempts to all addresses, the TLS handshake and the login.
  const auto deadline = After(settings.dial_timeout);
  const std::string text = addr.Text();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(addr.host.c_str(), addr.port.c_str(), &hints, &found); rc != 0) {
    return vexmor::Fail(errors::Errorf("dial {}: {}", text, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last = errors::Errorf("dial {}: no address", text);
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errors::Errorf("dial {}: {}", text, std::strerror(errno));
      continue;
    }
    // From here conn owns fd, so each continue below closes the socket before the next address is
    // tried.
    std::unique_ptr<Conn> conn(new Conn(fd, text, settings));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = conn->Break("dial", std::strerror(errno));
        continue;
      }
      if (Error err = conn->Wait(ctx, POLLOUT, deadline, "dial")) {
        last = err;
        continue;
      }
      // Writability only says that the connection attempt has ended; SO_ERROR says whether it
      // succeeded.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
      if (so_error != 0) {
        last = conn->Break("dial", std::strerror(so_error));
        continue;
      }
    }
    // Only a failure to connect moves on to the next address. A TLS or login failure ends the
    // dial.
    if (Error err = conn->Handshake(ctx, addr, deadline)) return vexmor::Fail(err);
    return conn;
  }
  return vexmor::Fail(last);
}

Error Conn::Handshake(const Context& ctx, const Address& addr, SteadyClock::time_point deadline) {
  if (settings_.tls) {
    ssl_ = SSL_new(settings_.tls->ctx());
    if (ssl_ == nullptr) return Break("tls", OpenSSLError());
    SSL_set_fd(ssl_, fd_);
    // An IP address is matched against the certificate's IP entries and sent without a server
    // name, since SNI carries only DNS names.
    if (IsIPAddress(addr.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), addr.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, addr.host.c_str());
      SSL_set1_host(ssl_, addr.host.c_str());
    }
    for (;;) {
      // SSL_get_error also looks at this thread's error queue, so a stale entry could make a mere
      // need to wait look like a failure.
      ERR_clear_error();
      const int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      const int code = SSL_get_error(ssl_, rc);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        if (Error err = Wait(ctx, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "tls handshake")) {
          return err;
        }
        continue;
      }
      // A rejected certificate has its own result code, which names the cause better than the
      // general handshake error.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) return Break("tls handshake", X509_verify_cert_error_string(verify));
      return Break("tls handshake", OpenSSLError());
    }
  }
  // Authentication and database selection share the dial's deadline.
  std::vector<std::string_view> auth = {"AUTH"};
  // With a username the command is AUTH username password, otherwise AUTH password. It is sent
  // only when a password is set.
  if (!settings_.username.empty()) auth.push_back(settings_.username);
  auth.push_back(settings_.password);
  const std::string db = std::to_string(settings_.db);
  const std::vector<std::string_view> select = {"SELECT", db};
  std::string request;
  size_t replies = 0;
  // AUTH must precede SELECT, which a server that requires a password would refuse. Both travel in
  // one request, saving a round trip.
  if (!settings_.password.empty()) {
    AppendCommand(request, auth);
    ++replies;
  }
  if (settings_.db != 0) {
    AppendCommand(request, select);
    ++replies;
  }
  if (replies == 0) return {};
  auto answers = Exchange(ctx, request, replies, deadline, deadline);
  if (!answers) return answers.error();
  for (const Reply& r : *answers) {
    if (r.type == ReplyType::kError) {
      // Exchange treats an error reply as a normal answer, so the connection has to be marked
      // broken here.
      broken_ = true;
      // Only the first reply can belong to AUTH, and only if a password was sent. With just a
      // database set, the first reply is SELECT's.
      const std::string_view what = &r == &answers->front() && !settings_.password.empty() ? "auth" : "select";
      return errors::Errorf("{} {}: {}", what, addr_, r.str);
    }
  }
  return {};
}

Error Conn::WriteAll(const Context& ctx, std::string_view data, SteadyClock::time_point deadline) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // SSL_write takes an int length, hence the cap of 2^30 bytes. After a wait OpenSSL expects
      // the same buffer and length again, which holds because data advances only on success.
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int code = SSL_get_error(ssl_, n);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) return Break("write", OpenSSLError());
      if (Error err = Wait(ctx, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write")) return err;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
    // would end the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Break("write", std::strerror(errno));
    if (Error err = Wait(ctx, POLLOUT, deadline, "write")) return err;
  }
  return {};
}

Result<Reply> Conn::ReadReply(const Context& ctx, SteadyClock::time_point deadline) {
  char buf[16 * 1024];
  for (;;) {
    // The parser is asked before the socket: an earlier read may have brought several replies, and
    // waiting for more bytes could then time out.
    auto next = reader_->replies.Next();
    if (!next) return vexmor::Fail(Break("read", next.error().Message()));
    if (*next) return **std::move(next);
    ssize_t n;
    short want = POLLIN;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int rc = SSL_read(ssl_, buf, sizeof buf);
      n = rc;
      if (rc <= 0) {
        const int code = SSL_get_error(ssl_, rc);
        if (code == SSL_ERROR_ZERO_RETURN) return vexmor::Fail(Break("read", "EOF"));
        if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return vexmor::Fail(Break("read", "EOF"));
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
          return vexmor::Fail(Break("read", OpenSSLError()));
        // TLS may have to write before it can read on, so the wait follows what OpenSSL asks for.
        // An n of -1 leads to the same wait as EAGAIN.
        want = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        n = -1;
      }
    } else {
      n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return vexmor::Fail(Break("read", "EOF"));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return vexmor::Fail(Break("read", std::strerror(errno)));
      }
    }
    if (n > 0) {
      if (Error err = reader_->replies.Feed(std::string_view(buf, static_cast<size_t>(n)))) {
        return vexmor::Fail(Break("read", err.Message()));
      }
      continue;
    }
    if (Error err = Wait(ctx, want, deadline, "read")) return vexmor::Fail(err);
  }
}

Result<std::vector<Reply>> Conn::RoundTrip(const Context& ctx, std::string_view request, size_t replies) {
  // The reply's time starts once the request is written, as a reply's time-out does.
  return Exchange(ctx, request, replies, After(settings_.write_timeout), std::nullopt);
}

Result<std::vector<Reply>> Conn::Exchange(const Context& ctx, std::string_view request, size_t replies,
                                          SteadyClock::time_point write_deadline,
                                          std::optional<SteadyClock::time_point> read_deadline) {
  if (broken_) return vexmor::Fail(errors::Errorf("use of broken connection {}", addr_));
  if (Error err = WriteAll(ctx, request, write_deadline)) return vexmor::Fail(err);
  std::vector<Reply> out;
  out.reserve(replies);
  for (size_t i = 0; i < replies; ++i) {
    // Without a fixed deadline this is computed anew in each pass, so three replies may take up to
    // three read time-outs in total.
    auto reply = ReadReply(ctx, read_deadline.value_or(After(settings_.read_timeout)));
    if (!reply) {
      broken_ = true;
      return vexmor::Fail(reply.error());
    }
    out.push_back(*std::move(reply));
  }
  return out;
}

bool Conn::LooksAlive() {
  if (broken_) return false;
  char c;
  // Peeking leaves the byte in the socket, so a TLS record is still whole for the next SSL_read.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;                                   // closed by the server
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;  // nothing to read: alive
  // Unasked-for bytes on a plain connection mean it is out of step; over TLS they are usually
  // protocol records (session tickets) that the next read consumes.
  return ssl_ != nullptr;
}

// ---- The pool of one server. ----

Pool::Pool(Address addr, std::shared_ptr<const Settings> settings)
    : addr_(std::move(addr)), settings_(std::move(settings)) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  // Declared outside the locked block so that the connections are closed after mu_ is released.
  // Those in use are closed by Release, which sees closed_.
  std::deque<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
  }
  cv_.notify_all();
}

// Returns a connection that holds one slot of open_; Release must give it back. Idle connections
// are tried first, then a dial if a slot is free, else it waits.
Result<std::unique_ptr<Conn>> Pool::Acquire(const Context& ctx) {
  // Waiting for a free connection is bounded like a reply, plus a second.
  const auto deadline = After(settings_->read_timeout + std::chrono::seconds(1));
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(ErrClosed);
    while (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.front());
      idle_.pop_front();
      if (conn->LooksAlive()) return conn;
      // A dead connection gives up its slot before the lock is dropped to close it. Close may run
      // in that gap, so closed_ is checked again.
      --open_;
      lock.unlock();
      conn.reset();
      lock.lock();
      if (closed_) return Fail(ErrClosed);
    }
    if (open_ < settings_->pool_size) break;
    if (Error err = ctx.Err()) return Fail(err);
    if (SteadyClock::now() >= deadline) return Fail(ErrPoolTimeout);
    // Waits in short slices so that the end of the context is noticed without a notification.
    cv_.wait_for(lock, kContextPoll);
  }
  // The slot is taken before unlocking; otherwise several tasks could dial at once and exceed
  // pool_size. A failed dial returns it and wakes a waiter.
  ++open_;
  lock.unlock();
  auto conn = Conn::Dial(ctx, addr_, *settings_);
  if (!conn) {
    lock.lock();
    --open_;
    lock.unlock();
    cv_.notify_one();
  }
  return conn;
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    if (!conn->Broken() && !closed_) {
      // Acquire also takes from the front, so the most recently used connection is reused first.
      idle_.push_front(std::move(conn));
    } else {
      --open_;
    }
  }
  cv_.notify_one();
  // A broken or surplus connection closes here, outside the lock.
}

Result<std::vector<Reply>> Pool::RoundTrip(const Context& ctx, std::string_view request, size_t replies, bool* sent) {
  if (sent != nullptr) *sent = false;
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  // Set before any writing, so true means only that the request may have left, even when the write
  // fails.
  if (sent != nullptr) *sent = true;
  auto answers = (*conn)->RoundTrip(ctx, request, replies);
  Release(*std::move(conn));
  return answers;
}

Error Pool::FillIdle(const Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Checked again on each pass, since other tasks take and return connections meanwhile. A
      // full pool ends the filling even with fewer idle connections than wanted.
      if (closed_ || static_cast<int>(idle_.size()) >= settings_->min_idle_conns || open_ >= settings_->pool_size) {
        return {};
      }
      ++open_;
    }
    auto conn = Conn::Dial(ctx, addr_, *settings_);
    if (!conn) {
      std::lock_guard lock(mu_);
      --open_;
      return conn.error();
    }
    Release(*std::move(conn));
  }
}

}  // namespace vexmor::redisclient
