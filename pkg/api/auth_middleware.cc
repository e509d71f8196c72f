/*
 * Decides who is calling before a request reaches its handler. A request without a user is matched
 * to its operation in the OpenAPI document, whose security list names the schemes to try in order:
 * bearer token, basic credentials, token cookie, OIDC or SAML session. A scheme answers with a
 * caller, with an error that ends the request, or with nothing, which lets the next scheme try. A
 * caller found is put into the context of a copied request as user, principal, log fields and,
 * where there is one, session; when no scheme finds one, the request goes on without a user.
 */
#include "pkg/api/middleware.h"
#include "pkg/auth/context.h"
#include "pkg/auth/errors.h"
#include "pkg/httputil/api_response.h"
#include "pkg/httputil/audit.h"
#include "platform/text/text.h"

namespace vexmor::api {
namespace {

namespace model = auth::model;

// Both pointers null means nobody was identified. Only principalByToken fills session; basic and
// single sign-on logins set user alone.
struct Caller {
  std::shared_ptr<model::User> user{};
  std::shared_ptr<model::Session> session{};
};

// The next run of non-space characters of s from at; empty at the end.
std::string_view NextField(std::string_view s, size_t& at) {
  while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
  // When only spaces are left, start equals s.size() and the result is empty, which BearerToken
  // reads as a missing field.
  const size_t start = at;
  while (at < s.size() && !std::isspace(static_cast<unsigned char>(s[at]))) ++at;
  return s.substr(start, at - start);
}

// The bearer token of the "Authorization" header: exactly "<Bearer> <token>", the word in any case.
std::optional<std::string> BearerToken(const httputil::Request& r) {
  const auto header = httputil::HeaderValue(r.headers, "Authorization");
  if (!header) return std::nullopt;
  // Asked of every request with credentials of another scheme: no list of the fields is made.
  size_t at = 0;
  const std::string_view scheme = NextField(*header, at);
  const std::string_view token = NextField(*header, at);
  // "bearer abc" passes; "Bearer" alone fails on the empty token and "Bearer abc def" on the third
  // field. A refusal here counts as no bearer token, so another scheme may still identify the
  // caller.
  if (!text::EqualFoldASCII(scheme, "Bearer") || token.empty() || !NextField(*header, at).empty()) return std::nullopt;
  return std::string(token);
}

// User name and password of HTTP basic credentials in the "Authorization" header.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const httputil::Request& r) {
  const auto header = httputil::HeaderValue(r.headers, "Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  if (!header || header->size() < kPrefix.size() || !text::EqualFoldASCII(header->substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  const auto decoded = text::Base64Decode(header->substr(kPrefix.size()));
  // Text that does not decode, or has no colon below, counts as no basic credentials rather than
  // as a failed login.
  if (!decoded) return std::nullopt;
  // The first colon divides the two, so a password may contain colons: "ann:a:b" gives user "ann"
  // and password "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

class Authentication {
 public:
  Authentication(logging::Logger logger, std::shared_ptr<const openapi::Document> document, AuthDependencies deps)
      : logger_(std::move(logger)), finder_(mustRouteFinder(logger_, document)), deps_(std::move(deps)) {}

  void Serve(const httputil::Handler& next, httputil::ResponseWriter& w, const httputil::Request& r) const {
    // A user already in the context is taken as settled: no scheme is tried, and principal and log
    // fields stay as they are.
    if (auth::GetUser(r.context) != nullptr) {
      next(w, r);
      return;
    }
    auto security = extractSecurityRequirements(r);
    if (!security) {
      // A request that matches no operation is answered here with 400, before its credentials are
      // looked at.
      writeAuthError(w, r, security.error(), 400, security.error().Message());
      return;
    }
    auto caller = checkSecurityRequirements(r, **security);
    if (!caller) {
      // The client gets a fixed text; the scheme's own error goes no further than the log in
      // writeAuthError.
      writeAuthError(w, r, caller.error(), 401, auth::ErrAuthenticatingRequest.Message());
      return;
    }
    // Nobody was identified, yet no scheme failed either. The handler gets the request with its
    // context unchanged, so auth::GetUser still finds no user there.
    if (caller->user == nullptr) {
      next(w, r);
      return;
    }
    // With a session the principal is named by the session's subject and ID; without one it is the
    // user's name, and SessionID keeps its default.
    auth::Principal principal =
        caller->session != nullptr
            ? auth::Principal{.Type = "session", .Subject = caller->session->Subject, .SessionID = caller->session->ID}
            : auth::Principal{.Type = "user", .Subject = caller->user->Username};
    // The incoming request is const, so the enriched context goes into a copy, and that copy is
    // what next must receive.
    httputil::Request req = r;
    req.context = logging::AddFields(r.context, {{"user", principal.Subject},
                                                 {"principal_type", principal.Type},
                                                 {"subject", principal.Subject},
                                                 {"session_id", principal.SessionID}});
    req.context = auth::WithUser(req.context, caller->user);
    if (caller->session != nullptr) req.context = auth::WithSession(req.context, caller->session);
    // This has to come before the next statement, which moves principal away.
    httputil::SetAuditPrincipal(req.context, principal.Type, principal.Subject, principal.SessionID);
    req.context = auth::WithPrincipal(req.context, std::move(principal));
    next(w, req);
  }

 private:
  // The route's own list, which lives as long as the document: copying it cost every request.
  Result<const std::vector<openapi::SecurityRequirement>*> extractSecurityRequirements(
      const httputil::Request& r) const {
    auto operation = finder_.FindOperation(r.method, r.Path());
    if (!operation) return Fail(operation.error());
    // An operation's own list replaces the document's, even when it is empty: an empty list leaves
    // no scheme to try and so no user. The pointer stays valid because finder_ holds the document.
    return (*operation)->security ? &*(*operation)->security : &finder_.document().Security();
  }

  // The first scheme that yields a user or fails decides; no credentials at all is no user.
  Result<Caller> checkSecurityRequirements(const httputil::Request& r,
                                           const std::vector<openapi::SecurityRequirement>& security) const {
    for (const auto& requirement : security) {
      for (const auto& provider : requirement) {
        auto caller = tryScheme(r, provider);
        if (!caller) return Fail(caller.error());
        // Later schemes are not consulted once a user is found. A failure above is just as final:
        // a bad bearer token is not made up for by a good cookie.
        if (*caller && (*caller)->user != nullptr) return std::move(**caller);
      }
    }
    return Caller{};
  }

  // nullopt when the request carries no credentials for the scheme.
  Result<std::optional<Caller>> tryScheme(const httputil::Request& r, const std::string& provider) const {
    // Built only by the schemes that log: copying the request's fields costs every request else.
    auto log = [&] { return logger_.WithContext(r.context); };
    // Credentials that cannot be checked are refused, never waved through.
    if (deps_.auth_service == nullptr || (provider == "basic_auth" && deps_.authenticator == nullptr)) {
      const bool presented = provider == "jwt_token"    ? BearerToken(r).has_value()
                             : provider == "basic_auth" ? BasicCredentials(r).has_value()
                                                        : false;
      if (presented) return Fail(errors::Errorf("{}: no authentication service", provider));
    }
    // Basic credentials that were presented either give a user or fail; unlike single sign-on
    // below, there is no third outcome.
    auto user_only = [](Result<model::User> user) -> Result<std::optional<Caller>> {
      if (!user) return Fail(user.error());
      return Caller{.user = std::make_shared<model::User>(std::move(*user))};
    };
    // Here the lookup may also succeed without a user. That becomes nullopt, so the next scheme
    // gets its turn.
    auto sso_user = [](Result<std::optional<model::User>> user) -> Result<std::optional<Caller>> {
      if (!user) return Fail(user.error());
      if (!*user) return std::nullopt;
      return Caller{.user = std::make_shared<model::User>(std::move(**user))};
    };
    if (provider == "jwt_token") {
      const auto token = BearerToken(r);
      if (!token) return std::nullopt;
      return principalByToken(r, *token);
    }
    if (provider == "basic_auth") {
      const auto credentials = BasicCredentials(r);
      if (!credentials) return std::nullopt;
      return user_only(auth::UserByAuth(r.context, *deps_.authenticator, *deps_.auth_service, credentials->first,
                                        credentials->second));
    }
    if (provider == "cookie_auth") {
      if (deps_.cookie_store == nullptr) return std::nullopt;
      // A session cookie that cannot be decoded counts as no session.
      auto session = deps_.cookie_store->Get(r, "internal_auth_session");
      if (!session) return std::nullopt;
      const auto token = session->find("token");
      // The order of the tests matters: get<std::string>() throws on JSON that is not a string, so
      // the registered type is checked first. An empty token counts as no credentials.
      if (token == session->end() || token->second.type != "string" || token->second.value.get<std::string>().empty()) {
        return std::nullopt;
      }
      return principalByToken(r, token->second.value.get<std::string>());
    }
    if (provider == "oidc_auth" || provider == "saml_auth") {
      if (deps_.cookie_store == nullptr) return std::nullopt;
      auto session = deps_.cookie_store->Get(r, provider == "oidc_auth" ? "oidc_auth_session" : "saml_auth_session");
      // Stricter than cookie_auth: a cookie that does not open ends the request. SecureCookieStore
      // reports a missing cookie as an empty session, not as an error, so requests without the
      // cookie get past this line.
      if (!session) return Fail(session.error());
      if (provider == "oidc_auth") {
        return sso_user(auth::UserFromOIDCSession(r.context, log(), *deps_.auth_service, *session, deps_.oidc_config));
      }
      return sso_user(
          auth::UserFromSAMLSession(r.context, log(), *deps_.auth_service, *session, deps_.cookie_auth_config));
    }
    // A scheme name this code does not know fails the request instead of being skipped, since
    // skipping it could let the request through without a user.
    log().WithField("provider", provider).Error("Authentication middleware unknown security requirement provider");
    return Fail(auth::ErrAuthenticatingRequest);
  }

  // Shared by jwt_token and cookie_auth, which differ only in where the token comes from. Whether
  // the result carries a session decides if Serve names the principal "session" or "user".
  Result<std::optional<Caller>> principalByToken(const httputil::Request& r, std::string_view token) const {
    auto principal = auth::PrincipalByToken(r.context, *deps_.auth_service, deps_.session_store, token);
    if (!principal) return Fail(principal.error());
    Caller caller{.user = std::make_shared<model::User>(std::move(principal->User))};
    if (principal->Session) caller.session = std::make_shared<model::Session>(std::move(*principal->Session));
    return caller;
  }

  void writeAuthError(httputil::ResponseWriter& w, const httputil::Request& r, const Error& err, int status,
                      std::string_view message) const {
    // An auth service that does not answer is no fault of the caller's credentials: it is told to
    // come back later. The outage is logged once where it is seen, not for every request.
    if (errors::Is(err, auth::ErrRemoteAuthUnavailable)) {
      httputil::WriteAPIError(w, r, 503, auth::ErrRemoteAuthUnavailable.Message());
      return;
    }
    logger_.WithContext(r.context).WithError(err).Warn("authentication error");
    // Failures inside the auth service override the status the caller passed in: what would have
    // been a 401 is sent as 500, so that it does not read as bad credentials.
    if (errors::Is(err, auth::ErrInternalServerError)) {
      httputil::WriteAPIError(w, r, 500, auth::ErrInternalServerError.Message());
      return;
    }
    httputil::WriteAPIError(w, r, status, message);
  }

  // Must stay declared before finder_, whose initializer reads logger_; members are initialized in
  // the order of declaration.
  logging::Logger logger_;
  openapi::RouteFinder finder_;
  AuthDependencies deps_;
};

}  // namespace

httputil::Middleware AuthMiddleware(const logging::Logger& logger, std::shared_ptr<const openapi::Document> document,
                                    AuthDependencies deps) {
  // The route finder is built once here and shared by every handler this middleware wraps. Each
  // closure holds the shared pointer, so the object lives as long as the last of them.
  auto authentication = std::make_shared<const Authentication>(logger, std::move(document), std::move(deps));
  return [authentication](httputil::Handler next) -> httputil::Handler {
    return [authentication, next = std::move(next)](httputil::ResponseWriter& w, const httputil::Request& r) {
      authentication->Serve(next, w, r);
    };
  };
}

}  // namespace vexmor::api
