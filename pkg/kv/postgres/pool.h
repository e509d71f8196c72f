#pragma once
// A pool of client connections for the driver, with the context-aware query call that every
// statement goes through. Waiting for a connection, connecting and waiting for an answer all end
// when the caller's context ends; an interrupted query is cancelled on the server and its
// connection is not reused.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/errors.h"

struct pg_conn;
struct pg_result;

namespace vexmor::kv::postgres {

struct PoolConfig {
  std::string conninfo{};
  // When not empty: server options that replace those of conninfo.
  std::string options{};
  // Upper bound of open connections.
  int max_conns = 4;
  // Idle connections are closed after max_idle_time, but never below this many.
  int min_conns = 0;
  std::chrono::nanoseconds max_lifetime{std::chrono::hours(1)};
  std::chrono::nanoseconds max_idle_time{std::chrono::minutes(30)};
  // Bound of one Exec (waiting for a connection included) when the caller's context sets no
  // deadline: a server that accepts and never answers costs this much, not a thread for good.
  std::chrono::nanoseconds request_timeout{std::chrono::seconds(30)};
};

// The client library's defaults for the settings left at zero: at least four connections, one per
// processor on larger machines.
int DefaultMaxConns();

struct PoolStats {
  int64_t acquire_count = 0;
  double acquire_duration_seconds = 0;
  int64_t canceled_acquire_count = 0;
  int64_t empty_acquire_count = 0;  // acquisitions that had to wait or connect
  int acquired_conns = 0;
  int constructing_conns = 0;
  int idle_conns = 0;
  int max_conns = 0;
  int64_t new_conns_count = 0;
  int64_t max_lifetime_destroy_count = 0;
  int64_t max_idle_destroy_count = 0;
};

// A statement parameter: bytes sent in binary (BYTEA), or text for the server to read as the type
// the statement needs (limits, the lock key).
struct Param {
  std::string_view value;
  bool binary = true;
};

struct ResultDeleter {
  void operator()(pg_result* r) const;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

class Pool;

// A borrowed connection, given back to its pool when destroyed.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn();

  // Runs one statement with its parameters (rows come back in binary form). A server error, a
  // lost connection or the context's end fails; the context's error is then among the causes.
  Result<ResultPtr> Exec(const Context& ctx, std::string_view sql, std::initializer_list<Param> params);
  Error Ping(const Context& ctx);
  void Release();

 private:
  friend class Pool;
  struct Slot;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot);
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Slot> slot_;
  bool broken_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Parses nothing and connects nothing: the first Acquire connects.
  static std::shared_ptr<Pool> New(PoolConfig config);
  ~Pool();

  Result<Conn> Acquire(const Context& ctx);
  // Borrows a connection for one statement.
  Result<ResultPtr> Exec(const Context& ctx, std::string_view sql, std::initializer_list<Param> params);
  // Opens connections until min_conns are open; failures are left to the next Acquire.
  void Fill(const Context& ctx);
  // Closes the idle connections and, as they come back, the borrowed ones; Acquire fails afterwards.
  void Close();
  PoolStats Stat() const;

 private:
  friend class Conn;
  explicit Pool(PoolConfig config);
  void Return(std::unique_ptr<Conn::Slot> slot, bool broken);
  Result<std::unique_ptr<Conn::Slot>> Connect(const Context& ctx);

  const PoolConfig config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn::Slot>> idle_;
  int total_ = 0;  // idle, borrowed and being connected
  int constructing_ = 0;
  bool closed_ = false;
  PoolStats stats_{};
};

// The server's text for a failed result or connection, without the trailing line break.
std::string ErrorText(const pg_conn* conn);

}  // namespace vexmor::kv::postgres
