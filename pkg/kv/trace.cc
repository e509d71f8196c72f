#include "pkg/kv/trace.h"

namespace vexmor::kv {

namespace {
std::atomic<Tracer*> g_tracer{nullptr};
}  // namespace

void SetTracer(Tracer* tracer) { g_tracer.store(tracer, std::memory_order_release); }
Tracer* CurrentTracer() { return g_tracer.load(std::memory_order_acquire); }

TraceRegion::TraceRegion(const Context& ctx, std::string_view store_type, std::string_view operation,
                         std::string_view suffix)
    : ctx_(ctx), tracer_(CurrentTracer()) {
  if (tracer_ == nullptr) return;
  name_.reserve(store_type.size() + 1 + operation.size() + suffix.size());
  name_.append(store_type).append(":").append(operation).append(suffix);
  tracer_->StartRegion(ctx_, name_);
}

TraceRegion::~TraceRegion() {
  if (tracer_ != nullptr) tracer_->EndRegion(ctx_, name_);
}

}  // namespace vexmor::kv
