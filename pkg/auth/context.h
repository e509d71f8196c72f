#pragma once
// The authenticated user of a request, as the authentication middleware leaves it in the request's
// context for the handlers after it.

#include "pkg/auth/model/model.h"
#include "platform/context/context.h"

namespace vexmor::auth {

Context WithUser(const Context& ctx, model::User user);
// The user stored by WithUser in ctx or an ancestor; null when the request is not authenticated.
// The pointer lives as long as ctx.
const model::User* GetUser(const Context& ctx);

}  // namespace vexmor::auth
