#pragma once
// The HTTP/1.1 server: listens on one TCP address and calls one handler per request. An acceptor
// thread takes connections on and hands each to one of a few event loops, a thread each, which owns
// it from then on: waiting for requests, reading their header fields and writing the answers are
// asynchronous and cost no thread, so an idle or slow client holds only its socket. A loop's thread
// runs the handlers itself, with no other thread woken; since any but a priority path's may block,
// a loop held by one for long is handed to another thread (see ServerOptions::threads). The
// request body is not read before the handler
// runs, unless ServerOptions::read_body_first asks for it once the caller is known: otherwise it
// comes off the socket as the handler reads it, so a request that is refused before its body is
// looked at (authentication first) costs nothing for the body. The answer is collected in memory
// and sent once the handler returns.
//
// Every client is bounded: header fields in size and in time, the body in size and time, the
// answer in time, a quiet kept-alive connection in time, and the number of open connections, in
// all and from one address (at a cap, the connection that has waited longest without a complete
// request, partial header fields included, is closed to make room; with none such the newcomer is
// refused with 503). Nothing a client sends ends the process.
//
// Lifecycle: ListenAndServe (or Listen, then Serve) on one thread; Shutdown from another stops
// accepting, closes connections that wait for a request, lets requests in progress finish, and
// makes Serve return ErrServerClosed. The destructor closes whatever is left and joins every
// thread, so a Server outlives the handler calls it makes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/httputil/handler.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::httputil {

// What Serve returns once Shutdown was called.
inline const Error ErrServerClosed = errors::New("http: Server closed");

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, port 0 on a free port.
  std::string address{};
  Handler handler{};
  // Time allowed to receive a request's header fields: on a new connection from when it was
  // accepted, on a kept-alive one from the first byte of the next request. 0: no limit.
  std::chrono::nanoseconds read_header_timeout{std::chrono::seconds(60)};
  // Time allowed to receive the whole body, from the end of the header fields. 0: no limit.
  std::chrono::nanoseconds read_body_timeout{std::chrono::seconds(60)};
  // Time allowed to send one answer. 0: no limit.
  std::chrono::nanoseconds write_timeout{std::chrono::seconds(60)};
  // How long a kept-alive connection may stay quiet between requests. 0: no limit.
  std::chrono::nanoseconds idle_timeout{std::chrono::seconds(120)};
  // Largest request line and header fields together, and largest body; larger requests answer 431
  // and 413 (a declared Content-Length over the limit before anything of the body is read).
  size_t max_header_bytes = size_t{64} << 10;
  size_t max_body_bytes = size_t{8} << 20;
  // Open connections at most; 0: three quarters of the process's descriptor limit, at most 16384.
  size_t max_connections = 0;
  // Open connections from one address (IP, whatever the port) at most; 0: a quarter of the
  // connection cap. At this bound the address's own connection that has waited longest without a
  // complete request makes room; with none such the newcomer is refused with 503.
  size_t max_connections_per_address = 0;
  // Threads that serve connections and run handlers; 0: twice the processor count, 4 to 64.
  // A quarter of them drive the event loops, which read and write every connection and answer
  // the priority paths; the rest are workers. At most all but a quarter of ordinary handlers run
  // at once (HandlerSlots); a request beyond that waits for a handler to end. An ordinary handler
  // runs on the loop's thread that read its request, and should it take longer than a millisecond
  // or two, a worker takes over the loop (a monitor thread, besides these, looks), so no loop
  // waits long behind a handler that blocks on a slow dependency.
  size_t threads = 0;
  // Asked, before any of a request's body is read, whether the server reads the whole body first:
  // the most bytes to take (more: 413), or 0 to leave the body to the handler, which then reads it
  // off the socket as it goes, holding its thread. A body read first costs no thread while it
  // trickles in, as header fields do; the handler then gets it in memory, on a thread again. Runs
  // as a handler does, with the request's header fields (its body reads fail), answers nothing,
  // and must let through only callers it knows (a check of credentials and permissions), since the
  // body is held in memory until the handler runs. Unset: every body is left to the handler.
  std::function<size_t(const Request&)> read_body_first{};
  // Requests whose path begins with one of these are handled at once on the threads that
  // handlers leave free (health checks, metrics, profiles): they answer while every ordinary
  // handler waits. Such handlers must be quick.
  std::vector<std::string> priority_paths{};
};

// The threads of a server configured with `configured` (0: automatic).
size_t ServerThreads(size_t configured);
// Of `threads`, how many may run ordinary handlers at once: all but a quarter, at least one.
size_t HandlerSlots(size_t threads);

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails as "listen tcp ADDRESS: REASON".
  Error Listen();
  // The address listened on ("127.0.0.1:41234"); empty before Listen.
  std::string Address() const;
  // Accepts and serves until Shutdown; then returns ErrServerClosed. Listens first when Listen was
  // not called, and returns its error.
  Error Serve();
  Error ListenAndServe() { return Serve(); }
  // Stops accepting, closes waiting connections, and waits until every request in progress has
  // been answered or ctx ends (its error is returned then). Later calls wait the same way.
  Error Shutdown(const Context& ctx);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexmor::httputil
