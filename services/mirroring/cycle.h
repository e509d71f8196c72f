#pragma once
// What the three periodic loops share: the gate at the start of each cycle and the test for a
// vexmor server's "not found".

#include "pkg/logging/logging.h"
#include "platform/context/context.h"
#include "services/repoman/service.h"

namespace vexmor::mirroring {

// True when the cycle may run: the registry's enabled flag is set. A read error or a cleared flag
// is logged on the given logger (so the line carries the loop's fields) and skips the cycle.
bool ShouldSyncCycle(const Context& ctx, repoman::Service& registry, const logging::Logger& logger);

// Whether the loops may act on the mirror: its name follows today's repository-name rule. Older
// versions stored names such as ".." that would reach other names' keys ("promote/../" is a prefix
// of the requests of "../../etc") and paths; such an entry is logged on the given logger and left
// alone.
bool UsableMirrorName(const repoman::model::Mirror& mirror, const logging::Logger& logger);

// Whether err means "not found": the client's ErrNotFound in its chain, or an answer of 404.
bool IsNotFound(const Error& err);

}  // namespace vexmor::mirroring
