#pragma once
// Execution-trace regions around store operations. The build has no execution tracer yet: regions
// cost one atomic load until a tracer installs itself with SetTracer.

#include <atomic>
#include <string>
#include <string_view>

#include "platform/context/context.h"

namespace vexmor::kv {

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void StartRegion(const Context& ctx, const std::string& name) = 0;
  virtual void EndRegion(const Context& ctx, const std::string& name) = 0;
};

namespace detail {
extern std::atomic<Tracer*> g_tracer;
}  // namespace detail

// Installs the process's tracer (null removes it). The tracer must outlive every region.
void SetTracer(Tracer* tracer);
inline Tracer* CurrentTracer() { return detail::g_tracer.load(std::memory_order_acquire); }

// A region named "<store type>:<operation><suffix>" for the lifetime of the object. Without a
// tracer it costs the one load, inline: a region surrounds every step of a scan.
class TraceRegion {
 public:
  TraceRegion(const Context& ctx, std::string_view store_type, std::string_view operation, std::string_view suffix = {})
      : ctx_(ctx), tracer_(CurrentTracer()) {
    if (tracer_ != nullptr) Start(store_type, operation, suffix);
  }
  ~TraceRegion() {
    if (tracer_ != nullptr) tracer_->EndRegion(ctx_, name_);
  }
  TraceRegion(const TraceRegion&) = delete;
  TraceRegion& operator=(const TraceRegion&) = delete;

 private:
  void Start(std::string_view store_type, std::string_view operation, std::string_view suffix);

  const Context& ctx_;
  Tracer* tracer_;
  std::string name_;
};

}  // namespace vexmor::kv
