#pragma once
// The two inputs of hook-run: an action file (YAML) and an event (JSON).

#include <memory>
#include <string>
#include <string_view>

#include "pkg/actions/properties.h"
#include "pkg/graveler/graveler.h"
#include "platform/errors/errors.h"

namespace vexmor::hookrun {

// Reads an action file: "name", "description", "on" (event type to {branches} or nothing) and
// "hooks" (id, type, description, if, properties). Plain scalars become booleans, numbers or
// null as YAML reads them; quoted ones stay texts. Nesting past 64 levels, or more than 100000
// values once aliases are expanded, is refused.
Result<actions::Action> ReadAction(std::string_view yaml);

// An event and the records it points to.
struct Event {
  graveler::Repository repository;
  graveler::RepositoryRecord repository_record;
  graveler::HookRecord record;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// Reads an event: {"run_id", "event_type", "repository_id", "storage_namespace", "source_ref",
// "branch_id", "commit_id", "pre_run_id", "tag_id", "merge_source", "commit": {"message",
// "committer", "meta_range_id", "creation_date" (RFC 3339), "version", "metadata": {text: text},
// "parents": [text]}}, every key optional; unknown keys are refused.
Result<std::unique_ptr<Event>> ReadEvent(std::string_view json);

}  // namespace vexmor::hookrun
