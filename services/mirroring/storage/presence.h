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
  // A hint that a question about pointer follows soon: a level may start on what answering it needs
  // (a cache brings its index entry into the processor's cache while the asker does other work).
  // Never changes an answer; most levels ignore it.
  virtual void Expect(const block::ObjectPointer& pointer) { (void)pointer; }
};

// Asks object storage directly: the object level, under its cache. It calls the adapter itself,
// with no interface between: the return from each call after the storage's system call is paid
// for on every object of a walk.
class AdapterPresence final : public Presence {
 public:
  explicit AdapterPresence(std::shared_ptr<block::Adapter> adapter) : adapter_(std::move(adapter)) {}
  PresenceAnswer Has(const Context& ctx, const block::ObjectPointer& pointer) override;

 private:
  std::shared_ptr<block::Adapter> adapter_;
};

}  // namespace vexmor::mirroring::storage
