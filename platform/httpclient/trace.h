#pragma once
// Tracing of outbound HTTP connections. A context may carry a ClientTrace whose hooks the client
// runs when a request opens a connection, when it obtains one and when it gives one back.
// SetClientTrace uses them to keep the gauge "out_in_use_conns" per calling service.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace vexmor::httpclient {

// Hooks that the client runs for a request made with a context carrying them. They run on the
// thread that drives the request and must not block.
class ClientTrace : public std::enable_shared_from_this<ClientTrace> {
 public:
  virtual ~ClientTrace() = default;
  // The request opened a new TCP connection (not called for a reused one); err says why it failed.
  virtual void ConnectDone(const Error& err) const { (void)err; }
  // The request obtained a connection, new or reused from the pool.
  virtual void GotConn() const {}
  // A connection went back to the idle pool; err says why it could not, if it could not.
  virtual void PutIdleConn(const Error& err) const { (void)err; }
};

// A context whose trace runs `trace`'s hooks and then those of a trace already in `parent`.
Context WithClientTrace(const Context& parent, std::shared_ptr<const ClientTrace> trace);
// The trace of the context, or null.
const ClientTrace* ContextClientTrace(const Context& ctx);

// Called by the client at the connection events of a request made with ctx.
void TraceConnectDone(const Context& ctx, const Error& err);
void TraceGotConn(const Context& ctx);
void TracePutIdleConn(const Context& ctx, const Error& err);

// "out_in_use_conns"{service}: outbound connections in use, kept by SetClientTrace. Registered by
// whoever serves the process's metrics.
const std::shared_ptr<metrics::GaugeVec>& OutInUseConns();

// A context under which every connection obtained counts +1 in "out_in_use_conns"{service} until
// it goes back to the idle pool. A connection closed instead of pooled is not subtracted.
Context SetClientTrace(const Context& ctx, std::string_view service);
// The trace SetClientTrace attaches, for a caller that attaches it to many contexts with
// WithClientTrace and need not build it for each.
std::shared_ptr<const ClientTrace> NewInUseConnsTrace(std::string_view service);

}  // namespace vexmor::httpclient
