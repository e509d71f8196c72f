#include "pkg/auth/context.h"

namespace vexmor::auth {
namespace {
// The "user" value of a request context.
const ContextKey<model::User> kUserKey;
}  // namespace

Context WithUser(const Context& ctx, model::User user) { return context::WithValue(ctx, kUserKey, std::move(user)); }

const model::User* GetUser(const Context& ctx) { return ctx.Value(kUserKey); }

}  // namespace vexmor::auth
