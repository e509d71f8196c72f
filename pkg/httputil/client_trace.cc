/*
 * Carries connection hooks in a request's context and uses them to keep a per-service gauge of
 * connections in use. SetClientTrace stores a counting trace through WithClientTrace, which chains
 * it to one already present; the Trace functions later look the trace up and do nothing when there
 * is none.
 */
#include "pkg/httputil/client_trace.h"

#include <string>

namespace vexmor::httputil {

namespace {

const ContextKey<ClientTrace> kClientTraceKey;

class ComposedTrace final : public ClientTrace {
 public:
  ComposedTrace(std::shared_ptr<const ClientTrace> inner, std::shared_ptr<const ClientTrace> outer)
      : inner_(std::move(inner)), outer_(std::move(outer)) {}
  // The newer trace runs before the one it was laid over, here and in PutIdleConn.
  void GotConn() const override {
    inner_->GotConn();
    outer_->GotConn();
  }
  void PutIdleConn(const Error& err) const override {
    inner_->PutIdleConn(err);
    outer_->PutIdleConn(err);
  }

 private:
  std::shared_ptr<const ClientTrace> inner_;
  std::shared_ptr<const ClientTrace> outer_;
};

// The series is looked up only when a connection is used: most store calls make no HTTP request.
class InUseConnsTrace final : public ClientTrace {
 public:
  explicit InUseConnsTrace(std::string_view service) : service_(service) {}
  void GotConn() const override { OutInUseConns()->WithLabelValues({service_})->Inc(); }
  // Lowers the gauge whatever the error says; each GotConn needs exactly one matching call or the
  // gauge drifts.
  void PutIdleConn(const Error&) const override { OutInUseConns()->WithLabelValues({service_})->Dec(); }

 private:
  std::string service_;
};

}  // namespace

Context WithClientTrace(const Context& parent, std::shared_ptr<const ClientTrace> trace) {
  if (const ClientTrace* outer = ContextClientTrace(parent)) {
    // The lookup yields a bare pointer; shared_from_this makes the composed trace a co-owner, so
    // the outer one lives as long as it is needed.
    trace = std::make_shared<ComposedTrace>(std::move(trace), outer->shared_from_this());
  }
  // Stored as the base object itself, so a traced call costs one allocation besides the context.
  return context::WithValueErased(parent, &kClientTraceKey, typeid(ClientTrace),
                                  std::shared_ptr<const void>(std::move(trace)));
}

const ClientTrace* ContextClientTrace(const Context& ctx) { return ctx.Value(kClientTraceKey); }

void TraceGotConn(const Context& ctx) {
  if (const ClientTrace* t = ContextClientTrace(ctx)) t->GotConn();
}

void TracePutIdleConn(const Context& ctx, const Error& err) {
  if (const ClientTrace* t = ContextClientTrace(ctx)) t->PutIdleConn(err);
}

// Calling this twice on one context chain stacks two counters, and a connection then counts twice.
Context SetClientTrace(const Context& ctx, std::string_view service) {
  return WithClientTrace(ctx, std::make_shared<InUseConnsTrace>(service));
}

}  // namespace vexmor::httputil
