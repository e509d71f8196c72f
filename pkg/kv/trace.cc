/*
 * Holds the process-wide tracer and opens regions on it; the release store pairs with the acquire
 * load in CurrentTracer, so a region sees a fully built tracer.
 */
#include "pkg/kv/trace.h"

namespace vexmor::kv {

namespace detail {
std::atomic<Tracer*> g_tracer{nullptr};
}  // namespace detail

void SetTracer(Tracer* tracer) { detail::g_tracer.store(tracer, std::memory_order_release); }

void TraceRegion::Start(std::string_view store_type, std::string_view operation, std::string_view suffix) {
  name_.reserve(store_type.size() + 1 + operation.size() + suffix.size());
  name_.append(store_type).append(":").append(operation).append(suffix);
  tracer_->StartRegion(ctx_, name_);
}

}  // namespace vexmor::kv
