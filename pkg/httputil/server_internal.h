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
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
  // cap (or at its address's bound) with nobody waiting to be closed, refuses it.
  // ticket: from Ticket() when it was accepted, which places it among those waiting.
  void Adopt(tcp::socket socket, uint64_t ticket);
  // The next number of the order in which connections began to wait.
  uint64_t Ticket() { return tickets_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Closes the connection that has waited longest without a complete request; false when none.
  bool CloseOneIdle();
  bool ShuttingDown() const { return shutting_down_.load(std::memory_order_acquire); }
  // Starts refusing keep-alive and closes connections waiting for a request.
  void BeginShutdown();
  // Waits until every connection has been closed or ctx ends.
  Error Drain(const Context& ctx);
  // Closes everything, cancels handlers' contexts and wakes blocked body reads.
  void Teardown();
  size_t Open() const;

  // Called by a connection once its socket is closed: it no longer counts against the caps, even
  // while completions still hold it.
  void Release(Connection& conn);
  // A connection waits for a complete request (a new one, one kept alive, or one that has sent part
  // of its header fields): it joins the back of the line of those to close when room is needed.
  // A lingering one goes to the front: it has nothing more to say.
  void Waiting(const std::shared_ptr<Connection>& conn, bool lingering = false);
  // A connection has a complete request: it leaves that line.
  void Working(Connection& conn);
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
  // Ordered by ticket: newcomers are taken on on many threads at once, not quite in turn.
  using Line = std::list<std::pair<uint64_t, std::weak_ptr<Connection>>>;
  // What the connections of one address hold.
  struct Peer {
    size_t open = 0;  // not closed yet
    Line waiting;     // without a complete request, longest waiting first
  };

  // The connections not ended yet, oldest first; the references are dropped by the caller, after
  // mu_ is released.
  std::vector<std::shared_ptr<Connection>> Live() const;
  // Takes the connection at the front of line out of both lines it is in; null when none is
  // alive. Called with mu_ held; the caller drops the reference after releasing it.
  std::shared_ptr<Connection> TakeLongestWaiting(Line& line);
  // Puts conn in both lines, in ticket order (0: first). Called with mu_ held.
  void List(const std::shared_ptr<Connection>& conn, Line& own, uint64_t ticket);
  // Takes conn out of the lines of waiting connections. Called with mu_ held.
  void Unlist(Connection& conn);

  const ServerOptions options_;
  const size_t max_connections_;
  const size_t max_per_address_;
  // Destroyed after io_: connections still queued in it unregister themselves on destruction.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<std::weak_ptr<Connection>> connections_;  // guarded by mu_; oldest first
  size_t open_ = 0;                                   // guarded by mu_; connections not closed
  Line waiting_requests_;                             // guarded by mu_; no complete request, longest first
  std::unordered_map<std::string, Peer> peers_;       // guarded by mu_; by address, without the port
  const size_t slots_;                                // handlers that may run at once
  size_t busy_slots_ = 0;                             // guarded by mu_
  std::deque<std::shared_ptr<Connection>> waiting_;   // guarded by mu_; waiting for a slot, oldest first
  std::atomic<bool> shutting_down_{false};
  std::atomic<uint64_t> tickets_{0};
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

  Connection(Hub& hub, tcp::socket socket, std::string remote_addr, std::string peer_ip);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start(std::list<std::weak_ptr<Connection>>::iterator registered);
  // From any thread: closes the connection if it is waiting for a request or lingering.
  void CloseIfIdle();
  // From any thread: closes the connection if it has no complete request (evicted to make room).
  void Evict();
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
  friend class Hub;

  void WaitForRequest(std::optional<SteadyTime> header_deadline);
  void ReadHeader(std::optional<SteadyTime> deadline);
  void OnHeader(beast::error_code ec);
  // Runs the handler; slotted: holds a handler slot, given up once done.
  void Begin(bool slotted);
  // Builds the request and runs the handler on it, or, when the body is to be read first, starts
  // reading it and returns (the thread is let go).
  void Handle();
  void Run(Request request);
  // Reads the body of staged_ into staged_body_ without a thread, then runs the handler.
  void ReadBodyFirst();
  void BodyReadFirst();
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
  const std::string remote_addr_;
  const std::string peer_ip_;  // the address without the port: what the per-address bound counts
  // Its places in the hub's lines of waiting connections; guarded by the hub's mu_.
  bool listed_ = false;
  std::list<std::pair<uint64_t, std::weak_ptr<Connection>>>::iterator waiting_at_{};
  std::list<std::pair<uint64_t, std::weak_ptr<Connection>>>::iterator peer_waiting_at_{};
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
  // A request whose body is read before its handler runs, the body so far, and its limit.
  std::optional<Request> staged_;
  std::string staged_body_;
  size_t staged_limit_ = 0;
  // The body clock of a body read first. Not the stream's own clock, which closes the socket when
  // it runs out: the client is to hear 408.
  std::optional<asio::steady_timer> body_timer_;
  bool body_timed_out_ = false;
};

}  // namespace vexmor::httputil::internal
