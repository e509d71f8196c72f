/*
 * Puts a fresh LookupScope into a derived context and finds it again by a private key, without
 * extra parameters in between.
 */
#include "pkg/block/lookup_scope.h"

namespace vexmor::block {

namespace {

const ContextKey<std::shared_ptr<LookupScope>> kLookupScopeKey;

}  // namespace

Context WithLookupScope(const Context& ctx) {
  return context::WithValue(ctx, kLookupScopeKey, std::make_shared<LookupScope>());
}

LookupScope* LookupScopeOf(const Context& ctx) {
  const auto* scope = ctx.Value(kLookupScopeKey);
  return scope == nullptr ? nullptr : scope->get();
}

}  // namespace vexmor::block
