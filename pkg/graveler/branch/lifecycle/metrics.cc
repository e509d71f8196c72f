/*
 * Holds the branch-lifecycle gauge and counter as function-local statics, each built on the first
 * call to its accessor and shared by later callers, and registers both with a given registry.
 */
#include "pkg/graveler/branch/lifecycle/metrics.h"

namespace vexmor::graveler::branch::lifecycle {

const std::shared_ptr<metrics::Single<metrics::Gauge>>& LastPassDuration() {
  static const auto g = metrics::NewGauge({.name = "vexmor_branch_lifecycle_last_pass_duration_seconds",
                                           .help = "Wall-clock duration of the most recent branch-lifecycle pass."});
  return g;
}

const std::shared_ptr<metrics::CounterVec>& OperationsTotal() {
  static const auto v =
      metrics::NewCounterVec({.name = "vexmor_branch_lifecycle_operations_total",
                              .help = "Branch-lifecycle operations completed, by stage and outcome (success/error)."},
                             {"stage", "status"});
  return v;
}

Error RegisterMetrics(metrics::Registry& registry) {
  // The gauge goes first, and an error from it returns at once, so the counter is then not
  // registered.
  if (Error err = registry.Register(LastPassDuration())) return err;
  return registry.Register(OperationsTotal());
}

}  // namespace vexmor::graveler::branch::lifecycle
