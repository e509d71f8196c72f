/*
 * Matches a request's method and path against a table filled at registration, and calls the
 * handler found there. Patterns and request paths are cut by the same Segments, so they compare
 * piece by piece, while mounts compare the raw path by prefix. Routers made by With share one
 * table and differ only in the middlewares they wrap around a handler as it is registered. Matched
 * parameters travel to the handler in the request's context, where URLParam finds them.
 */
#include "pkg/httputil/router.h"

#include <algorithm>
#include <map>
#include <optional>

namespace vexmor::httputil {

namespace {

using Params = std::map<std::string, std::string, std::less<>>;
const ContextKey<Params> kRouteParamsKey;

// Empty segments are kept: "/" gives one empty segment, and "/a/" gives "a" and "", so it does not
// match the pattern "/a". The views point into path, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = path.starts_with('/') ? 1 : 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool IsParam(std::string_view segment) { return segment.size() > 2 && segment.front() == '{' && segment.back() == '}'; }

bool MountMatches(std::string_view prefix, std::string_view path) {
  if (!path.starts_with(prefix)) return false;
  // The size test must come before the index, which would be one past the end when path equals
  // prefix.
  return prefix.ends_with('/') || path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

struct Router::Table {
  struct Route {
    std::string method;
    std::vector<std::string> pattern;  // segments
    Handler handler;

    // The parameters when path matches the pattern.
    std::optional<Params> Match(const std::vector<std::string_view>& path) const {
      if (path.size() != pattern.size()) return std::nullopt;
      Params params;
      for (size_t i = 0; i < path.size(); ++i) {
        const std::string& want = pattern[i];
        if (IsParam(want)) {
          if (path[i].empty()) return std::nullopt;
          // With a name used twice in a pattern, emplace keeps the first value.
          params.emplace(want.substr(1, want.size() - 2), std::string(path[i]));
        } else if (want != path[i]) {
          return std::nullopt;
        }
      }
      return params;
    }
  };
  struct MountEntry {
    std::string prefix;
    Handler handler;
  };
  std::vector<Route> routes;
  std::vector<MountEntry> mounts;
};

Router::Router() : table_(std::make_shared<Table>()) {}

Router::Router(std::shared_ptr<Table> table, std::vector<Middleware> middlewares)
    : table_(std::move(table)), middlewares_(std::move(middlewares)) {}

Router Router::With(std::vector<Middleware> middlewares) const {
  std::vector<Middleware> all = middlewares_;
  all.insert(all.end(), middlewares.begin(), middlewares.end());
  return Router(table_, std::move(all));
}

Handler Router::Wrap(Handler handler) const {
  // Wrapping goes from last to first, so middlewares A, B give A(B(handler)).
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) handler = (*it)(std::move(handler));
  return handler;
}

void Router::Method(std::string method, std::string pattern, Handler handler) {
  std::vector<std::string> segments;
  for (std::string_view s : Segments(pattern)) segments.emplace_back(s);
  table_->routes.push_back({std::move(method), std::move(segments), Wrap(std::move(handler))});
}

void Router::Mount(std::string prefix, Handler handler) {
  table_->mounts.push_back({std::move(prefix), Wrap(std::move(handler))});
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  const std::string_view path = r.Path();
  const auto segments = Segments(path);
  // A path with "." or ".." segments names no route of ours: found nowhere, rather than taken to
  // a handler that would read the segment as a name or as an unknown endpoint.
  if (std::ranges::any_of(segments, [](std::string_view s) { return s == "." || s == ".."; })) {
    NotFound(w, r);
    return;
  }
  // The first match in order of registration wins: "/a/{x}" registered before "/a/b" also takes
  // "/a/b".
  for (const auto& route : table_->routes) {
    if (route.method != r.method) continue;
    if (auto params = route.Match(segments)) {
      Request routed = r;
      routed.context = context::WithValue(r.context, kRouteParamsKey, *std::move(params));
      route.handler(w, routed);
      return;
    }
  }
  const Table::MountEntry* best = nullptr;
  for (const auto& mount : table_->mounts) {
    // Only a strictly longer prefix replaces best, so of two equal prefixes the one mounted first
    // serves.
    if (MountMatches(mount.prefix, path) && (best == nullptr || mount.prefix.size() > best->prefix.size())) {
      best = &mount;
    }
  }
  if (best != nullptr) {
    best->handler(w, r);
    return;
  }
  NotFound(w, r);
}

Handler Router::AsHandler() const {
  // The copy holds the table by shared_ptr, so the handler works even after this router is gone.
  return [self = *this](ResponseWriter& w, const Request& r) { self.ServeHTTP(w, r); };
}

std::string URLParam(const Request& r, std::string_view name) {
  const Params* params = r.context.Value(kRouteParamsKey);
  if (params == nullptr) return {};
  auto it = params->find(name);
  return it == params->end() ? std::string() : it->second;
}

// An empty map hides the parameters set further out, so URLParam returns "" until a route matches
// again.
Context WithoutRouteParams(const Context& ctx) { return context::WithValue(ctx, kRouteParamsKey, Params{}); }

}  // namespace vexmor::httputil
