#pragma once
// The server's insides, shared by the listener (server.cc) and the connections (connection.cc).
// Internal to the server: it brings in Asio and Beast.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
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
#include <boost/beast/core/flat_buffer.hpp>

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

// A client's address without its port, as the per-address bound counts it: IPv4 as IPv4-mapped
// IPv6, so that both forms of one address count together. Fixed size: taking on a newcomer formats
// no text and allocates nothing for its address.
struct PeerKey {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const PeerKey&) const = default;
};
struct PeerKeyHash {
  size_t operator()(const PeerKey& key) const;
};
// The address of an accepted socket as accept4 gave it.
struct PeerAddress {
  PeerKey key{};
  uint16_t port = 0;
  bool v6 = false;  // the socket's family (an IPv4 client of a dual-stack listener has an IPv6 one)
  static PeerAddress From(const sockaddr_storage& at);
  // "host:port" as HostPort writes it.
  std::string HostPort() const;
};

// What every connection shares: the options, the handler's context, the open connections.
class Hub {
 public:
  explicit Hub(ServerOptions options);
  ~Hub();

  const ServerOptions& Options() const { return options_; }
  // The event loops: each is run by one thread of its own, which owns the connections taken on
  // there: it reads their requests, runs the handlers of the priority paths and writes every
  // answer, without waking any other thread.
  size_t Loops() const { return loops_.size(); }
  asio::io_context& Loop(size_t i) { return loops_[i]->io; }
  // Starts each loop's sweep of overdue connections; before the loops run.
  void StartSweeps();
  // On loop i's thread: conn, started there, is on that loop's sweep until it closes.
  void Watch(size_t i, const std::shared_ptr<Connection>& conn);
  HangupWatcher& Hangups() { return hangups_; }
  const Context& BaseContext() const { return base_ctx_; }
  // Readable once the server is torn down: blocking body reads wait on it beside their socket.
  int TeardownFD() const { return teardown_fd_; }

  // Takes a freshly accepted socket (non-blocking) on the acceptor's thread: registers it and
  // starts serving it on the next loop, or, at the connection cap (or at its address's bound)
  // with nobody waiting to be closed, refuses it. O(1): a look-up of its address, and at a bound
  // the eviction of the longest waiting one, which is told on its own loop.
  void Adopt(int fd, const PeerAddress& peer);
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
  // One of the HandlerSlots an ordinary handler takes while it runs; false when all are taken.
  bool TakeSlot();
  // Gives a slot back; a request in line for one is then taken up by a worker.
  void ReleaseSlot();
  // Puts a request in line for a slot, once none was free: a worker runs its handler when one is.
  void Submit(std::shared_ptr<Connection> conn);
  // One thread: drives loop i until the loop stops or another thread takes it over.
  void Drive(size_t i);
  // Whether the calling thread drives loop i now.
  bool DrivenHere(size_t i) const;
  // On the thread that drives loop i, about to run what may block (an ordinary handler) for conn:
  // should it run long, the loop goes to a worker (see RunMonitor). Returns the run's number.
  uint64_t BeginInline(size_t i, const std::shared_ptr<Connection>& conn);
  // Once it has returned: false when the loop went to another thread meanwhile (the calling thread
  // no longer drives it, and leaves it once the step in progress ends).
  bool EndInline(size_t i, uint64_t run);
  // Hands loop i to a worker at once, if its driver is still in the given handler run.
  void HandOver(size_t i, uint64_t run);
  // A worker thread: takes over loops whose driver is held by a handler, and runs the handlers of
  // requests in line, until StopHandlers.
  void RunWorker();
  // Hands a loop whose driver has been in one handler for a full tick to a worker.
  void RunMonitor();
  // Ends the workers and the monitor once their handlers return; requests still in line are dropped.
  void StopHandlers();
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
  // Destroyed after the loops: connections still queued in them unregister themselves on
  // destruction.
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<std::weak_ptr<Connection>> connections_;      // guarded by mu_; oldest first
  size_t open_ = 0;                                       // guarded by mu_; connections not closed
  Line waiting_requests_;                                 // guarded by mu_; no complete request, longest first
  std::unordered_map<PeerKey, Peer, PeerKeyHash> peers_;  // guarded by mu_
  size_t next_loop_ = 0;                                  // the acceptor's only
  // Ordinary handlers running, on loops or workers; at most slots_.
  const size_t slots_;
  std::atomic<size_t> busy_{0};
  // Requests waiting for a slot, oldest first, and loops to take over. A lock of its own: taking
  // on connections and their requests never waits behind it.
  std::mutex handlers_mu_;
  std::condition_variable handlers_changed_;
  std::deque<std::shared_ptr<Connection>> handler_line_;  // guarded by handlers_mu_
  std::atomic<size_t> in_line_{0};                        // handler_line_'s size, read without the lock
  std::deque<size_t> takeovers_;                          // guarded by handlers_mu_
  bool handlers_stopped_ = false;                         // guarded by handlers_mu_
  // The monitor sleeps until woken while no loop runs a handler (see RunMonitor).
  std::mutex monitor_mu_;
  std::condition_variable monitor_changed_;
  std::atomic<bool> monitor_asleep_{false};
  bool monitor_stopped_ = false;  // guarded by monitor_mu_
  // Wakes the monitor from its sleep.
  void WakeMonitor();
  std::atomic<bool> shutting_down_{false};
  std::atomic<uint64_t> tickets_{0};
  int teardown_fd_ = -1;
  Context base_ctx_;
  CancelFunc cancel_base_;
  HangupWatcher hangups_;
  // One loop: its io_context, run by one thread, and the connections its sweep looks at, which
  // only that thread touches.
  struct LoopState {
    // Run by one thread at a time, but not always the same one: a worker takes it over while its
    // driver is held by a handler, so the context must allow more than one thread.
    asio::io_context io{};
    std::vector<std::weak_ptr<Connection>> watched{};
    std::optional<asio::steady_timer> sweep{};  // destroyed before io
    // Odd while the driver runs a handler (its number, which grows by two a run); kTakenOver added
    // once the monitor hands the loop to a worker. Then the driver's EndInline fails.
    std::atomic<uint64_t> inline_run{0};
    uint64_t seen = 0;  // the monitor's: inline_run at its last tick
    // The connection whose handler the driver runs: the worker that takes the loop over watches
    // it for a hang-up. Written by the driver before inline_run turns odd.
    std::weak_ptr<Connection> inline_conn{};
  };
  static constexpr uint64_t kTakenOver = uint64_t{1} << 62;
  // Starts a worker on loop i, whose driver the monitor found held by a handler.
  void TakeOver(size_t i);
  // Closes loop's overdue connections and forgets closed ones; again after a tick.
  void Sweep(LoopState& loop);

