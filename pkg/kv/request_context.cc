/*
 * Settles a request's deadline: one the caller set is kept, however distant, and otherwise the
 * fallback starts counting at construction.
 */
#include "pkg/kv/request_context.h"

namespace vexmor::kv {

RequestContext::RequestContext(const Context& ctx, std::chrono::nanoseconds fallback) {
  if (ctx.Deadline()) {
    ctx_ = ctx;
    return;
  }
  auto [child, cancel] = context::WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(fallback));
  ctx_ = std::move(child);
  cancel_ = std::move(cancel);
}

}  // namespace vexmor::kv
