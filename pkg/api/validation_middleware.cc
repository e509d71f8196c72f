#include <cctype>

#include "pkg/api/middleware.h"
#include "pkg/httputil/api_response.h"
#include "pkg/httputil/audit.h"

namespace vexmor::api {
namespace {

// The value of the named cookie among the request's "Cookie" headers.
std::optional<std::string> CookieValue(const httputil::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != 6 || strncasecmp(key.c_str(), "cookie", 6) != 0) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

openapi::RouteFinder mustRouteFinder(const logging::Logger& logger, std::shared_ptr<const openapi::Document> document) {
  auto finder = openapi::RouteFinder::New(std::move(document));
  if (!finder) logger.WithError(finder.error()).Fatal("Failed to build the OpenAPI route finder");
  return std::move(*finder);
}

httputil::Middleware OapiRequestValidatorWithOptions(std::shared_ptr<const openapi::Document> document,
                                                     ValidationOptions options) {
  auto finder = std::make_shared<const openapi::RouteFinder>(mustRouteFinder(logging::ContextUnavailable(), document));
  return [finder, options = std::move(options)](httputil::Handler next) -> httputil::Handler {
    return [finder, options, next = std::move(next)](httputil::ResponseWriter& w, const httputil::Request& r) {
      auto route = finder->FindRoute(r.method, r.Path());
      if (!route) {
        httputil::WriteAPIError(w, r, 400, route.error());
        return;
      }
      const openapi::Operation& op = *route->operation;
      httputil::Request req = r;
      req.context = logging::AddFields(r.context, {{"operation_id", op.operation_id}});
      req.context = httputil::WithAuditContext(req.context);
      httputil::SetAuditOperationID(req.context, op.operation_id);
      if (auto it = route->path_params.find("repository"); it != route->path_params.end()) {
        httputil::SetAuditRepository(req.context, it->second);
      }
      for (const char* name : {"branch", "ref", "sourceRef", "leftRef"}) {
        if (auto it = route->path_params.find(name); it != route->path_params.end()) {
          httputil::SetAuditRef(req.context, it->second);
          break;
        }
      }

      const bool exclude_body = op.extensions.value("x-validation-exclude-body", false);
      openapi::RequestInput input;
      const auto query_at = r.target.find('?');
      if (query_at != std::string::npos) input.raw_query = r.target.substr(query_at + 1);
      input.header = [&r](std::string_view name) -> std::optional<std::string> {
        auto v = httputil::HeaderValue(r.headers, name);
        return v ? std::optional<std::string>(*v) : std::nullopt;
      };
      input.cookie = [&r](std::string_view name) { return CookieValue(r.headers, name); };
      if (!exclude_body) {
        // The handler reads the body again after validation, so it is kept in memory.
        auto body = httputil::ReadAll(r.body.get());
        if (!body) {
          httputil::WriteAPIError(w, r, 500, body.error());
          return;
        }
        input.body = std::move(*body);
        req.body = httputil::StringBody(input.body);
      }
      openapi::ValidationOptions validation{.exclude_body = exclude_body};
      if (options.authenticate) {
        validation.authenticate = [&](const openapi::SecurityRequirement& s) { return options.authenticate(req, s); };
      }
      auto query = openapi::ValidateRequest(*route, input, validation);
      if (!query) {
        const Error& err = query.error();
        const int status = errors::Is(err, openapi::ErrInvalidRequest)          ? 400
                           : errors::Is(err, openapi::ErrSecurityRequirements) ? 401
                                                                               : 500;
        httputil::WriteAPIError(w, r, status, err);
        return;
      }
      if (*query != input.raw_query) req.target = std::string(r.Path()) + "?" + *query;
      next(w, req);
    };
  };
}

}  // namespace vexmor::api
