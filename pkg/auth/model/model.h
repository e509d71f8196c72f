#pragma once
// The in-memory auth records that every auth component passes around, the rules that belong to
// them, and the validators of names, actions, ARNs and effects. Their stored forms and the
// conversions are in convert.h, which brings in the generated protobuf code.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vexmor::kv {
class RecordTypeRegistry;
}  // namespace vexmor::kv

namespace vexmor::auth::model {

inline const Error ErrAuthValidation = errors::New("validation error");
inline const Error ErrInvalidStatementsSource = errors::New("invalid statements src format");
// Password hashing.
inline const Error ErrPasswordTooLong = errors::New("password length exceeds 72 bytes");
inline const Error ErrPasswordInvalid = errors::New("password contains a NUL byte");
inline const Error ErrMismatchedHashAndPassword = errors::New("hashedPassword is not the hash of the given password");
inline const Error ErrMalformedHash = errors::New("malformed password hash");

// Nanosecond time points in UTC; an absent stored time stamp reads as the Unix epoch.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct User {
  Time CreatedAt{};
  std::string Username{};
  std::optional<std::string> FriendlyName{};
  std::optional<std::string> Email{};
  std::string EncryptedPassword{};  // bcrypt hash; empty for a user without a password
  std::string Source{};
  std::optional<std::string> ExternalID{};

  // The e-mail when present and not empty, else the user name.
  std::string Committer() const;
  // Replaces EncryptedPassword with a bcrypt hash (cost 10) of password; on failure the user is
  // unchanged.
  Error UpdatePassword(std::string_view password);
  // None when password matches EncryptedPassword; a mismatch and a malformed hash both fail.
  Error Authenticate(std::string_view password) const;
};

// A group's ID is its name, equal to DisplayName.
struct Group {
  std::string ID{};
  Time CreatedAt{};
  std::string DisplayName{};
  std::optional<std::string> Description{};
};

// Operator name -> attribute name -> accepted values.
using Conditions = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

struct Statement {
  std::string Effect{};               // "allow" or "deny"
  std::vector<std::string> Action{};  // action names or patterns
  std::string Resource{};             // one ARN pattern, or a JSON array of them written as text
  Conditions Condition{};
};

using Statements = std::vector<Statement>;

struct ACL {
  std::string Permission{};
};

struct Policy {
  Time CreatedAt{};
  std::string DisplayName{};
  ::vexmor::auth::model::Statements Statement{};
  ::vexmor::auth::model::ACL ACL{};
};

struct BaseCredential {
  std::string AccessKeyID{};
  // The clear secret: only where an operation says it is returned; never written anywhere.
  std::string SecretAccessKey{};
  // The secret as the secret store sealed it; the only form that is stored.
  std::string SecretAccessKeyEncryptedBytes{};
  Time IssuedDate{};
};

struct Credential : BaseCredential {
  std::string Username{};
};

struct Session {
  std::string ID{};
  std::string Subject{};
  std::vector<std::string> Groups{};
  std::vector<std::string> PolicyIDs{};
  std::string Source{};
  Time CreatedAt{};
  Time ExpiresAt{};
  std::optional<std::map<std::string, std::string>> Metadata{};
};

struct ExternalPrincipal {
  std::string ID{};
  std::string UserID{};
};

// Records as the key-value message iterators decoded them, all of one message type.
using MessageList = std::vector<std::shared_ptr<google::protobuf::Message>>;

struct PaginationParams {
  std::string Prefix{};
  std::string After{};
  int64_t Amount = 0;
};

struct Paginator {
  int64_t Amount = 0;
  std::string NextPageToken{};
};

// A user, group or policy name: not empty, no "/" anywhere (names become key parts).
Error ValidateAuthEntityID(std::string_view name);
Error ValidateActionName(std::string_view name);
// Exactly "*", or a text beginning "arn:" with at least five ":" in all.
Error ValidateArn(std::string_view arn);
// Exactly "allow" or "deny", lower case.
Error ValidateStatementEffect(std::string_view effect);

// Registers the record types of the "auth" key patterns this package owns; once, at start-up.
void RegisterRecordTypes(kv::RecordTypeRegistry& registry);

}  // namespace vexmor::auth::model
