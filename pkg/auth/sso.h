#pragma once
// Users who log in through an external identity provider (OpenID Connect or SAML) and arrive with
// a cookie session holding the provider's claims: validate configured claims, find the user by
// external id, create it on first login with its initial groups, and align its friendly name.
//
// Results: no user and no error when the session holds no claims (the scheme does not apply); a
// user; or an error that refuses the request.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/auth/service.h"
#include "pkg/logging/logging.h"

namespace vexmor::auth {

// Claim name -> value as decoded from the cookie (text, number, boolean, list, map).
using Claims = nlohmann::json;

// The name under which the login service registers its claims type with the typed-value encoding
// of its sessions; values of that type decode here as claims maps. Its other map types do not.
inline constexpr std::string_view kClaimsTypeName = "github.com/quintaris/vexmor/pkg/auth/oidc/encoding.Claims";

// One value of a cookie session: what it holds and the registered name of its type ("string",
// "float64", kClaimsTypeName, ...; empty for a nil value).
struct SessionValue {
  std::string type{};
  nlohmann::json value{};
  bool operator==(const SessionValue&) const = default;
};
// The values of one cookie session by name, as the cookie store decoded them.
using CookieSessionValues = std::map<std::string, SessionValue, std::less<>>;

// A session value of the claims type.
inline SessionValue ClaimsValue(Claims claims) { return {std::string(kClaimsTypeName), std::move(claims)}; }

// From the configuration section auth.oidc.
struct OIDCConfig {
  std::map<std::string, std::string> ValidateIDTokenClaims{};  // claim -> exact text it must have
  std::vector<std::string> DefaultInitialGroups{};
  std::string InitialGroupsClaimName{};
  std::string FriendlyNameClaimName{};  // empty: no friendly name
  std::string EmailClaimName{};         // empty: no e-mail address
  bool PersistFriendlyName = false;
};

// From the configuration section auth.cookie.
struct CookieAuthConfig {
  OIDCConfig OIDC{};
  std::string ExternalUserIDClaimName{};
  std::string AuthSource{};  // Source of users created from SAML sessions
};

// The session value "id_token_claims" of "oidc_auth_session".
Result<std::optional<model::User>> UserFromOIDCSession(const Context& ctx, const logging::Logger& log, Service& svc,
                                                       const CookieSessionValues& session, const OIDCConfig& cfg);
// The session value "saml_token_claims" of "saml_auth_session".
Result<std::optional<model::User>> UserFromSAMLSession(const Context& ctx, const logging::Logger& log, Service& svc,
                                                       const CookieSessionValues& session, const CookieAuthConfig& cfg);

// The groups of a new user from the groups claim: absent -> defaults; a list of texts; a text split
// at "," with blanks trimmed and empty parts dropped; anything else -> none.
Result<std::vector<std::string>> initialGroupsFromClaims(const nlohmann::json* claim,
                                                         const std::vector<std::string>& defaults);

}  // namespace vexmor::auth
