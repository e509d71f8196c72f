#pragma once
// What the package registers at start-up: the record types of its key patterns and its retries
// counter; and the text form of the stored records' enumerations.

#include <memory>
#include <string>

#include "platform/errors/errors.h"
#include "platform/metrics/metrics.h"

namespace vexmor::kv {
class RecordTypeRegistry;
}  // namespace vexmor::kv

namespace vexmor::graveler {

// The repository, branch, commit, tag and staged-entry patterns. Stops the process on a duplicate.
void RegisterRecordTypes(kv::RecordTypeRegistry& registry);

// "graveler_kv_retries" (label "operation"); nothing here counts retries.
const std::shared_ptr<metrics::CounterVec>& KVRetries();
Error RegisterMetrics(metrics::Registry& registry);

// The value's name in its enumeration, or its decimal digits when the enumeration has none.
std::string RepositoryStateText(int value);
std::string RepositoryTypeText(int value);
std::string BranchProtectionBlockedActionText(int value);
std::string PullRequestStatusText(int value);

}  // namespace vexmor::graveler
