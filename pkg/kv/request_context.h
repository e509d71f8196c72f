#pragma once
// The time a driver gives one key-value request. A caller that set a deadline is held to it; one
// that did not gets the driver's default, so that a peer which accepts and never answers costs a
// bounded wait instead of a thread for good. Retries of the request share the same deadline.

#include <chrono>

#include "platform/context/context.h"

namespace vexmor::kv {

class RequestContext {
 public:
  // ctx itself when it carries a deadline; otherwise a child of ctx that ends after fallback.
  RequestContext(const Context& ctx, std::chrono::nanoseconds fallback);
  ~RequestContext() { cancel_(); }
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace vexmor::kv
