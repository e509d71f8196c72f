#pragma once
// AWS IAM assumed-role ARNs as external principal ids.

#include <string_view>

#include "platform/errors/errors.h"

namespace vexmor::auth::externalidp {

inline const Error ErrInvalidExternalPrincipalID = errors::New("invalid external principal ID");
inline const Error ErrInvalidIAMAssumedRole = errors::New(
    "invalid IAM assumed role ARN must match: "
    "'^arn:aws:sts::(?P<account_id>\\d{12}):assumed-role/(?P<role_name>[^/]+)/(?P<session_name>[^/]+)$'");

// An assumed-role ARN of a twelve-digit account with a role name and a session name.
bool IsIAMAssumedRoleWithSessionName(std::string_view arn);
// ARN-shaped (model::ValidateArn) and at most 1024 bytes; otherwise an error wrapping
// ErrInvalidExternalPrincipalID.
Error VerifyAssumedRoleARN(std::string_view arn);

}  // namespace vexmor::auth::externalidp
