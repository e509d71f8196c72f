#include "pkg/kv/postgres/pool.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <libpq-fe.h>

#include "pkg/kv/request_context.h"

namespace vexmor::kv::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the caller's context; the server and the pool cannot wake on it.
constexpr auto kContextCheckInterval = std::chrono::milliseconds(20);

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

std::string TrimmedText(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Error ContextError(const Context& ctx, std::string_view what) {
  Error cause = ctx.Err();
  return errors::WithCauses(fmt::format("{}: {}", what, cause.Message()), {cause});
}

// Waits until the connection's socket is ready for the events, or the context ends.
Error WaitSocket(const Context& ctx, PGconn* conn, short events) {
  pollfd pfd{.fd = PQsocket(conn), .events = events, .revents = 0};
  if (pfd.fd < 0) return errors::New("connection has no socket");
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    int n = ::poll(&pfd, 1, static_cast<int>(kContextCheckInterval.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return errors::Errorf("poll: {}", std::strerror(errno));
  }
}

}  // namespace

int DefaultMaxConns() { return std::max(4, static_cast<int>(std::thread::hardware_concurrency())); }

void ResultDeleter::operator()(pg_result* r) const { PQclear(r); }

std::string ErrorText(const pg_conn* conn) { return TrimmedText(PQerrorMessage(conn)); }

struct Conn::Slot {
  ConnPtr conn;
  Clock::time_point created;
  Clock::time_point idle_since;
};

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Slot> slot) : pool_(std::move(pool)), slot_(std::move(slot)) {}
Conn::Conn(Conn&& other) noexcept { *this = std::move(other); }
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    slot_ = std::move(other.slot_);
    broken_ = other.broken_;
  }
  return *this;
}
Conn::~Conn() { Release(); }

void Conn::Release() {
  if (pool_ && slot_) {
    const bool broken = broken_ || PQstatus(slot_->conn.get()) != CONNECTION_OK ||
                        PQtransactionStatus(slot_->conn.get()) != PQTRANS_IDLE;
    pool_->Return(std::move(slot_), broken);
  }
  pool_.reset();
  slot_.reset();
}

Result<ResultPtr> Conn::Exec(const Context& ctx, std::string_view sql, std::initializer_list<Param> params) {
  PGconn* c = slot_->conn.get();
  if (ctx.Done()) return Fail(ctx.Err());
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<std::string> texts;  // text parameters need a terminating NUL
  texts.reserve(params.size());
  for (const auto& p : params) {
    constexpr Oid kByteaOid = 17;
    types.push_back(p.binary ? kByteaOid : 0);
    if (p.binary) {
      // A non-null pointer even for an empty value: null would send SQL NULL.
      values.push_back(p.value.empty() ? "" : p.value.data());
    } else {
      values.push_back(texts.emplace_back(p.value).c_str());
    }
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  const std::string query(sql);
  if (!PQsendQueryParams(c, query.c_str(), static_cast<int>(params.size()), types.data(), values.data(), lengths.data(),
                         formats.data(), /*resultFormat=*/1)) {
    broken_ = true;
    return Fail(errors::New(ErrorText(c)));
  }
  // The whole statement must leave before the answer can come.
  for (int r; (r = PQflush(c)) != 0;) {
    if (r < 0) {
      broken_ = true;
      return Fail(errors::New(ErrorText(c)));
    }
    // The server may answer (a notice, an early error) before it has read everything; reading
    // its answer keeps both sides from waiting on each other.
    if (Error err = WaitSocket(ctx, c, POLLIN | POLLOUT)) {
      broken_ = true;  // a half-sent statement leaves the connection unusable
      return Fail(err);
    }
    if (!PQconsumeInput(c)) {
      broken_ = true;
      return Fail(errors::New(ErrorText(c)));
    }
  }
  while (PQisBusy(c)) {
    if (Error err = WaitSocket(ctx, c, POLLIN)) {
      // Stop the statement on the server; the connection is dropped rather than drained.
      if (PGcancel* cancel = PQgetCancel(c)) {
        char buf[256];
        PQcancel(cancel, buf, sizeof buf);
        PQfreeCancel(cancel);
      }
      broken_ = true;
      return Fail(err);
    }
    if (!PQconsumeInput(c)) {
      broken_ = true;
      return Fail(errors::New(ErrorText(c)));
    }
  }
  ResultPtr result;
  while (PGresult* r = PQgetResult(c)) result.reset(r);
  if (!result) {
    broken_ = true;
    return Fail(errors::New(ErrorText(c)));
  }
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return Fail(errors::New(TrimmedText(PQresultErrorMessage(result.get()))));
  }
  return result;
}

Error Conn::Ping(const Context& ctx) {
  auto r = Exec(ctx, "SELECT 1", {});
  return r ? Error{} : r.error();
}

Pool::Pool(PoolConfig config) : config_(std::move(config)) { stats_.max_conns = config_.max_conns; }

std::shared_ptr<Pool> Pool::New(PoolConfig config) {
  if (config.max_conns <= 0) config.max_conns = DefaultMaxConns();
  return std::shared_ptr<Pool>(new Pool(std::move(config)));
}

