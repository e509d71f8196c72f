#pragma once
// The branch-lifecycle metrics: registered at start-up, updated by nothing in this system.

#include <memory>

#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace vexmor::graveler::branch::lifecycle {

const std::shared_ptr<metrics::Single<metrics::Gauge>>& LastPassDuration();
const std::shared_ptr<metrics::CounterVec>& OperationsTotal();
Error RegisterMetrics(metrics::Registry& registry);

}  // namespace vexmor::graveler::branch::lifecycle
