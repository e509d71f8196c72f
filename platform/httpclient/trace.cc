/*
 * Carries connection hooks in a context and runs them when the client reports an event.
 * WithClientTrace stores a trace under one key, first joining it with a trace already there; the
 * Trace functions look it up and do nothing when there is none. The in-use gauge is one such
 * trace, adding on GotConn and subtracting on PutIdleConn.
 */
#include "platform/httpclient/trace.h"

#include <string>

namespace vexmor::httpclient {

namespace {

// Storing and lookup must both use this one object, as its address is the key.
const ContextKey<ClientTrace> kClientTraceKey;

// Nests for longer chains: adding a, then b, then c gives (c, (b, a)), so the hooks run c, b, a.
class ComposedTrace final : public ClientTrace {
 public:
  ComposedTrace(std::shared_ptr<const ClientTrace> inner, std::shared_ptr<const ClientTrace> outer)
      : inner_(std::move(inner)), outer_(std::move(outer)) {}
  void ConnectDone(const Error& err) const override {
    inner_->ConnectDone(err);
    outer_->ConnectDone(err);
  }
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
  // The error is ignored on purpose: pooled or closed, the connection is no longer in use.
  void PutIdleConn(const Error&) const override { OutInUseConns()->WithLabelValues({service_})->Dec(); }

 private:
  std::string service_;
};

}  // namespace

const std::shared_ptr<metrics::GaugeVec>& OutInUseConns() {
  // Allocated once and not destroyed, so a request still running at process exit finds a live
  // gauge.
  static const auto* gauge = new std::shared_ptr<metrics::GaugeVec>(
      metrics::NewGaugeVec({.name = "out_in_use_conns", .help = "A gauge of in-use TCP connections"}, {"service"}));
  return *gauge;
}

Context WithClientTrace(const Context& parent, std::shared_ptr<const ClientTrace> trace) {
  if (const ClientTrace* outer = ContextClientTrace(parent)) {
    // The context yields only a raw pointer; shared_from_this turns it into shared ownership, so
    // the joined trace does not depend on the parent's lifetime.
    trace = std::make_shared<ComposedTrace>(std::move(trace), outer->shared_from_this());
  }
  // Stored as the base object itself, so a traced call costs one allocation besides the context.
  return context::WithValueErased(parent, &kClientTraceKey, typeid(ClientTrace),
                                  std::shared_ptr<const void>(std::move(trace)));
}

// The pointer is borrowed from the context and is not to be kept beyond it.
const ClientTrace* ContextClientTrace(const Context& ctx) { return ctx.Value(kClientTraceKey); }

void TraceConnectDone(const Context& ctx, const Error& err) {
  if (const ClientTrace* t = ContextClientTrace(ctx)) t->ConnectDone(err);
}

void TraceGotConn(const Context& ctx) {
  if (const ClientTrace* t = ContextClientTrace(ctx)) t->GotConn();
}

void TracePutIdleConn(const Context& ctx, const Error& err) {
  if (const ClientTrace* t = ContextClientTrace(ctx)) t->PutIdleConn(err);
}

// Traces add up: applying this twice along one chain of contexts counts each connection twice.
Context SetClientTrace(const Context& ctx, std::string_view service) {
  return WithClientTrace(ctx, NewInUseConnsTrace(service));
}

std::shared_ptr<const ClientTrace> NewInUseConnsTrace(std::string_view service) {
  return std::make_shared<InUseConnsTrace>(service);
}

}  // namespace vexmor::httpclient
