#pragma once
// Error values of the AWS IAM login flow of the external authentication service. This service
// declares them so that they keep their identities beside that service's other values; nothing
// here raises them.

#include "platform/errors/errors.h"

namespace vexmor::auth::awsiam {

inline const Error ErrCacheDirCreation = errors::New("failed to create cache dir");
inline const Error ErrInvalidTokenFormat = errors::New("token format is invalid");

}  // namespace vexmor::auth::awsiam
