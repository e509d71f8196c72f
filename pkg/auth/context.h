#pragma once
// Who a request comes from, as authentication left it in the request's context: the user, the
// login session the credentials named (if any) and the principal made of them.

#include <memory>
#include <string>

#include "pkg/auth/model/model.h"
#include "platform/context/context.h"

namespace vexmor::auth {

struct Principal {
  std::string Type{};       // "user" or "session"
  std::string Subject{};    // the user name, or the session's subject
  std::string SessionID{};  // empty for "user"
};

Context WithUser(const Context& ctx, std::shared_ptr<model::User> user);
// Null when the context holds no user.
std::shared_ptr<model::User> GetUser(const Context& ctx);

Context WithSession(const Context& ctx, std::shared_ptr<model::Session> session);
std::shared_ptr<model::Session> GetSession(const Context& ctx);

Context WithPrincipal(const Context& ctx, Principal principal);
// Null when the context holds no principal.
const Principal* GetPrincipal(const Context& ctx);

}  // namespace vexmor::auth
