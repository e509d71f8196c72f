#pragma once
// The object entry of a range record, the object path check, and the package's error values and
// metrics.

#include <memory>
#include <optional>
#include <string>

#include "pkg/graveler/graveler.h"
#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace catalog {
class Entry;
}

namespace vexmor::catalog {

using Entry = ::catalog::Entry;

// The text form of an address type: its name, or its number when it has none.
std::string AddressTypeName(int address_type);

// Decodes the data of a record value as an Entry. An absent value gives an absent entry; a decoding
// failure is the decoder's error, unwrapped. The identity is not looked at; empty data gives an
// entry whose fields are all zero.
Result<std::unique_ptr<Entry>> ValueToEntry(const graveler::Value* value);
// The same into entry, whose buffers are reused (a walk over many records parses them without
// allocating once they have grown). On failure entry is left unspecified.
Error ValueToEntry(const graveler::Value& value, Entry& entry);

// An object path within a repository.
using Path = std::string;

inline constexpr size_t kMaxPathLength = 1024;

inline const Error ErrInvalidDatasetDefinition = errors::New("invalid dataset definition");
// "<base>: <what>", wrapping the base.
inline Error DatasetDefinitionError(std::string_view what) {
  return errors::WithCauses(fmt::format("{}: {}", ErrInvalidDatasetDefinition.Message(), what),
                            {ErrInvalidDatasetDefinition});
}
inline const Error ErrUnsupportedFormatVersion = DatasetDefinitionError("unsupported format version");
inline const Error ErrNameRequired = DatasetDefinitionError("name is required");
inline const Error ErrInvalidTarget = DatasetDefinitionError("invalid target");
inline const Error ErrDuplicateTarget = DatasetDefinitionError("duplicate target");
inline const Error ErrNestedTarget = DatasetDefinitionError("nested target");
inline const Error ErrRefNotPinned = DatasetDefinitionError("ref must be pinned to a commit");
inline const Error ErrSourceLocatorMismatch = DatasetDefinitionError("source locator does not match type");
inline const Error ErrMissingPath = errors::Wrap(graveler::ErrRequiredValue, "missing path");

// Empty: the missing-path error. Longer than 1024 bytes: an error wrapping graveler::ErrInvalidValue.
Error ValidatePath(const Path& path);
// As ValidatePath, but an absent or empty path passes.
Error OptionalPathValidator(const std::optional<Path>& path);

// "vexmor_async_operations_running" {operation}, "vexmor_async_operation_duration_seconds"
// {operation, status}, "vexmor_async_operations_expired_total" {operation}: registered, and never
// updated in this system.
const std::shared_ptr<metrics::GaugeVec>& AsyncOperationsRunning();
const std::shared_ptr<metrics::HistogramVec>& AsyncOperationDuration();
const std::shared_ptr<metrics::CounterVec>& AsyncOperationsExpired();
Error RegisterMetrics(metrics::Registry& registry);

}  // namespace vexmor::catalog
