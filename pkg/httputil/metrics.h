#pragma once
// The package's process-wide metrics.

#include <memory>

#include "pkg/httputil/handler.h"
#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace vexmor::httputil {

// "vexmor_concurrent_requests"{service, operation}: requests being answered, kept by the API
// metrics middleware.
const std::shared_ptr<metrics::GaugeVec>& ConcurrentRequests();

// Registers the package's metrics, and the HTTP client's "out_in_use_conns" with them; called once
// at start-up with the default registry.
Error RegisterMetrics(metrics::Registry& registry);

// The metrics page: every metric of registry in the Prometheus text format (version 0.0.4). A
// registry that cannot be gathered answers 500 with the reason.
Handler MetricsHandler(const metrics::Registry& registry);

}  // namespace vexmor::httputil
