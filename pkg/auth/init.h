#pragma once
// What the auth package registers once at start-up, from main, in a fixed order.

#include <memory>

#include "platform/errors/errors.h"

namespace vexmor::kv {
class RecordTypeRegistry;
}  // namespace vexmor::kv

namespace vexmor::gob {
class Registry;
}  // namespace vexmor::gob

namespace vexmor::metrics {
class Registry;
class Collector;
}  // namespace vexmor::metrics

namespace vexmor::auth {

// The "auth" key patterns this package owns beside those of model: the external-principal index
// and two installation records that nothing here reads or writes. Stops the process on a duplicate.
void RegisterRecordTypes(kv::RecordTypeRegistry& registry);

// The typed values of single-sign-on cookie sessions: the claims type under kClaimsTypeName (the
// login service's name for it), and Go's generic map from text to any value and list of any values,
// under the names Go gives them. Fails on a second registration.
Error RegisterCookieTypes(gob::Registry& registry);

// "auth_request_duration_seconds" (labels "operation", "success"); declared, recorded by nothing.
Error RegisterMetrics(metrics::Registry& registry);

}  // namespace vexmor::auth
