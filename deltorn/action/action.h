#pragma once
// The actions of a Delta transaction log and their one JSON line form. A commit file holds one
// action per line; each line is an object with a single key naming the action. Records are plain
// values: every operation here returns new records and never changes one in place.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "deltorn/types/data_type.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/url.h"

namespace deltorn::action {

using vexmor::Error;
using vexmor::Result;

using StringMap = std::map<std::string, std::string>;
// Free-form values of a commit's operation parameters; numbers read back as doubles.
using JsonMap = std::map<std::string, nlohmann::json>;

// The path of a file action parsed as a URL reference (relative paths are references too).
vexmor::Result<vexmor::httpclient::URL> PathAsUri(std::string_view path);

// Absent and empty differ on the wire for maps and lists written "always": absent is null.
using OptMap = std::optional<StringMap>;
using OptList = std::optional<std::vector<std::string>>;
// A file's partition values: a null value (JSON null, a null map value in a checkpoint) is none,
// which is not the empty text, and stays null wherever the file is written again.
using PartitionMap = std::map<std::string, std::optional<std::string>>;
using OptPartitionMap = std::optional<PartitionMap>;

struct SetTransaction {
  std::string AppId;
  int64_t Version = 0;
  std::optional<int64_t> LastUpdated;
  bool operator==(const SetTransaction&) const = default;
};

struct DeletionVector {
  std::string StorageType;
  std::string PathOrInlineDv;
  std::optional<int32_t> Offset;
  int32_t SizeInBytes = 0;
  int64_t Cardinality = 0;
  bool operator==(const DeletionVector&) const = default;
};

struct RemoveFile;

struct AddFile {
  std::string Path;  // relative to the table, or an absolute URI; URL-encoded
  bool DataChange = false;
  OptPartitionMap PartitionValues;
  int64_t Size = 0;
  int64_t ModificationTime = 0;
  std::string Stats;
  OptMap Tags;
  std::optional<::deltorn::action::DeletionVector> DeletionVector;
  std::optional<int64_t> BaseRowId;
  std::optional<int64_t> DefaultRowCommitVersion;

  bool IsDataChanged() const { return DataChange; }
  Result<vexmor::httpclient::URL> PathAsUri() const { return action::PathAsUri(Path); }
  // Every field copied, then Path and DataChange replaced.
  AddFile Copy(bool data_change, std::string path) const;
  RemoveFile Remove() const;
  // A tombstone of this file: the path, the given deletion time (now when none) and data-change
  // flag (true when none); nothing else.
  RemoveFile RemoveWithTimestamp(std::optional<int64_t> timestamp, std::optional<bool> data_change) const;
  bool operator==(const AddFile&) const = default;
};

struct RemoveFile {
  std::string Path;
  bool DataChange = false;
  std::optional<int64_t> DeletionTimestamp;
  bool ExtendedFileMetadata = false;
  OptPartitionMap PartitionValues;
  std::optional<int64_t> Size;
  OptMap Tags;
  std::string Stats;
  std::optional<::deltorn::action::DeletionVector> DeletionVector;
  std::optional<int64_t> BaseRowId;
  std::optional<int64_t> DefaultRowCommitVersion;

