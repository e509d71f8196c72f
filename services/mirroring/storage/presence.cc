/*
 * Puts a presence question to the block adapter and turns its reply into one of three statuses,
 * each with a text for logs.
 */
#include "services/mirroring/storage/presence.h"

#include <ostream>

namespace vexmor::mirroring::storage {

std::string_view StatusText(Status status) {
  switch (status) {
    case Status::Present: return "present";
    case Status::Missing: return "missing";
    case Status::Error: break;
  }
  return "error";
}

std::ostream& operator<<(std::ostream& out, Status status) { return out << StatusText(status); }

PresenceAnswer AdapterPresence::Has(const Context& ctx, const block::ObjectPointer& pointer) {
  auto exists = adapter_->Exists(ctx, pointer);
  // A failed lookup answers error with its cause, never missing.
  if (!exists) return {StatusError, exists.error()};
  return {*exists ? StatusPresent : StatusMissing, {}};
}

}  // namespace vexmor::mirroring::storage
