#pragma once
// The middlewares in front of the registry API's operations: request validation against the
// OpenAPI document, authentication of the caller, and the API metrics. Each finds the request's
// operation in the document itself; a document whose routes cannot be built ends start-up.

#include <functional>
#include <memory>
#include <string_view>

#include "pkg/auth/authentication.h"
#include "pkg/auth/service.h"
#include "pkg/auth/sso.h"
#include "pkg/httputil/handler.h"
#include "pkg/logging/logging.h"
#include "platform/metrics/metrics.h"
#include "platform/openapi/openapi.h"

namespace vexmor::api {

struct ValidationOptions {
  // Whether one security requirement of the operation is met by the request. The registry server
  // accepts every requirement here: credentials are authentication's business.
  std::function<Error(const httputil::Request&, const openapi::SecurityRequirement&)> authenticate{};
  // Leaves the body unread and unchecked, for an OapiRequestBodyValidator later in the chain, after
  // authentication: a body is read into memory and parsed only for a caller who is known.
  bool defer_body = false;
};

// Answers 400 for a request that matches no operation or whose parameters or body do not match
// the document, 401 for failed security requirements, 500 for any other validator failure.
// Otherwise records the operation in the log fields ("operation_id") and in a new audit record,
// adds absent query parameters that have defaults, and passes the request on with its body intact.
httputil::Middleware OapiRequestValidatorWithOptions(std::shared_ptr<const openapi::Document> document,
                                                     ValidationOptions options);

struct BodyValidationOptions {
  // The longest body read; a longer one is refused with 413 after reading at most one byte more.
  size_t max_body_bytes = 0;
};

// The body half of request validation, for operations whose body OapiRequestValidatorWithOptions
// left alone (defer_body); it belongs after AuthMiddleware. For an operation with a body:
//   - when the operation requires credentials and the request carries no authenticated user:
//     401 "error authenticating request", the body unread;
//   - a "Content-Length" over max_body_bytes: 413, the body unread; a body that turns out longer
//     while it is read: 413;
//   - a body that does not match the document: 400 with the validator's text;
// each as a JSON {"message": ...}. Otherwise the request goes on with the bytes read as its body.
// Requests of operations without a body, or that exclude it from validation, pass untouched.
httputil::Middleware OapiRequestBodyValidator(std::shared_ptr<const openapi::Document> document,
                                              BodyValidationOptions options);

// Decoded cookie sessions ("internal_auth_session", "oidc_auth_session", "saml_auth_session") of a
// request. A cookie that is absent is an empty session; one that cannot be decoded is an error.
class CookieSessionStore {
 public:
  virtual ~CookieSessionStore() = default;
  virtual Result<auth::CookieSessionValues> Get(const httputil::Request& r, std::string_view name) = 0;
};

struct AuthDependencies {
  std::shared_ptr<auth::Authenticator> authenticator{};  // access keys
  std::shared_ptr<auth::Service> auth_service{};
  auth::SessionStore* session_store = nullptr;  // login sessions; none in the replication service
  auth::OIDCConfig oidc_config{};
  // Null: no cookie sessions are decoded, so the cookie, OIDC and SAML schemes never find a user.
  std::shared_ptr<CookieSessionStore> cookie_store{};
  auth::CookieAuthConfig cookie_auth_config{};
};

// Finds the caller from the operation's security requirements (or the document's) and stores the
// user, session and principal in the request's context. A request without credentials passes
// without a user; presented credentials that fail answer 401 "error authenticating request".
httputil::Middleware AuthMiddleware(const logging::Logger& logger, std::shared_ptr<const openapi::Document> document,
                                    AuthDependencies deps);

// Counts requests by status and method, observes their durations by operation and status, and
// keeps the concurrent-requests gauge {"api", operation}.
httputil::Middleware MetricsMiddleware(std::shared_ptr<const openapi::Document> document,
                                       std::shared_ptr<metrics::HistogramVec> duration,
                                       std::shared_ptr<metrics::CounterVec> requests);

// The route finder of a middleware; a document it refuses ends the process.
openapi::RouteFinder mustRouteFinder(const logging::Logger& logger, std::shared_ptr<const openapi::Document> document);

}  // namespace vexmor::api