  bool IsDataChanged() const { return DataChange; }
  Result<vexmor::httpclient::URL> PathAsUri() const { return action::PathAsUri(Path); }
  RemoveFile Copy(bool data_change, std::string path) const;
  // DeletionTimestamp, or 0 when absent.
  int64_t DelTimestamp() const { return DeletionTimestamp.value_or(0); }
  bool operator==(const RemoveFile&) const = default;
};

struct Format {
  std::string Proviver;  // written under "provider"
  OptMap Options;
  bool operator==(const Format&) const = default;
};

struct Metadata {
  std::string ID;
  std::string Name;
  std::string Description;
  ::deltorn::action::Format Format;
  std::string SchemaString;
  OptList PartitionColumns;
  OptMap Configuration;
  std::optional<int64_t> CreatedTime;
  // The schema read from SchemaString; an empty text is a struct without fields, and a schema of
  // any other type than a struct is an error.
  Result<types::StructTypePtr> Schema() const;
  // The schema fields named by PartitionColumns, in that order; a name the schema lacks fails.
  Result<types::StructTypePtr> PartitionSchema() const;
  // The schema fields that are not partition columns, in schema order.
  Result<types::StructTypePtr> DataSchema() const;
  // Field by field; an absent map or list differs from an empty one.
  bool Equals(const Metadata& other) const { return *this == other; }
  bool operator==(const Metadata&) const = default;
};

struct Protocol {
  int32_t MinReaderVersion = 0;
  int32_t MinWriterVersion = 0;
  OptList ReaderFeatures;
  OptList WriterFeatures;
  // False for no other; an absent feature list equals an empty one; order matters.
  bool Equals(const Protocol* other) const;
};

struct AddCDCFile {
  std::string Path;
  bool DataChange = false;
  OptPartitionMap PartitionValues;
  int64_t Size = 0;
  OptMap Tags;
  bool IsDataChanged() const { return DataChange; }
  Result<vexmor::httpclient::URL> PathAsUri() const { return action::PathAsUri(Path); }
  bool operator==(const AddCDCFile&) const = default;
};

struct JobInfo {
  std::string JobID;
  std::string JobName;
  std::string RunId;
  std::string JobOwnerId;
  std::string TriggerType;
  bool operator==(const JobInfo&) const = default;
};

struct NotebookInfo {
  std::string NotebookId;
  bool operator==(const NotebookInfo&) const = default;
};

struct CommitInfo {
  std::optional<int64_t> Version;
  int64_t Timestamp = 0;
  std::optional<std::string> UserID;
  std::optional<std::string> UserName;
  std::string Operation;
  std::optional<JsonMap> OperationParameters;
  std::optional<JobInfo> Job;
  std::optional<NotebookInfo> Notebook;
  std::optional<std::string> ClusterId;
  std::optional<int64_t> ReadVersion;
  std::optional<std::string> IsolationLevel;
  std::optional<bool> IsBlindAppend;
  OptMap OperationMetrics;
  std::optional<std::string> UserMetadata;
  std::optional<std::string> EngineInfo;
  OptMap Tags;
  std::optional<std::string> TxnId;

  int64_t GetTimestamp() const { return Timestamp; }
  // REQUIRES: Version is set (records read from a commit file are stamped with Copy).
  int64_t GetVersion() const { return Version.value_or(-1); }
  CommitInfo WithTimestamp(int64_t t) const;
  CommitInfo Copy(int64_t version) const;
  bool operator==(const CommitInfo&) const = default;
};

struct DomainMetadata {
  std::string Domain;
  std::string Configuration;
  bool Removed = false;
  bool operator==(const DomainMetadata&) const = default;
};

// One of the eight records, in the order of SingleAction's fields.
using Action =
    std::variant<SetTransaction, AddFile, RemoveFile, Metadata, Protocol, AddCDCFile, CommitInfo, DomainMetadata>;

// One log line: a well-formed line sets exactly one field.
struct SingleAction {
  std::optional<SetTransaction> Txn;
  std::optional<AddFile> Add;
  std::optional<RemoveFile> Remove;
  std::optional<Metadata> MetaData;
  std::optional<::deltorn::action::Protocol> Protocol;
  std::optional<AddCDCFile> Cdc;
  std::optional<::deltorn::action::CommitInfo> CommitInfo;
  std::optional<::deltorn::action::DomainMetadata> DomainMetadata;

  // The first set of add, remove, metaData, txn, protocol, cdc, commitInfo, domainMetadata; the
  // second form moves it out instead of copying its strings and maps.
  std::optional<Action> Unwrap() const&;
  std::optional<Action> Unwrap() &&;
};

SingleAction Wrap(const Action& action);

// The action as one log line (no line ending); an encoding failure is JsonMarshalError.
Result<std::string> Json(const Action& action);
// The Json line of each action in order; the first failure stops it.
Result<std::vector<std::string>> UtilFnMapToString(const std::vector<Action>& actions);

// Decodes one log line. A line that sets no known action, or a blank line, yields none; a decoding failure is
// JsonUnmarshalError. Lines nested deeper than kMaxJsonDepth are refused before decoding.
Result<std::optional<Action>> FromJson(std::string_view line);
// The whole line as a SingleAction, every field decoded; a blank line is an empty one.
Result<SingleAction> DecodeSingleAction(std::string_view line);

// A new table's metadata: a random id, provider "parquet" with no options, an empty configuration
// and the current time as creation time.
Metadata DefaultMetadata();

// Fails when the table properties carry a protocol version ("delta.minReaderVersion" first, then
// "delta.minWriterVersion"), with ErrAssertionFailed as base.
Error CheckMetadataProtocolProperties(const Metadata& metadata);

// Fails when this library cannot read a table of that protocol: reader version 1 and no protocol
// are fine, version 3 when every reader feature is supported; any other version is invalid.
Error assertProtocolRead(const Protocol* protocol);

inline constexpr int kMaxJsonDepth = 1000;

// Whether action is a file action (add, remove or cdc).
bool IsFileAction(const Action& action);

}  // namespace deltorn::action
