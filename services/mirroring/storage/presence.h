#pragma once
// Presence checks: whether everything a commit refers to (its metarange, the ranges the metarange
// lists and the objects those ranges point to) has arrived in the destination storage. Each level
// answers one question through the same interface; the validator holds the top of the chain.

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/block/adapter.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"

namespace vexmor::mirroring::storage {

// Compared on every check of every record, so a value; its text ("present", "missing", "error")
// appears only where an answer is logged or shown.
enum class Status : unsigned char { Present, Missing, Error };
inline constexpr Status StatusPresent = Status::Present;
inline constexpr Status StatusMissing = Status::Missing;
inline constexpr Status StatusError = Status::Error;

std::string_view StatusText(Status status);
std::ostream& operator<<(std::ostream& out, Status status);

struct PresenceAnswer {
  Status status = StatusError;
  Error err;  // may accompany "error" (and, passed through from a lower level, "missing")
};

class Presence {
 public:
  virtual ~Presence() = default;
  virtual PresenceAnswer Has(const Context& ctx, const block::ObjectPointer& pointer) = 0;
};

// The one storage question the object level asks.
class ExistsAdapter {
 public:
  virtual ~ExistsAdapter() = default;
  virtual Result<bool> Exists(const Context& ctx, const block::ObjectPointer& pointer) = 0;
};

// Asks object storage directly.
class AdapterPresence final : public Presence {
 public:
  explicit AdapterPresence(std::shared_ptr<ExistsAdapter> adapter) : adapter_(std::move(adapter)) {}
  PresenceAnswer Has(const Context& ctx, const block::ObjectPointer& pointer) override;

 private:
  std::shared_ptr<ExistsAdapter> adapter_;
};

// A storage adapter seen as an ExistsAdapter.
std::shared_ptr<ExistsAdapter> AdapterExists(std::shared_ptr<block::Adapter> adapter);

}  // namespace vexmor::mirroring::storage
