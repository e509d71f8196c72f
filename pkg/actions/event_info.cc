/*
 * Turns a hook record into the JSON object that describes its event, writing straight into a
 * gojson writer. Keys appear in the order of the calls, so moving a line changes the output. The
 * identifying fields are written unconditionally, the rest only when they hold something.
 */
#include "pkg/actions/event_info.h"

#include "platform/gojson/gojson.h"
#include "platform/text/text.h"

namespace vexmor::actions {

Result<std::string> MarshalEventInformation(std::string_view action_name, std::string_view hook_id,
                                            const graveler::HookRecord& record,
                                            std::chrono::system_clock::time_point now) {
  // Must come before any writing, as repository_id is read through this pointer below.
  if (record.Repository == nullptr) return Fail(errors::New("hook record has no repository"));
  gojson::Writer w;
  w.BeginObject();
  w.Key("event_type").String(record.EventType.String());
  w.Key("event_time").String(text::FormatRFC3339(std::chrono::time_point_cast<text::Duration>(now)));
  w.Key("action_name").String(action_name);
  w.Key("hook_id").String(hook_id);
  w.Key("repository_id").String(record.Repository->RepositoryID.String());
  // Leaves out the key together with the value, so a receiver sees no "tag_id" at all instead of
  // an empty one.
  auto optional = [&w](std::string_view key, std::string_view value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  optional("branch_id", record.BranchID.String());
  optional("source_ref", record.SourceRef.String());
  optional("tag_id", record.TagID.String());
  optional("commit_id", record.CommitID.String());
  optional("commit_message", record.Commit.Message);
  optional("committer", record.Commit.Committer);
  // Without this test a commit with no metadata would give an empty object.
  if (!record.Commit.Metadata.empty()) {
    w.Key("commit_metadata").BeginObject();
    for (const auto& [key, value] : record.Commit.Metadata) w.Key(key).String(value);
    w.EndObject();
  }
  optional("merge_source", record.MergeSource.String());
  w.EndObject();
  return w.Take();
}

}  // namespace vexmor::actions