  // How often a loop looks for overdue connections: a fraction of the shortest clock, so that
  // each is kept within about a quarter of its length.
  const std::chrono::milliseconds tick_;
  std::vector<std::unique_ptr<LoopState>> loops_;
};

// One client connection. It belongs to one loop, whose thread runs its asynchronous steps. While an
// ordinary handler has it (phase kHandling) the loop leaves it alone (a close asked meanwhile waits
// for the handler's answer); a handler that ran on a worker, or on a thread the loop was taken
// from, hands the answer back to the loop, so no two steps of one connection ever overlap.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Phase { kWaiting, kHeader, kHandling, kWriting, kLingering, kClosed };

  Connection(Hub& hub, size_t loop, int fd, const PeerAddress& peer);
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

  // On a worker: runs the handler of the request put in line for a slot, and gives the slot back.
  void Begin();
  // On the thread that takes loop over from a driver held by this connection's handler: watches the
  // connection for a hang-up from now on (see WatchHangup).
  void WatchHangupFromLoop();

  // The body reads of the request being handled (connection_body.cc).
  Result<size_t> ReadBody(char* buf, size_t size);

 private:
  friend class Hub;

  void WaitForRequest(std::optional<SteadyTime> header_deadline);
  // On the loop's sweep: closes the connection when what it waits for is overdue. True when it is
  // closed (the sweep forgets it).
  bool Overdue(SteadyTime now);
  void ReadHeader(std::optional<SteadyTime> deadline);
  void OnHeader(beast::error_code ec);
  // An ordinary handler is due: run at once on the loop's thread when a slot is free (the loop
  // goes to a worker should it take long), else in line for a slot.
  void Dispatch();
  // Runs what may block; on the loop's own thread, with the loop handed to a worker if it runs long.
  template <class F>
  void MayBlock(F&& blocking);
  // Runs the handler on the thread at hand: the loop's or a worker's.
  void Serve();
  // Runs step on the loop: at once when there already, else handed back to it (from a handler
  // thread). A close asked while the handler ran is done instead.
  void OnLoop(std::function<void()> step);
  // Builds the request and runs the handler on it, or, when the body is to be read first, starts
  // reading it and returns (the thread is let go).
  void Handle();
  void Run(Request request);
  // Reads the body of staged_ into staged_body_ without a thread, then runs the handler.
  void ReadBodyFirst();
  void BodyReadFirst();
  // On the loop, before an ordinary handler whose request is read whole runs: makes the handler's
  // context and, when arm, has the loop cancel it if the client hangs up before the answer (see the
  // definition). A handler run on the loop's own thread is watched only once a worker takes the
  // loop over. EndHangupWatch, on the loop once the handler is done, stops that.
  void WatchHangup(bool arm);
  void EndHangupWatch();
  // The parent of the request contexts (connection_ctx_); in a step of the connection.
  const Context& ConnectionContext();
  // Has the loop wait for the socket to turn readable while the handler runs (WatchHangup).
  void ArmHangupWait();
  // Sends what fits at once, from the thread that ran the handler; the rest on the loop (Written).
  void Send(std::string bytes, bool keep_alive);
  void Written(size_t sent, bool keep_alive);
  void Sent(bool keep_alive);
  void Refuse(int status);
  void Linger();
  void DropInput();
  void Close();
  // The clock of what the connection waits for (a request, the rest of its header fields, the
  // client reading the answer, the linger): kept by its loop's sweep (Hub::Watch), not by a timer
  // per step. None: no limit.
  void SetDeadline(std::optional<SteadyTime> deadline);
  void AwaitFirstBytes(std::optional<SteadyTime> header_deadline);
  std::optional<SteadyTime> After(std::chrono::nanoseconds timeout) const;
  // Parses what is buffered into the request's body; an error of the framing or the limit.
  beast::error_code ParseBuffered();
  // Waits until the socket is readable or the deadline passes; false on time-out or teardown.
  bool AwaitReadable();
  bool SendContinue();
  bool BodyDone() const { return parser_->is_done(); }

  Hub& hub_;
  const size_t loop_index_;
  asio::io_context& loop_;
  tcp::socket socket_;
  const int fd_;
  const PeerAddress peer_;           // the per-address bound counts its key
  std::string remote_addr_{};        // "host:port", written when a request first needs it
  bool fd_unassigned_ = true;        // fd_ is not the stream's yet: closed by hand
  bool priority_ = false;            // the request being handled is for a priority path
  bool reading_body_first_ = false;  // on the loop, in the phase kHandling
  // Set on the loop when a close was asked while a handler had the connection.
  bool close_when_handed_back_ = false;
  // Its places in the hub's lines of waiting connections; guarded by the hub's mu_.
  bool listed_ = false;
  std::list<std::pair<uint64_t, std::weak_ptr<Connection>>>::iterator waiting_at_{};
  std::list<std::pair<uint64_t, std::weak_ptr<Connection>>>::iterator peer_waiting_at_{};
  std::list<std::weak_ptr<Connection>>::iterator registered_{};
  std::atomic<Phase> phase_{Phase::kWaiting};
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<SteadyTime> body_deadline_;
  SteadyTime deadline_ = SteadyTime::max();  // the loop's only
  // Set by a body read the server answers for (400, 413) instead of the handler.
  int body_refusal_ = 0;
  bool body_failed_ = false;  // a body read failed: the connection cannot carry another request
  bool continue_sent_ = false;
  bool released_ = false;  // the hub no longer counts it (its socket is closed)
  std::string out_;        // the answer being written
  // The parent of this connection's request contexts, made with its first request. A request's
  // context registers with its parent and leaves it when the request ends: under the server's own
  // context, every request of every thread took that one lock twice.
  std::optional<Context> connection_ctx_;
  // The handler's context when the loop watches for a hang-up (WatchHangup): made on the loop before
  // the handler runs, reset on the loop once the answer is back there.
  std::optional<Context> handler_ctx_;
  CancelFunc handler_cancel_;
  std::atomic<bool> handled_{false};  // set by the thread that ran the handler once it has returned
  bool hangup_wait_ = false;          // the loop's only: its wait for the socket to turn readable is pending
  uint64_t hangup_round_ = 0;         // the loop's only: which WatchHangup a wait belongs to
  uint64_t fallback_watch_ = 0;       // the loop's only: the watcher thread's id, when it took over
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
