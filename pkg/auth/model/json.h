#pragma once
// The JSON forms of the auth records (as a log field writes them) and the database-value form of a
// statement list. Declared keys are used where the records declare them, other fields go under
// their own names, and secrets are never written.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "pkg/auth/model/model.h"

namespace vexmor::auth::model {

using OrderedJson = nlohmann::ordered_json;

OrderedJson ToJSON(const User& u);
OrderedJson ToJSON(const Group& g);
OrderedJson ToJSON(const Policy& p);
OrderedJson ToJSON(const Statement& s);
// The access key and its dates; neither the clear nor the sealed secret.
OrderedJson ToJSON(const Credential& c);
OrderedJson ToJSON(const ExternalPrincipal& p);
OrderedJson ToJSON(const Session& s);

// A value as a relational driver hands it over.
struct DatabaseValue {
  enum class Kind { Null, Bytes, Text, Integer } kind = Kind::Null;
  std::string data{};
};

// The statements as the bytes of a compact JSON array ("[]" for no list at all): per statement
// "Effect", "Action", "Resource" and, when it has any, "Condition" with its keys in byte order.
Result<std::string> StatementsValue(const Statements* statements);
// Null leaves the list as it was; bytes are decoded as that JSON; anything else is
// ErrInvalidStatementsSource.
Error ScanStatements(Statements& statements, const DatabaseValue& value);

}  // namespace vexmor::auth::model
