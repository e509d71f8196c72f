#pragma once
// A request router: routes by method and path pattern, and mounts by path prefix.
//
// A route's pattern is a path whose segments are either literal or "{name}"; a "{name}" segment
// matches one non-empty segment of the raw (still escaped) path, and the handler reads the value
// with URLParam. A mount serves its prefix and every path below it: "/metrics" serves "/metrics"
// and "/metrics/x" but not "/metricsx"; a prefix ending in "/" ("/_pprof/") does not serve itself
// without the slash.
//
// Order of matching: a route whose pattern and method both match; else the longest matching mount;
// else the not-found answer (404 "404 page not found"). A path that matches a route's pattern under
// another method is not a match for that route and falls through to the mounts.
//
// Everything is registered at start-up, before the first request; afterwards the router is only
// read and may serve many requests at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httputil/handler.h"

namespace vexmor::httputil {

class Router {
 public:
  Router();

  // A router that registers into this one's table and wraps every handler it registers in the
  // given middlewares (after those this router already applies), the first one outermost. The
  // middlewares see only requests that reach one of those handlers.
  Router With(std::vector<Middleware> middlewares) const;

  // Registers a route. method is "GET", "POST", ...
  void Method(std::string method, std::string pattern, Handler handler);
  // Registers a mount.
  void Mount(std::string prefix, Handler handler);

  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  // The router as a handler; it shares this router's table.
  Handler AsHandler() const;

 private:
  struct Table;
  Router(std::shared_ptr<Table> table, std::vector<Middleware> middlewares);
  Handler Wrap(Handler handler) const;

  std::shared_ptr<Table> table_;
  std::vector<Middleware> middlewares_;
};

// ctx without the route parameters of the request it came from, for a request made in process
// from inside a handler, which the router must route from the start.
Context WithoutRouteParams(const Context& ctx);

// The value that a route's "{name}" segment matched, or "" when the request has none.
std::string URLParam(const Request& r, std::string_view name);

}  // namespace vexmor::httputil
