#include "pkg/httputil/metrics.h"

namespace vexmor::httputil {

const std::shared_ptr<metrics::GaugeVec>& OutInUseConns() {
  static const auto* gauge = new std::shared_ptr<metrics::GaugeVec>(
      metrics::NewGaugeVec({.name = "out_in_use_conns", .help = "A gauge of in-use TCP connections"}, {"service"}));
  return *gauge;
}

const std::shared_ptr<metrics::GaugeVec>& ConcurrentRequests() {
  static const auto* gauge = new std::shared_ptr<metrics::GaugeVec>(metrics::NewGaugeVec(
      {.name = "vexmor_concurrent_requests",
       .help = "Number of concurrent requests being processed by vexmor (API and Gateway)"},
      {"service", "operation"}));
  return *gauge;
}

Error RegisterMetrics(metrics::Registry& registry) {
  for (const auto& collector : {OutInUseConns(), ConcurrentRequests()}) {
    if (Error err = registry.Register(collector)) return err;
  }
  return {};
}

}  // namespace vexmor::httputil
