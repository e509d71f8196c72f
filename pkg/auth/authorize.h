#pragma once
// Policy evaluation: walks a permission tree against the statements of the policies that apply to
// a user. A matching "deny" wins over everything, a matching allow grants, and no match leaves the
// question open, which callers treat as a refusal. Authorisation never fails open: a condition that
// cannot be evaluated, an unreadable statement resource or an unknown node type is a deny. Pure
// computation over the call's own values: safe on any number of threads.

#include <optional>
#include <string>
#include <vector>

#include "pkg/auth/model/model.h"
#include "pkg/auth/service.h"
#include "pkg/logging/logging.h"
#include "pkg/permissions/permissions.h"

namespace vexmor::auth {

enum CheckResult : int { CheckAllowed = 3, CheckNeutral = 4, CheckDenied = 5 };

// What one evaluation refused; owned by its caller, appended to by the evaluator.
struct MissingPermissions {
  std::vector<std::string> Denied{};      // action patterns (or, for prefixes, actions) a deny hit
  std::vector<std::string> NotAllowed{};  // actions nothing allowed
  std::string String() const;
};

// The policy reading that authorisation needs of an auth service.
class PolicyFetcher {
 public:
  virtual ~PolicyFetcher() = default;
  virtual Result<model::Policy> GetPolicy(const Context& ctx, const std::string& name) = 0;
  virtual Result<Paged<model::Policy>> ListEffectivePolicies(const Context& ctx, const std::string& username,
                                                             const model::PaginationParams& params) = 0;
};

// Evaluates node for the user against the policies, in order. attrs and missing may be null. When
// attrs are given, "SourceIp" is added to this evaluation's log lines as "source_ip".
CheckResult CheckPermissions(const Context& ctx, const std::string& username,
                             const std::vector<model::Policy>& policies, const ConditionAttributes* attrs,
                             const permissions::Node& node, MissingPermissions* missing);

// The session's policies when the request has a session, else the user's effective policies; a
// failure is "auth service unavailable: <cause>".
Result<std::vector<model::Policy>> policiesForAuthorize(const Context& ctx, PolicyFetcher& fetcher,
                                                        const logging::Logger& log, const AuthorizationRequest& req);

// The named policies in order; names the service no longer knows are skipped with a warning.
Result<std::vector<model::Policy>> LoadSessionPolicies(const Context& ctx, PolicyFetcher& fetcher,
                                                       const std::vector<std::string>& names,
                                                       const logging::Logger& log);

// Authorize of the key-value service: the request's policies, "SourceIp" = ClientIP ahead of the
// caller's attributes, and a refusal that carries exactly ErrInsufficientPermissions.
Result<AuthorizationResponse> KVAuthorize(const Context& ctx, PolicyFetcher& fetcher, const logging::Logger& log,
                                          const AuthorizationRequest& req, const ConditionAttributes* attrs);

// The resource pattern with every "${user}" replaced by the user's name. The wildcard language has
// no escapes, so a name holding "*" or "?" would widen the pattern beyond the user's own name: for a
// granting statement (grants) the pattern then matches nothing (nullopt), while a refusing one keeps
// the wider pattern, which can only refuse more.
std::optional<std::string> ExpandUser(const std::string& pattern, const std::string& username, bool grants);

// Whether one of the statement's action patterns matches the action.
bool AnyActionMatches(const model::Statement& st, const std::string& action);

// Exposed for tests of the prefix rules.
bool resourceCoversPrefix(const std::string& policy_resource, const std::string& prefix_resource);
bool resourceIntersectsPrefix(const std::string& policy_resource, const std::string& prefix_resource);

}  // namespace vexmor::auth
