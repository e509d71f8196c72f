/*
 * Pairs the spelling of an operation with the details a commit records about it. Text becomes a
 * non-empty Name through ParseName, which checks it against the table of known names; an Operation
 * then carries that Name with its parameters and optional user data.
 */
#pragma once
// Names of the table operations that commit infos record.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/errors/errors.h"

namespace deltorn::op {

// The cause ParseName attaches to a failure, so callers can test for it with errors::Is while the
// message names the rejected text.
inline const vexmor::Error ErrInvalidName = vexmor::errors::New("not a valid Name");

// Holds either the empty text of a default Name, for which IsValid is false, or a text that
// ParseName accepted.
class Name {
 public:
  Name() = default;
  const std::string& String() const { return text_; }
  // Whether ParseName accepts the text.
  bool IsValid() const;
  bool operator==(const Name&) const = default;

 private:
  // Private so that a caller can't wrap unchecked text; ParseName gets in as a friend.
  explicit Name(std::string text) : text_(std::move(text)) {}
  std::string text_;
  friend vexmor::Result<Name> ParseName(std::string_view text);
};

// The Name of exactly this text (case matters), or "<text> is not a valid Name" wrapping
// ErrInvalidName.
vexmor::Result<Name> ParseName(std::string_view text);

inline constexpr std::string_view kWrite = "WRITE";
inline constexpr std::string_view kStreamingUpdate = "STREAMING_UPDATE";
inline constexpr std::string_view kDelete = "DELETE";
inline constexpr std::string_view kTruncate = "TRUNCATE";
inline constexpr std::string_view kConvert = "CONVERT";
inline constexpr std::string_view kMerge = "MERGE";
inline constexpr std::string_view kUpdate = "UPDATE";
inline constexpr std::string_view kCreateTable = "CREATE_TABLE";
inline constexpr std::string_view kReplaceTable = "REPLACE_TABLE";
inline constexpr std::string_view kSetTableProperties = "SET_TABLE_PROPERTIES";
inline constexpr std::string_view kUnsetTableProperties = "UNSET_TABLE_PROPERTIES";
inline constexpr std::string_view kAddColumns = "ADD_COLUMNS";
inline constexpr std::string_view kChangeColumn = "CHANGE_COLUMN";
inline constexpr std::string_view kReplaceColumns = "REPLACE_COLUMNS";
inline constexpr std::string_view kUpgradeProtocol = "UPGRADE_PROTOCOL";
inline constexpr std::string_view kUpgradeSchema = "UPGRADE_SCHEMA";
inline constexpr std::string_view kManualUpdate = "MANUAL_UPDATE";

struct Operation {
  ::deltorn::op::Name Name;
  std::map<std::string, nlohmann::json> Parameters;
  // Absent and present but empty are distinct states here.
  std::optional<std::map<std::string, std::string>> UserParameters;
  std::optional<std::string> UserMetadata;
};

}  // namespace deltorn::op
