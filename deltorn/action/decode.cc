// Decoding log lines into actions.

#include <fmt/format.h>

#include "deltorn/action/action.h"
#include "deltorn/action/json_read.h"
#include "deltorn/errno/errno.h"
#include "deltorn/internal/util/util.h"

namespace deltorn::action {

namespace detail {

// Each F entry ties a JSON key to the field of out it belongs to. The keys are the log's spelling,
// not the member names, so renaming a member must leave its key alone.
Error Read(const Doc& j, SetTransaction& out) {
  return ReadRecord(j, {F("appId", out.AppId), F("version", out.Version), F("lastUpdated", out.LastUpdated)});
}

Error Read(const Doc& j, AddFile& out) {
  return ReadRecord(j, {F("path", out.Path), F("dataChange", out.DataChange), F("partitionValues", out.PartitionValues),
                        F("size", out.Size), F("modificationTime", out.ModificationTime), F("stats", out.Stats),
                        F("tags", out.Tags), F("deletionVector", out.DeletionVector), F("baseRowId", out.BaseRowId),
                        F("defaultRowCommitVersion", out.DefaultRowCommitVersion)});
}

Error Read(const Doc& j, RemoveFile& out) {
  return ReadRecord(
      j, {F("path", out.Path), F("dataChange", out.DataChange), F("deletionTimestamp", out.DeletionTimestamp),
          F("extendedFileMetadata", out.ExtendedFileMetadata), F("partitionValues", out.PartitionValues),
          F("size", out.Size), F("tags", out.Tags), F("stats", out.Stats), F("deletionVector", out.DeletionVector),
          F("baseRowId", out.BaseRowId), F("defaultRowCommitVersion", out.DefaultRowCommitVersion)});
}

// The schema is kept as the text found in the line; turning it into a struct type is left to
// Schema().
Error Read(const Doc& j, Metadata& out) {
  return ReadRecord(j,
                    {F("id", out.ID), F("name", out.Name), F("description", out.Description), F("format", out.Format),
                     F("schemaString", out.SchemaString), F("partitionColumns", out.PartitionColumns),
                     F("configuration", out.Configuration), F("createdTime", out.CreatedTime)});
}

Error Read(const Doc& j, Protocol& out) {
  return ReadRecord(j, {F("minReaderVersion", out.MinReaderVersion), F("minWriterVersion", out.MinWriterVersion),
                        F("readerFeatures", out.ReaderFeatures), F("writerFeatures", out.WriterFeatures)});
}

Error Read(const Doc& j, AddCDCFile& out) {
  return ReadRecord(j, {F("path", out.Path), F("dataChange", out.DataChange), F("partitionValues", out.PartitionValues),
                        F("size", out.Size), F("tags", out.Tags)});
}

Error Read(const Doc& j, CommitInfo& out) {
  return ReadRecord(j, {F("version", out.Version), F("timestamp", out.Timestamp), F("userId", out.UserID),
                        F("userName", out.UserName), F("operation", out.Operation),
                        F("operationParameters", out.OperationParameters), F("job", out.Job),
                        F("notebook", out.Notebook), F("clusterId", out.ClusterId), F("readVersion", out.ReadVersion),
                        F("isolationLevel", out.IsolationLevel), F("isBlindAppend", out.IsBlindAppend),
                        F("operationMetrics", out.OperationMetrics), F("userMetadata", out.UserMetadata),
                        F("engineInfo", out.EngineInfo), F("tags", out.Tags), F("txnId", out.TxnId)});
}

Error Read(const Doc& j, DomainMetadata& out) {
  return ReadRecord(j, {F("domain", out.Domain), F("configuration", out.Configuration), F("removed", out.Removed)});
}

namespace {

// The outermost level of a line, where the key names the action and the value is its record. When
// several keys are set, the order in UnwrapFrom decides which one counts.
Error ReadSingle(const Doc& j, SingleAction& out) {
  return ReadRecord(j, {F("txn", out.Txn), F("add", out.Add), F("remove", out.Remove), F("metaData", out.MetaData),
                        F("protocol", out.Protocol), F("cdc", out.Cdc), F("commitInfo", out.CommitInfo),
                        F("domainMetadata", out.DomainMetadata)});
}

}  // namespace
}  // namespace detail

// Works in steps: blank check, depth check, parse, field reading. A failing step returns at once
// with its cause wrapped in JsonUnmarshalError, so a half-filled record never reaches the caller.
Result<SingleAction> DecodeSingleAction(std::string_view line) {
  // Other writers leave blank lines in commit files (a trailing line feed too many, a file joined
  // by hand); a blank line holds no action, like a line of an unknown kind.
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return SingleAction{};
  // Must come before parse, so that a line nested too deeply is refused while it is still text.
  if (auto e = internal::util::CheckJsonDepth(line, kMaxJsonDepth)) return vexmor::Fail(err::JsonUnmarshalError(e));
  detail::Doc doc;
  try {
    // parse throws on malformed text; the catch turns that into a Result like the other failures.
    doc = detail::Doc::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return vexmor::Fail(err::JsonUnmarshalError(vexmor::errors::New(e.what())));
  }
  SingleAction out;
  if (auto e = detail::ReadSingle(doc, out)) return vexmor::Fail(err::JsonUnmarshalError(e));
  return out;
}

// A blank line is a success holding an empty optional, so callers must test both the Result and
// the optional inside it.
Result<std::optional<Action>> FromJson(std::string_view line) {
  auto single = DecodeSingleAction(line);
  if (!single) return vexmor::Fail(single.error());
  // single is local and not used again, so its contents can be moved out.
  return std::move(*single).Unwrap();
}

namespace {

// One body serves both Unwrap forms: std::forward yields a const field for the copying form and a
// movable one for the other. Only the branch taken moves anything. A moved-from optional still
// tests as set, so an object unwrapped by move must not be unwrapped again.
template <typename Single>
std::optional<Action> UnwrapFrom(Single&& s) {
  // The order matters when several fields are set: a line with both add and commitInfo yields the
  // AddFile. It differs from the order of SingleAction's fields, where Txn comes first.
  if (s.Add) return Action(*std::forward<Single>(s).Add);
  if (s.Remove) return Action(*std::forward<Single>(s).Remove);
  if (s.MetaData) return Action(*std::forward<Single>(s).MetaData);
  if (s.Txn) return Action(*std::forward<Single>(s).Txn);
  if (s.Protocol) return Action(*std::forward<Single>(s).Protocol);
  if (s.Cdc) return Action(*std::forward<Single>(s).Cdc);
  if (s.CommitInfo) return Action(*std::forward<Single>(s).CommitInfo);
  if (s.DomainMetadata) return Action(*std::forward<Single>(s).DomainMetadata);
  return std::nullopt;
}

}  // namespace

std::optional<Action> SingleAction::Unwrap() const& { return UnwrapFrom(*this); }
// *this is an lvalue even in the && form, so without std::move this would copy.
std::optional<Action> SingleAction::Unwrap() && { return UnwrapFrom(std::move(*this)); }

}  // namespace deltorn::action
