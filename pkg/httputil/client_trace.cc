#include "pkg/httputil/client_trace.h"

#include <string>

namespace vexmor::httputil {

namespace {

const ContextKey<ClientTrace> kClientTraceKey;

}  // namespace

Context WithClientTrace(const Context& parent, ClientTrace trace) {
  if (const ClientTrace* old = ContextClientTrace(parent)) {
    if (old->got_conn) {
      trace.got_conn = [inner = std::move(trace.got_conn), outer = old->got_conn] {
        if (inner) inner();
        outer();
      };
    }
    if (old->put_idle_conn) {
      trace.put_idle_conn = [inner = std::move(trace.put_idle_conn), outer = old->put_idle_conn](const Error& err) {
        if (inner) inner(err);
        outer(err);
      };
    }
  }
  return context::WithValue(parent, kClientTraceKey, std::move(trace));
}

const ClientTrace* ContextClientTrace(const Context& ctx) { return ctx.Value(kClientTraceKey); }

void TraceGotConn(const Context& ctx) {
  if (const ClientTrace* t = ContextClientTrace(ctx); t != nullptr && t->got_conn) t->got_conn();
}

void TracePutIdleConn(const Context& ctx, const Error& err) {
  if (const ClientTrace* t = ContextClientTrace(ctx); t != nullptr && t->put_idle_conn) t->put_idle_conn(err);
}

Context SetClientTrace(const Context& ctx, std::string_view service) {
  // The series is looked up only when a connection is used: most store calls make no HTTP request.
  return WithClientTrace(ctx, ClientTrace{
                                  .got_conn = [service = std::string(service)] {
                                    OutInUseConns()->WithLabelValues({service})->Inc();
                                  },
                                  .put_idle_conn =
                                      [service = std::string(service)](const Error&) {
                                        OutInUseConns()->WithLabelValues({service})->Dec();
                                      },
                              });
}

const std::shared_ptr<metrics::GaugeVec>& OutInUseConns() {
  static const auto* gauge = new std::shared_ptr<metrics::GaugeVec>(metrics::NewGaugeVec(
      {.name = "out_in_use_conns", .help = "Outbound HTTP connections in use, by calling service."}, {"service"}));
  return *gauge;
}

Error RegisterMetrics(metrics::Registry& registry) { return registry.Register(OutInUseConns()); }

}  // namespace vexmor::httputil
