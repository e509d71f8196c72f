#pragma once
// Resource authorizers: one action for one user, asked resource by resource or repository by
// repository without reading the policies again.

#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/authorize.h"
#include "pkg/auth/service.h"

namespace vexmor::auth {

// ErrInsufficientPermissions when no statement allows the action on anything; otherwise an
// authorizer that evaluates with "SourceIp" = req.ClientIP ahead of attrs (which must outlive it).
Result<std::shared_ptr<const ResourceAuthorizer>> newResourceAuthorizer(const Context& ctx,
                                                                        const AuthorizationRequest& req,
                                                                        const ConditionAttributes* attrs,
                                                                        const std::string& action,
                                                                        std::vector<model::Policy> policies);

// Some statement has the effect "allow" and an action pattern matching action.
bool HasActionOnAnyResource(const std::vector<model::Policy>& policies, const std::string& action);

// Whether the policy resource reaches the repository: under the repository ARN prefix, its first
// path segment as a wildcard pattern against the name; otherwise an ARN match against the
// repository's ARN.
bool resourceScopesRepo(const std::string& resource, const std::string& repository);

}  // namespace vexmor::auth