Pool::~Pool() = default;

Result<std::unique_ptr<Conn::Slot>> Pool::Connect(const Context& ctx) {
  ConnPtr conn;
  if (config_.options.empty()) {
    conn.reset(PQconnectStart(config_.conninfo.c_str()));
  } else {
    const char* keywords[] = {"dbname", "options", nullptr};
    const char* values[] = {config_.conninfo.c_str(), config_.options.c_str(), nullptr};
    conn.reset(PQconnectStartParams(keywords, values, /*expand_dbname=*/1));
  }
  if (!conn) return Fail(errors::New("out of memory"));
  if (PQstatus(conn.get()) == CONNECTION_BAD) return Fail(errors::New(ErrorText(conn.get())));
  for (auto state = PGRES_POLLING_WRITING;;) {
    if (state == PGRES_POLLING_OK) break;
    if (state == PGRES_POLLING_FAILED) return Fail(errors::New(ErrorText(conn.get())));
    if (Error err = WaitSocket(ctx, conn.get(), state == PGRES_POLLING_WRITING ? POLLOUT : POLLIN)) return Fail(err);
    state = PQconnectPoll(conn.get());
  }
  // The server's notices ("already exists, skipping") are no business of the caller's output.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  PQsetnonblocking(conn.get(), 1);
  const auto now = Clock::now();
  return std::make_unique<Conn::Slot>(Conn::Slot{std::move(conn), now, now});
}

Result<Conn> Pool::Acquire(const Context& ctx) {
  const auto start = Clock::now();
  std::unique_lock lock(mu_);
  auto finish = [&](bool canceled) {
    if (canceled) {
      ++stats_.canceled_acquire_count;
      return;
    }
    ++stats_.acquire_count;
    stats_.acquire_duration_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  };
  bool waited = false;
  for (;;) {
    if (closed_) return Fail(errors::New("closed pool"));
    if (ctx.Done()) {
      finish(true);
      return Fail(ContextError(ctx, "acquire connection"));
    }
    const auto now = Clock::now();
    while (!idle_.empty()) {
      std::unique_ptr<Conn::Slot> slot = std::move(idle_.back());
      idle_.pop_back();
      if (now - slot->created >= config_.max_lifetime) {
        --total_;
        ++stats_.max_lifetime_destroy_count;
        continue;
      }
      if (waited) ++stats_.empty_acquire_count;
      finish(false);
      return Conn(shared_from_this(), std::move(slot));
    }
    if (total_ < config_.max_conns) break;
    waited = true;
    cv_.wait_for(lock, kContextCheckInterval);
  }
  ++total_;
  ++constructing_;
  ++stats_.empty_acquire_count;
  lock.unlock();
  auto slot = Connect(ctx);
  lock.lock();
  --constructing_;
  if (!slot) {
    --total_;
    cv_.notify_one();
    if (ctx.Done()) finish(true);
    return Fail(slot.error());
  }
  ++stats_.new_conns_count;
  finish(false);
  return Conn(shared_from_this(), *std::move(slot));
}

Result<ResultPtr> Pool::Exec(const Context& caller_ctx, std::string_view sql, std::initializer_list<Param> params) {
  const RequestContext request(caller_ctx, config_.request_timeout);
  const Context& ctx = request.ctx();
  auto conn = Acquire(ctx);
  if (!conn) return Fail(conn.error());
  return conn->Exec(ctx, sql, params);
}

void Pool::Fill(const Context& ctx) {
  std::vector<Conn> opened;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || total_ >= std::min(config_.min_conns, config_.max_conns)) break;
    }
    auto conn = Acquire(ctx);
    if (!conn) break;
    opened.push_back(*std::move(conn));
  }
}

void Pool::Return(std::unique_ptr<Conn::Slot> slot, bool broken) {
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  if (closed_ || broken) {
    --total_;
  } else if (now - slot->created >= config_.max_lifetime) {
    --total_;
    ++stats_.max_lifetime_destroy_count;
  } else {
    slot->idle_since = now;
    idle_.push_back(std::move(slot));
    // Connections idle for too long go, oldest first, down to the minimum.
    while (!idle_.empty() && total_ > config_.min_conns && now - idle_.front()->idle_since >= config_.max_idle_time) {
      idle_.pop_front();
      --total_;
      ++stats_.max_idle_destroy_count;
    }
  }
  cv_.notify_one();
  // Closing a connection talks to the server: do it outside the lock.
  lock.unlock();
  slot.reset();
}

void Pool::Close() {
  std::deque<std::unique_ptr<Conn::Slot>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    total_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  cv_.notify_all();
}

PoolStats Pool::Stat() const {
  std::lock_guard lock(mu_);
  PoolStats s = stats_;
  s.idle_conns = static_cast<int>(idle_.size());
  s.constructing_conns = constructing_;
  s.acquired_conns = total_ - constructing_ - s.idle_conns;
  return s;
}

}  // namespace vexmor::kv::postgres
