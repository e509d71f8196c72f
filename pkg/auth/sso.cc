/*
 * Turns the claims held in a cookie session into a user. Both entry points describe their protocol
 * in a Flow and share UserFromClaims, which checks the claims, looks the user up by external id
 * and, only when the answer is ErrNotFound, creates it and adds its initial groups. The id and the
 * configured claims are checked before the service is called, so a session refused there changes
 * nothing. Users are returned through enhanceWithFriendlyName, which may also write the name back.
 * Nothing is kept between calls; what lasts is in the Service.
 */
#include "pkg/auth/sso.h"

#include <chrono>

#include "platform/gojson/document.h"

namespace vexmor::auth {
namespace {

// What tells the two flows apart.
struct Flow {
  // Key of the claims in the session's value map.
  const char* claims_value;
  // Stored as the Source of a user created by this flow.
  std::string source;
  // Selects log texts and fields, and whether undecodable claims give a wrapped error or the bare
  // one.
  bool saml;
};

// An unset claim name, an absent claim and a claim that is not a string all give "", so callers
// cannot tell them apart.
std::string TextClaim(const Claims& claims, const std::string& name) {
  if (name.empty()) return "";
  const nlohmann::json* v = gojson::Present(claims, name);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// Text is dumped as JSON and keeps its quotes, so a claim 42 and a claim "42" look different in
// the log.
logging::Value LogValue(const nlohmann::json* v) { return v == nullptr ? std::string("<nil>") : v->dump(); }

// The fields that describe the first configured claim that fails, or nullopt when all hold.
std::optional<logging::Fields> FailedClaim(const Claims& claims, const OIDCConfig& cfg) {
  // The map is ordered by claim name, so when several claims fail the one reported is the first in
  // that order.
  for (const auto& [name, expected] : cfg.ValidateIDTokenClaims) {
    const nlohmann::json* v = gojson::Present(claims, name);
    // There is no conversion: a claim holding the number 1 does not satisfy the expected text "1".
    if (v != nullptr && v->is_string() && v->get<std::string>() == expected) continue;
    return logging::Fields{
        {"claim_name", name}, {"actual_value", LogValue(v)}, {"expected_value", expected}, {"missing", v == nullptr}};
  }
  return std::nullopt;
}

// A copy with the claimed friendly name: records from the service may be shared through its cache.
model::User enhanceWithFriendlyName(const Context& ctx, const model::User& user, const std::string& friendly_name,
                                    bool persist, Service& svc, const logging::Logger& log) {
  // An absent name counts as "", so a user without a name and a login without the claim need no
  // write. A stored "Old" with no claim does differ, and is replaced by "".
  if (user.FriendlyName.value_or("") == friendly_name) return user;
  model::User copy = user;
  copy.FriendlyName = friendly_name;
  if (persist) {
    // Failing to store the name does not refuse the login: it is logged, and the caller still gets
    // the copy with the new name.
    if (Error err = svc.UpdateUserFriendlyName(ctx, user.Username, friendly_name)) {
      log.WithFields({{"friendly_name", friendly_name}, {"persist_friendly_name", persist}})
          .WithError(err)
          .Error("failed to update user friendly name");
    }
  }
  return copy;
}

// The steps run in a fixed order: find the claims, take the id, check the configured claims, look
// up, create, add groups. An empty optional leaves here only when the session has no claims; later
// failures are errors.
Result<std::optional<model::User>> UserFromClaims(const Context& ctx, const logging::Logger& base_log, Service& svc,
                                                  const CookieSessionValues& session, const OIDCConfig& cfg,
                                                  const std::string& id_claim, const Flow& flow) {
  const logging::Logger log = base_log.WithContext(ctx);
  auto value = session.find(flow.claims_value);
  if (value == session.end() || value->second.value.is_null()) return std::optional<model::User>();
  const Claims& claims = value->second.value;
  // Only the claims type is a claims map: another map in its place is not what the login service
  // stores there.
  if (value->second.type != kClaimsTypeName || !claims.is_object()) {
    // Both flows answer with ErrAuthenticatingRequest, but SAML wraps it, so callers should test
    // with errors::Is rather than compare the error itself.
    if (!flow.saml) return Fail(ErrAuthenticatingRequest);
    log.WithField("claims", claims.dump()).Debug("failed decoding tokens");
    return Fail(errors::Wrap(ErrAuthenticatingRequest, "getting token claims"));
  }
  if (flow.saml) log.WithField("claims", claims.dump()).Debug("Success decoding token claims");

  const nlohmann::json* id = gojson::Present(claims, id_claim);
  if (id == nullptr || !id->is_string()) {
    log.WithField(flow.saml ? id_claim : "sub", LogValue(id)).Error("Failed type assertion for sub claim");
    return Fail(ErrAuthenticatingRequest);
  }
  const std::string external_id = id->get<std::string>();
  // From here on SAML log lines carry the external id; OIDC lines go out with the fields of log
  // alone.
  logging::Logger flow_log = flow.saml ? log.WithField("external_id", external_id) : log;
  if (auto failed = FailedClaim(claims, cfg)) {
    flow_log.WithFields(*failed).Error(flow.saml ? "authentication failed on validating ID token claims"
                                                 : "Authentication failed on validating ID token claims");
    return Fail(ErrAuthenticatingRequest);
  }
  const std::string friendly_name = TextClaim(claims, cfg.FriendlyNameClaimName);
  const std::string email = TextClaim(claims, cfg.EmailClaimName);
  if (flow.saml) flow_log = flow_log.WithField("friendly_name", friendly_name);
  const char* lookup_failed =
      flow.saml ? "Failed while searching if user exists in database" : "Failed to get external user from database";

  auto found = svc.GetUserByExternalID(ctx, external_id);
  if (found) {
    if (flow.saml) flow_log.Info("Found user");
    // For a known user only the friendly name follows the claims; e-mail address and groups are
    // left as they are.
    return enhanceWithFriendlyName(ctx, *found, friendly_name, cfg.PersistFriendlyName, svc, flow_log);
  }
  // Only ErrNotFound may lead to creation. Any other failure leaves open whether the user exists,
  // so it ends the login.
  if (!errors::Is(found.error(), ErrNotFound)) {
    flow_log.WithError(found.error()).Error(lookup_failed);
    return Fail(errors::Wrap(found.error(), "get user by external ID"));
  }

  if (flow.saml) flow_log.Info("User not found; creating them");
  // The external id doubles as the username, and the password stays empty.
  model::User user{
      .CreatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      .Username = external_id,
      .FriendlyName = std::nullopt,
      .Email = std::nullopt,
      .EncryptedPassword = "",
      .Source = flow.source,
      .ExternalID = external_id};
  // Without persistence the stored record gets no name; the returned user receives it at the end.
  if (cfg.PersistFriendlyName) user.FriendlyName = friendly_name;
  if (!email.empty()) user.Email = email;
  auto created = svc.CreateUser(ctx, user);
  if (!created) {
    if (!errors::Is(created.error(), ErrAlreadyExists)) {
      flow_log.WithError(created.error()).Error("Failed to create external user in database");
      return Fail(errors::Wrap(created.error(), "create user"));
    }
    // Lost a race with another first login: use the winner's user.
    auto winner = svc.GetUserByExternalID(ctx, external_id);
    // Any error of this second lookup ends the login, ErrNotFound included, so creation is tried
    // once per call.
    if (!winner) {
      flow_log.WithError(winner.error()).Error("Failed to get external user from database");
      return Fail(errors::Wrap(winner.error(), "get user by external ID"));
    }
    // Initial groups are not added here; that is left to the login that created the user.
    return enhanceWithFriendlyName(ctx, *winner, friendly_name, cfg.PersistFriendlyName, svc, flow_log);
  }

  // A null pointer stands for "no claim" and makes initialGroupsFromClaims return the defaults.
  const nlohmann::json* groups_claim =
      cfg.InitialGroupsClaimName.empty() ? nullptr : gojson::Present(claims, cfg.InitialGroupsClaimName);
  auto groups = initialGroupsFromClaims(groups_claim, cfg.DefaultInitialGroups);
  if (!groups) {
    flow_log.WithError(groups.error())
        .WithField("groups_claim", LogValue(groups_claim))
        .Error("Failed to parse initial groups claim");
    return Fail(ErrAuthenticatingRequest);
  }
  for (const auto& group : *groups) {
    // A group that cannot be added is logged and skipped; the remaining groups are still tried and
    // the login succeeds.
    if (Error err = svc.AddUserToGroup(ctx, user.Username, group)) {
      log.WithError(err)
          .WithFields({{"group", group}, {"user", user.Username}})
          .Error("Failed to add external user to group");
    }
  }
  // persist is false because CreateUser has already stored the name if that is configured; this
  // call only sets it on the returned user.
  return enhanceWithFriendlyName(ctx, user, friendly_name, false, svc, flow_log);
}

std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  // Past this check a non-blank character exists, so find_last_not_of below cannot return npos.
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

}  // namespace

// Defaults replace only an absent or null claim. An empty list, or a number, gives a new user no
// groups at all.
Result<std::vector<std::string>> initialGroupsFromClaims(const nlohmann::json* claim,
                                                         const std::vector<std::string>& defaults) {
  if (claim == nullptr || claim->is_null()) return defaults;
  std::vector<std::string> out;
  if (claim->is_array()) {
    for (const auto& g : *claim) {
      // One element that is not text rejects the whole list, and the names collected so far are
      // dropped.
      if (!g.is_string()) return Fail(Suffix(ErrInvalidFormat, ": initial groups must be strings"));
      out.push_back(g.get<std::string>());
    }
  } else if (claim->is_string()) {
    const std::string text = claim->get<std::string>();
    size_t pos = 0;
    // For "a, b,,c " (8 characters) pos goes 0, 2, 5, 6 and then 9, which ends the loop; the parts
    // are "a", " b", "" and "c ", giving a, b, c. At pos == size, substr is still valid and yields
    // an empty part.
    while (pos <= text.size()) {
      const size_t comma = std::min(text.find(',', pos), text.size());
      std::string part = TrimBlanks(std::string_view(text).substr(pos, comma - pos));
      if (!part.empty()) out.push_back(std::move(part));
      pos = comma + 1;
    }
  }
  return out;
}

Result<std::optional<model::User>> UserFromOIDCSession(const Context& ctx, const logging::Logger& log, Service& svc,
                                                       const CookieSessionValues& session, const OIDCConfig& cfg) {
  return UserFromClaims(ctx, log, svc, session, cfg, "sub", Flow{"id_token_claims", "oidc", false});
}

Result<std::optional<model::User>> UserFromSAMLSession(const Context& ctx, const logging::Logger& log, Service& svc,
                                                       const CookieSessionValues& session,
                                                       const CookieAuthConfig& cfg) {
  return UserFromClaims(ctx, log, svc, session, cfg.OIDC, cfg.ExternalUserIDClaimName,
                        Flow{"saml_token_claims", cfg.AuthSource, true});
}

}  // namespace vexmor::auth
