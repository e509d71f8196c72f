/*
 * Turns the data bytes of graveler records into protobuf entries, checks object paths, and holds
 * the three async-operation metric collectors. The pointer form of ValueToEntry deals with absence
 * and allocation and leaves the parsing to the reference form; the optional path check likewise
 * defers to ValidatePath once it has ruled out an absent or empty path. Collectors are built on
 * first use and shared from then on, and RegisterMetrics hands those same objects to a registry.
 */
#include "pkg/catalog/catalog.h"

#include "pkg/catalog/catalog.pb.h"

namespace vexmor::catalog {

std::string AddressTypeName(int address_type) {
  // A number outside the enum has no generated name, so it is tested first and falls through to
  // its decimal text: 2 gives "FULL", 7 gives "7".
  if (::catalog::Entry::AddressType_IsValid(address_type)) {
    return ::catalog::Entry::AddressType_Name(static_cast<::catalog::Entry::AddressType>(address_type));
  }
  return std::to_string(address_type);
}

Result<std::unique_ptr<Entry>> ValueToEntry(const graveler::Value* value) {
  if (value == nullptr) return nullptr;
  auto entry = std::make_unique<Entry>();
  // On failure the partly filled entry is destroyed with its unique_ptr and never reaches the
  // caller.
  if (Error err = ValueToEntry(*value, *entry)) return Fail(err);
  return entry;
}

Error ValueToEntry(const graveler::Value& value, Entry& entry) {
  if (!entry.ParseFromString(value.Data)) return errors::New("proto: cannot parse invalid wire-format data");
  return {};
}

Error ValidatePath(const Path& path) {
  if (path.empty()) return ErrMissingPath;
  // size() counts bytes, not characters, so multi-byte UTF-8 text reaches the limit sooner.
  if (path.size() > kMaxPathLength) {
    return errors::WithCauses(fmt::format("{}: {} is above maximum length ({})", graveler::ErrInvalidValue.Message(),
                                          path.size(), kMaxPathLength),
                              {graveler::ErrInvalidValue});
  }
  return {};
}

Error OptionalPathValidator(const std::optional<Path>& path) {
  if (!path || path->empty()) return {};
  return ValidatePath(*path);
}

const std::shared_ptr<metrics::GaugeVec>& AsyncOperationsRunning() {
  static const auto gauge = metrics::NewGaugeVec(
      {.name = "vexmor_async_operations_running", .help = "Number of async operations currently running"},
      {"operation"});
  return gauge;
}

const std::shared_ptr<metrics::HistogramVec>& AsyncOperationDuration() {
  static const auto histogram =
      metrics::NewHistogramVec({.name = "vexmor_async_operation_duration_seconds",
                                .help = "Duration of async operations from start to completion",
                                .buckets = {0.1, 0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}},
                               {"operation", "status"});
  return histogram;
}

const std::shared_ptr<metrics::CounterVec>& AsyncOperationsExpired() {
  static const auto counter =
      metrics::NewCounterVec({.name = "vexmor_async_operations_expired_total",
                              .help = "Total number of async operations that expired without completing"},
                             {"operation"});
  return counter;
}

Error RegisterMetrics(metrics::Registry& registry) {
  const std::shared_ptr<const metrics::Collector> collectors[] = {AsyncOperationsRunning(), AsyncOperationDuration(),
                                                                  AsyncOperationsExpired()};
  // Stops at the first refusal; collectors registered before it are not taken back out.
  for (const auto& c : collectors) {
    if (Error err = registry.Register(c)) return err;
  }
  return {};
}

}  // namespace vexmor::catalog
