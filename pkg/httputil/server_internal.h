#pragma once
// The server's insides, shared by the listener (server.cc) and the connections (connection.cc).
// Internal to the server: it brings in Asio and Beast.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "pkg/httputil/hangup_watcher.h"
#include "pkg/httputil/request_parser.h"
#include "pkg/httputil/server.h"

namespace vexmor::httputil::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

class Connection;

// "host:port" as Go writes an address: IPv4-mapped IPv6 as IPv4, IPv6 in brackets.
std::string HostPort(const tcp::endpoint& at);

// What every connection shares: the options, the handler's context, the open connections.
class Hub {
 public:
  explicit Hub(ServerOptions options);
  ~Hub();

  const ServerOptions& Options() const { return options_; }
  asio::io_context& IO() { return io_; }
  HangupWatcher& Hangups() { return hangups_; }
  const Context& BaseContext() const { return base_ctx_; }
  // Readable once the server is torn down: blocking body reads wait on it beside their socket.
  int TeardownFD() const { return teardown_fd_; }

  // Takes a freshly accepted socket: registers it and starts serving it, or, at the connection
  // cap with nobody waiting to be closed, refuses it.
  void Adopt(tcp::socket socket);
  // Closes the connection that has waited longest for a request; false when none waits.
  bool CloseOneIdle();
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  // Starts refusing keep-alive and closes connections waiting for a request.
  void BeginShutdown();
  // Waits until every connection has been closed or ctx ends.
  Error Drain(const Context& ctx);
  // Closes everything, cancels handlers' contexts and wakes blocked body reads.
  void Teardown();
  size_t Open() const;

  // Called by a connection once its socket is closed: it no longer counts against the cap, even
  // while completions still hold it.
  void Release();
  // A thread for an ordinary handler: true when taken; false when conn waits in line, to be begun
  // (BeginQueued) once another handler gives its slot up.
  bool TakeSlot(const std::shared_ptr<Connection>& conn);
  // Gives a slot up: to the connection that has waited longest, else back to the pool.
  void ReleaseSlot();
  // Whether a request for target is answered at once (ServerOptions::priority_paths).
  bool Priority(std::string_view target) const;

  // Called by a connection once it has ended.
  void Forget(std::list<std::weak_ptr<Connection>>::iterator at);

 private:
  // The connections not ended yet, oldest first; the references are dropped by the caller, after
  // mu_ is released.
  std::vector<std::shared_ptr<Connection>> Live() const;

  const ServerOptions options_;
  const size_t max_connections_;
  // Destroyed after io_: connections still queued in it unregister themselves on destruction.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<std::weak_ptr<Connection>> connections_;  // guarded by mu_; oldest first
  size_t open_ = 0;                                   // guarded by mu_; connections not closed
  const size_t slots_;                                // handlers that may run at once
  size_t busy_slots_ = 0;                             // guarded by mu_
  std::deque<std::shared_ptr<Connection>> waiting_;   // guarded by mu_; waiting for a slot, oldest first
  std::atomic<bool> shutting_down_{false};
  int teardown_fd_ = -1;
  Context base_ctx_;
  CancelFunc cancel_base_;
  HangupWatcher hangups_;
  asio::io_context io_;
};

// One client connection. Everything it does runs on its strand: the asynchronous waits, and the
// handler with its blocking body reads, so no two steps of one connection ever overlap.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kWaiting, kHeader, kHandling, kWriting, kLingering, kClosed };

  Connection(Hub& hub, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start(std::list<std::weak_ptr<Connection>>::iterator registered);
  // From any thread: closes the connection if it is waiting for a request or lingering.
  void CloseIfIdle();
  // From any thread: closes it whatever it is doing (teardown).
  void CloseNow();
  bool Idle() const {
    const Phase p = phase_.load(std::memory_order_acquire);
    return p == Phase::kWaiting || p == Phase::kLingering;
  }

  // From any thread: runs the handler of a request that waited for a slot, which it now holds.
  void BeginQueued();

  // The body reads of the request being handled (connection_body.cc).
  Result<size_t> ReadBody(char* buf, size_t size);

 private:
  void WaitForRequest(std::optional<SteadyTime> header_deadline);
  void ReadHeader(std::optional<SteadyTime> deadline);
  void OnHeader(beast::error_code ec);
  // Runs the handler; slotted: holds a handler slot, given up once done.
  void Begin(bool slotted);
  void Handle();
  void Send(std::string bytes, bool keep_alive);
  void Sent(bool keep_alive);
  void Refuse(int status);
  void Linger();
  void DropInput();
  void Close();
  void SetDeadline(std::optional<SteadyTime> deadline);
  std::optional<SteadyTime> After(std::chrono::nanoseconds timeout) const;
  // Parses what is buffered into the request's body; an error of the framing or the limit.
  beast::error_code ParseBuffered();
  // Waits until the socket is readable or the deadline passes; false on time-out or teardown.
  bool AwaitReadable();
  bool SendContinue();
  bool BodyDone() const { return parser_->is_done(); }

  Hub& hub_;
  beast::tcp_stream stream_;
  const int fd_;
  std::string remote_addr_;
  std::list<std::weak_ptr<Connection>>::iterator registered_{};
  std::atomic<Phase> phase_{Phase::kWaiting};
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<SteadyTime> body_deadline_;
  // Set by a body read the server answers for (400, 413) instead of the handler.
  int body_refusal_ = 0;
  bool body_failed_ = false;  // a body read failed: the connection cannot carry another request
  bool continue_sent_ = false;
  bool released_ = false;  // the hub no longer counts it (its socket is closed)
  std::string out_;        // the answer being written
};

}  // namespace vexmor::httputil::internal
