#include "pkg/auth/context.h"

namespace vexmor::auth {
namespace {

// The context keys "user", "session" and "principal".
const ContextKey<std::shared_ptr<model::User>> kUserKey;
const ContextKey<std::shared_ptr<model::Session>> kSessionKey;
const ContextKey<Principal> kPrincipalKey;

}  // namespace

Context WithUser(const Context& ctx, std::shared_ptr<model::User> user) {
  return context::WithValue(ctx, kUserKey, std::move(user));
}

std::shared_ptr<model::User> GetUser(const Context& ctx) {
  const auto* user = ctx.Value(kUserKey);
  return user == nullptr ? nullptr : *user;
}

Context WithSession(const Context& ctx, std::shared_ptr<model::Session> session) {
  return context::WithValue(ctx, kSessionKey, std::move(session));
}

std::shared_ptr<model::Session> GetSession(const Context& ctx) {
  const auto* session = ctx.Value(kSessionKey);
  return session == nullptr ? nullptr : *session;
}

Context WithPrincipal(const Context& ctx, Principal principal) {
  return context::WithValue(ctx, kPrincipalKey, std::move(principal));
}

const Principal* GetPrincipal(const Context& ctx) { return ctx.Value(kPrincipalKey); }

}  // namespace vexmor::auth
