/*
 * Adds the package's own entries to three registries that the caller passes in: key patterns,
 * cookie value types and one request histogram. Registration works once per registry, as a repeat
 * is refused; the histogram itself is shared by the whole process.
 */
#include "pkg/auth/init.h"

#include "pkg/auth/sso.h"
#include "pkg/kv/record_types.h"
#include "pkg/kv/secondary_index.pb.h"
#include "platform/gob/gob.h"
#include "platform/metrics/metrics.h"

namespace vexmor::auth {
namespace {

const std::shared_ptr<metrics::HistogramVec>& RequestDuration() {
  // Built on the first call and then kept, so later calls return the same object.
  static const auto histogram =
      metrics::NewHistogramVec({.name = "auth_request_duration_seconds",
                                .help = "request durations for auth",
                                .buckets = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 30, 60}},
                               {"operation", "success"});
  return histogram;
}

}  // namespace

void RegisterRecordTypes(kv::RecordTypeRegistry& registry) {
  registry.MustRegisterType("auth", "externalPrincipal",
                            &io::quintaris::vexmor::kv::SecondaryIndex::default_instance());
  registry.MustRegisterType("auth", "installation_id", nullptr);
  registry.MustRegisterType("auth", "setup_timestamp", nullptr);
}

Error RegisterCookieTypes(gob::Registry& registry) {
  // Same shape as the generic map below; the type name Claims sets it apart.
  const auto claims = gob::MapOf(gob::StringType(), gob::InterfaceType(), "Claims");
  for (auto& [name, type] : std::initializer_list<std::pair<std::string, gob::TypePtr>>{
           {std::string(kClaimsTypeName), claims},
           {"map[string]interface {}", gob::MapOf(gob::StringType(), gob::InterfaceType())},
           {"[]interface {}", gob::SliceOf(gob::InterfaceType())}}) {
    // Stops at the first failure and does not take back names already registered.
    if (Error err = registry.Register(name, type)) return err;
  }
  return {};
}

Error RegisterMetrics(metrics::Registry& registry) { return registry.Register(RequestDuration()); }

}  // namespace vexmor::auth
