#pragma once
// The JSON description of an event that webhook and Airflow hooks send.

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/graveler/graveler.h"
#include "platform/errors/errors.h"

namespace vexmor::actions {

// Compact JSON in Go's forms, keys in a fixed order: event_type, event_time (now, in UTC, whole
// seconds), action_name, hook_id and repository_id always; branch_id, source_ref, tag_id,
// commit_id, commit_message, committer, commit_metadata (keys sorted) and merge_source only when
// not empty. Fails when the record names no repository.
Result<std::string> MarshalEventInformation(
    std::string_view action_name, std::string_view hook_id, const graveler::HookRecord& record,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vexmor::actions
