/*
 * Builds two middlewares that check requests against an OpenAPI document. Both go through one
 * routing step, which finds the operation or answers 400, and then hands over to their own check.
 * The first validates a request as a whole, may leave the body out, and passes on a copy carrying
 * audit data and possibly another query. The second checks the body alone, and reads the user from
 * the request context, so whatever puts the user there has to run before it.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "pkg/api/middleware.h"
#include "pkg/auth/context.h"
#include "pkg/httputil/api_response.h"
#include "pkg/httputil/audit.h"
#include "pkg/httputil/logging_middleware.h"

namespace vexmor::api {
namespace {

// The value of the named cookie among the request's "Cookie" headers.
std::optional<std::string> CookieValue(const httputil::Headers& headers, std::string_view name) {
  // The first match wins. For "a=1; b=2" and the name b, the first pair "a=1" does not match, the
  // rest is " b=2", its leading space is stripped and "2" is returned. The split is at the first
  // '=', so "t=x=y" gives "x=y". Names are compared with case, and quotes around a value stay.
  for (const auto& [key, value] : headers) {
    // With the size fixed at 6, comparing six characters covers the whole name, so a longer name
    // such as "Cookie2" is not taken for it.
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

// What the validator reads of a request's header fields and cookies.
void SetHeaderInput(openapi::RequestInput& input, const httputil::Request& r) {
  // Both lookups hold r by reference, so input must not be used after the request is gone.
  input.header = [&r](std::string_view name) -> std::optional<std::string> {
    auto v = httputil::HeaderValue(r.headers, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  input.cookie = [&r](std::string_view name) { return CookieValue(r.headers, name); };
}

// A mismatch is the client's fault; a failed security requirement is unauthenticated; anything
// else is the validator's own failure.
int ValidationStatus(const Error& err) {
  // Tested in this order, so an error that wraps both kinds is answered 400.
  return errors::Is(err, openapi::ErrInvalidRequest)         ? 400
         : errors::Is(err, openapi::ErrSecurityRequirements) ? 401
                                                             : 500;
}

bool ExcludesBody(const openapi::Operation& op) { return op.extensions.value("x-validation-exclude-body", false); }

// Whether the operation may be called without credentials: it has no requirements, or one of them
// is empty.
bool Anonymous(const openapi::Route& route) {
  // A list on the operation replaces the document's, even when it is empty: an operation with an
  // empty list is open although the document demands credentials.
  const auto& security = route.operation->security ? *route.operation->security : route.document->Security();
  return security.empty() || std::ranges::any_of(security, [](const auto& requirement) { return requirement.empty(); });
}

// The "Content-Length" the client declared, when it is a number.
std::optional<uint64_t> DeclaredLength(const httputil::Request& r) {
  const auto text = httputil::HeaderValue(r.headers, "Content-Length");
  if (!text) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The number must fill the whole value: "12abc" stops at 'a' and counts as undeclared, as do
  // "-1" and a number beyond 64 bits. The caller then depends on the limit applied while reading.
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

}  // namespace

// Runs while the middleware is being built, so a document that cannot be routed shows up at setup
// and not at the first request. The dereference at the end relies on Fatal not returning.
openapi::RouteFinder mustRouteFinder(const logging::Logger& logger, std::shared_ptr<const openapi::Document> document) {
  auto finder = openapi::RouteFinder::New(std::move(document));
  if (!finder) logger.WithError(finder.error()).Fatal("Failed to build the OpenAPI route finder");
  return std::move(*finder);
}

namespace {

using RouteStep = std::function<void(const httputil::Handler& next, httputil::ResponseWriter& w,
                                     const httputil::Request& r, const openapi::Route& route)>;

// A middleware that finds each request's operation in the document, answering 400 when there is
// none, and hands it to step with the rest of the chain.
httputil::Middleware RoutedMiddleware(std::shared_ptr<const openapi::Document> document, RouteStep step) {
  // Built once per middleware and shared, unchanged, by the handlers it wraps.
  auto finder =
      std::make_shared<const openapi::RouteFinder>(mustRouteFinder(logging::ContextUnavailable(), std::move(document)));
  return [finder, step = std::move(step)](httputil::Handler next) -> httputil::Handler {
    return [finder, step, next = std::move(next)](httputil::ResponseWriter& w, const httputil::Request& r) {
      auto route = finder->FindRoute(r.method, r.Path());
      if (!route) {
        httputil::WriteAPIError(w, r, 400, route.error());
        return;
      }
      // The route lives in this call's frame and is passed by reference, so a step has to be done
      // with it when it returns.
      step(next, w, r, *route);
    };
  };
}

}  // namespace

httputil::Middleware OapiRequestValidatorWithOptions(std::shared_ptr<const openapi::Document> document,
                                                     ValidationOptions options) {
  return RoutedMiddleware(
      std::move(document), [options = std::move(options)](const httputil::Handler& next, httputil::ResponseWriter& w,
                                                          const httputil::Request& r, const openapi::Route& route) {
        const openapi::Operation& op = *route.operation;
        // Changes to the context, body and target go into this copy, which next receives. Error
        // answers are written with the unchanged r.
        httputil::Request req = r;
        req.context = logging::AddFields(r.context, {{"operation_id", op.operation_id}});
        // Has to come before the audit setters, which record into the context returned here.
        req.context = httputil::WithAuditContext(req.context);
        httputil::SetAuditOperationID(req.context, op.operation_id);
        if (auto it = route.path_params.find("repository"); it != route.path_params.end()) {
          httputil::SetAuditRepository(req.context, it->second);
        }
        // One ref at most is recorded, the first found in this order: a path with both "branch"
        // and "ref" is recorded under its branch.
        for (const char* name : {"branch", "ref", "sourceRef", "leftRef"}) {
          if (auto it = route.path_params.find(name); it != route.path_params.end()) {
            httputil::SetAuditRef(req.context, it->second);
            break;
          }
        }

        // When the body is left out it is not read either, so its stream reaches the next handler
        // untouched.
        const bool exclude_body = ExcludesBody(op) || options.defer_body;
        openapi::RequestInput input;
        const auto query_at = r.target.find('?');
        if (query_at != std::string::npos) input.raw_query = r.target.substr(query_at + 1);
        SetHeaderInput(input, r);
        if (!exclude_body) {
          // The handler reads the body again after validation, so it is kept in memory.
          auto body = httputil::ReadAll(r.body.get());
          if (!body) {
            httputil::WriteAPIError(w, r, 500, body.error());
            return;
          }
          // Moved into input for the validator and then copied for the handler, since both need
          // the same bytes and the stream can be read once.
          input.body = std::move(*body);
          req.body = httputil::StringBody(input.body);
        }
        openapi::ValidationOptions validation{.exclude_body = exclude_body};
        if (options.authenticate) {
          // Passes req and not r, so the callback sees the context with the operation id and audit
          // data. The captures are references, good only for the validation call below.
          validation.authenticate = [&](const openapi::SecurityRequirement& s) { return options.authenticate(req, s); };
        }
        auto query = openapi::ValidateRequest(route, input, validation);
        if (!query) {
          httputil::WriteAPIError(w, r, ValidationStatus(query.error()), query.error());
          return;
        }
        // The validator returns the query to pass on. If "/a?x=1" comes back as "x=1&y=2", the
        // handler sees "/a?x=1&y=2" and the context keeps the target as received.
        if (*query != input.raw_query) {
          req.context = httputil::WithReceivedTarget(req.context, r.target);
          req.target = std::string(r.Path()) + "?" + *query;
        }
        next(w, req);
      });
}

// Refusals go from cheap to costly: a missing user, then the declared length, then the length
// actually read, then the content.
httputil::Middleware OapiRequestBodyValidator(std::shared_ptr<const openapi::Document> document,
                                              BodyValidationOptions options) {
  return RoutedMiddleware(std::move(document), [options](const httputil::Handler& next, httputil::ResponseWriter& w,
                                                         const httputil::Request& r, const openapi::Route& route) {
    const openapi::Operation& op = *route.operation;
    if (!op.HasBody() || ExcludesBody(op)) {
      next(w, r);
      return;
    }
    // The same answer as a handler gives a request without a user, before a byte of the body.
    if (auth::GetUser(r.context) == nullptr && !Anonymous(route)) {
      httputil::WriteAPIError(w, r, 401, auth::ErrAuthenticatingRequest);
      return;
    }
    auto too_large = [&] {
      httputil::WriteAPIError(
          w, r, 413,
          fmt::format("{}: the limit is {} bytes", httputil::ErrBodyTooLarge.Message(), options.max_body_bytes));
    };
    // A declared length equal to the limit passes. This check only spares reading a body known to
    // be too large; the read below applies the limit whatever was declared.
    if (auto declared = DeclaredLength(r); declared && *declared > options.max_body_bytes) {
      too_large();
      return;
    }
    auto body = httputil::ReadAtMost(r.body.get(), options.max_body_bytes);
    if (!body) {
      // A body cut short, framed wrongly or sent too slowly is answered by the server itself
      // (400, 408), whatever is written here.
      if (errors::Is(body.error(), httputil::ErrBodyTooLarge)) {
        too_large();
      } else {
        httputil::WriteAPIError(w, r, 500, body.error());
      }
      return;
    }
    openapi::RequestInput input{.body = std::move(*body)};
    SetHeaderInput(input, r);
    if (Error err = openapi::ValidateRequestBody(op, input)) {
      httputil::WriteAPIError(w, r, ValidationStatus(err), err);
      return;
    }
    httputil::Request req = r;
    // Reading has used up the original stream, so the handler gets a new one over the same bytes.
    // Validation is over, so the text can be moved.
    req.body = httputil::StringBody(std::move(input.body));
    next(w, req);
  });
}

}  // namespace vexmor::api
