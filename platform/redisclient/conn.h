#pragma once
// Internals of the client: one connection (TCP or TLS, non-blocking, every wait bounded by a
// deadline and the caller's context) and the pool of connections to one server.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/redisclient/client.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vexmor::redisclient {

struct Address {
  std::string host;
  std::string port;
  std::string Text() const;  // "host:port", IPv6 hosts in brackets
};
Result<Address> ParseAddress(std::string_view text);

// A TLS client context shared by every connection of a client.
class TLSConfig {
 public:
  static Result<std::shared_ptr<TLSConfig>> New(bool skip_verify);
  ~TLSConfig();
  SSL_CTX* ctx() const { return ctx_; }

 private:
  TLSConfig() = default;
  SSL_CTX* ctx_ = nullptr;
};

// The options with defaults applied, shared by the pools of a client.
struct Settings {
  std::string username;
  std::string password;
  int db = 0;
  int pool_size = 0;
  int min_idle_conns = 0;
  Duration dial_timeout{0};
  Duration read_timeout{0};
  Duration write_timeout{0};
  std::shared_ptr<TLSConfig> tls;  // null: plain TCP
};
Result<std::shared_ptr<const Settings>> ResolveSettings(const Options& options);

// RESP2 encoding of one command, appended to out.
void AppendCommand(std::string& out, std::span<const std::string_view> args);

// One connection, used by one task at a time. Any failure of I/O breaks it for good: a broken
// connection is never returned to its pool.
class Conn {
 public:
  // Connects, completes the TLS handshake and authenticates and selects the database when the
  // settings ask for it, all within the dial time-out.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const Address& addr, const Settings& settings);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes the encoded request and reads `replies` replies (error replies included).
  Result<std::vector<Reply>> RoundTrip(const Context& ctx, std::string_view request, size_t replies);
  bool Broken() const { return broken_; }
  // Whether an idle connection still looks usable: not closed by the server, nothing unexpected
  // waiting to be read.
  bool LooksAlive();

 private:
  Conn(int fd, std::string addr, const Settings& settings);
  // Writes the request by the write deadline, then reads each reply by the read deadline (none:
  // the read time-out from the start of each reply).
  Result<std::vector<Reply>> Exchange(const Context& ctx, std::string_view request, size_t replies,
                                      std::chrono::steady_clock::time_point write_deadline,
                                      std::optional<std::chrono::steady_clock::time_point> read_deadline);
  Error WriteAll(const Context& ctx, std::string_view data, std::chrono::steady_clock::time_point deadline);
  Result<Reply> ReadReply(const Context& ctx, std::chrono::steady_clock::time_point deadline);
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT), the deadline passes or ctx ends.
  Error Wait(const Context& ctx, short events, std::chrono::steady_clock::time_point deadline, std::string_view op);
  // Marks the connection broken and returns "<op> <addr>: <reason>".
  Error Break(std::string_view op, std::string_view reason);
  Error Handshake(const Context& ctx, const Address& addr, std::chrono::steady_clock::time_point deadline);

  int fd_;
  std::string addr_;
  const Settings& settings_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

// The connections to one server: at most pool_size open, idle ones reused (checked first).
class Pool {
 public:
  Pool(Address addr, std::shared_ptr<const Settings> settings);
  ~Pool();
  const Address& address() const { return addr_; }

  // Sends the request on a pooled connection. When it fails with *sent false, no byte of the
  // request left (no connection could be had), so it may be sent elsewhere.
  Result<std::vector<Reply>> RoundTrip(const Context& ctx, std::string_view request, size_t replies,
                                       bool* sent = nullptr);
  // Opens connections until min_idle_conns are idle.
  Error FillIdle(const Context& ctx);
  void Close();

 private:
  Result<std::unique_ptr<Conn>> Acquire(const Context& ctx);
  void Release(std::unique_ptr<Conn> conn);

  const Address addr_;
  const std::shared_ptr<const Settings> settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // connections handed out or idle, and dials in progress
  bool closed_ = false;
};

}  // namespace vexmor::redisclient
