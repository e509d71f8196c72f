/*
 * Turns auth records into JSON objects with their keys in the order written, and converts
 * statement lists to and from database bytes. StatementsValue joins the statements' objects into
 * one array, and ScanStatements reads such an array back one statement at a time. In both
 * directions the JSON library's exceptions come out as error values.
 */
#include "pkg/auth/model/json.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "platform/text/text.h"

namespace vexmor::auth::model {

namespace {

OrderedJson TimeText(model::Time t) { return text::FormatRFC3339Nano(t); }

// An unset value is written as null and a set but empty string as "", so the two stay distinct.
template <typename T>
OrderedJson Optional(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// The member of obj named key, matched exactly or else without regard to case, as the records'
// decoder matches them; null when absent.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // The exact key wins when an object holds both "effect" and "Effect".
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [name, value] : obj.items()) {
    // strncasecmp compares at most key.size() characters, so without the size test "Effects" would
    // pass for "Effect".
    if (name.size() == key.size() && strncasecmp(name.data(), key.data(), key.size()) == 0) return &value;
  }
  return nullptr;
}

Result<Statement> StatementFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(errors::New("json: cannot unmarshal into a statement: not an object"));
  Statement s;
  // Missing and null members keep the defaults of Statement. A wrong type throws, for example
  // Action given as the string "fs:*" instead of an array, and becomes an error below.
  try {
    if (const auto* v = Member(j, "Effect"); v && !v->is_null()) s.Effect = v->get<std::string>();
    if (const auto* v = Member(j, "Action"); v && !v->is_null()) s.Action = v->get<std::vector<std::string>>();
    if (const auto* v = Member(j, "Resource"); v && !v->is_null()) s.Resource = v->get<std::string>();
    if (const auto* v = Member(j, "Condition"); v && !v->is_null()) s.Condition = v->get<Conditions>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Errorf("json: cannot unmarshal statement: {}", e.what()));
  }
  return s;
}

}  // namespace

OrderedJson ToJSON(const User& u) {
  return {{"CreatedAt", TimeText(u.CreatedAt)},
          {"display_name", u.Username},
          {"friendly_name", Optional(u.FriendlyName)},
          {"email", Optional(u.Email)},
          {"encrypted_password",
           u.EncryptedPassword.empty() ? OrderedJson(nullptr) : OrderedJson(text::Base64Encode(u.EncryptedPassword))},
          {"source", u.Source},
          {"external_id", Optional(u.ExternalID)}};
}

OrderedJson ToJSON(const Group& g) {
  return {{"ID", g.ID},
          {"CreatedAt", TimeText(g.CreatedAt)},
          {"display_name", g.DisplayName},
          {"description", Optional(g.Description)}};
}

OrderedJson ToJSON(const Statement& s) {
  OrderedJson j = {{"Effect", s.Effect}, {"Action", s.Action}, {"Resource", s.Resource}};
  // Left out when empty; StatementFromJSON reads the missing key back as no condition.
  if (!s.Condition.empty()) j["Condition"] = s.Condition;
  return j;
}

OrderedJson ToJSON(const Policy& p) {
  // Has to start as an array: a default value is null, and a policy without statements would then
  // be written as null instead of [].
  OrderedJson statements = OrderedJson::array();
  for (const auto& s : p.Statement) statements.push_back(ToJSON(s));
  return {{"CreatedAt", TimeText(p.CreatedAt)},
          {"display_name", p.DisplayName},
          {"Statement", std::move(statements)},
          {"acl", {{"permission", p.ACL.Permission}}}};
}

OrderedJson ToJSON(const Credential& c) {
  return {{"Username", c.Username}, {"AccessKeyID", c.AccessKeyID}, {"IssuedDate", TimeText(c.IssuedDate)}};
}

OrderedJson ToJSON(const ExternalPrincipal& p) { return {{"id", p.ID}, {"user_id", p.UserID}}; }

OrderedJson ToJSON(const Session& s) {
  return {{"ID", s.ID},
          {"Subject", s.Subject},
          {"Groups", s.Groups},
          {"PolicyIDs", s.PolicyIDs},
          {"Source", s.Source},
          {"CreatedAt", TimeText(s.CreatedAt)},
          {"ExpiresAt", TimeText(s.ExpiresAt)},
          {"Metadata", Optional(s.Metadata)}};
}

Result<std::string> StatementsValue(const Statements* statements) {
  if (statements == nullptr) return std::string("[]");
  OrderedJson j = OrderedJson::array();
  for (const auto& s : *statements) j.push_back(ToJSON(s));
  // dump throws when a string is not valid UTF-8.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::New(e.what()));
  }
}

Error ScanStatements(Statements& statements, const DatabaseValue& value) {
  if (value.kind == DatabaseValue::Kind::Null) return {};
  if (value.kind != DatabaseValue::Kind::Bytes) return ErrInvalidStatementsSource;
  // The false turns parse exceptions off, so malformed input, empty bytes included, yields a
  // discarded value.
  const nlohmann::json j = nlohmann::json::parse(value.data, nullptr, false);
  if (j.is_discarded()) return errors::New("json: invalid statements value");
  // Unlike a database null, a JSON null empties the list.
  if (j.is_null()) {
    statements.clear();
    return {};
  }
  if (!j.is_array()) return errors::New("json: cannot unmarshal statements: not an array");
  // Statements are collected apart, so a failure leaves the caller's list as it was: for a valid
  // statement followed by 5, the error is returned and nothing is replaced.
  Statements out;
  for (const auto& item : j) {
    auto s = StatementFromJSON(item);
    if (!s) return s.error();
    out.push_back(std::move(*s));
  }
  statements = std::move(out);
  return {};
}

}  // namespace vexmor::auth::model
