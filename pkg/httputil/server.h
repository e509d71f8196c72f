#pragma once
// The HTTP/1.1 server: listens on one TCP address and calls one handler per request, each
// connection on a thread of its own. Requests and answers are held whole in memory: the request
// body is read before the handler runs, the answer is sent when the handler returns.
//
// Lifecycle: ListenAndServe (or Listen, then Serve) on one thread; Shutdown from another stops
// accepting, closes connections that wait for a request, lets requests in progress finish, and
// makes Serve return ErrServerClosed. The destructor closes whatever is left and joins every
// thread, so a Server outlives the handler calls it makes.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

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
  // Time allowed to receive a request's header fields, from when the server starts waiting for
  // them; 0: no limit. No other time limit applies.
  std::chrono::nanoseconds read_header_timeout{0};
  // Largest request header and body accepted; larger requests answer 431 and 413.
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = size_t{64} << 20;
};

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
