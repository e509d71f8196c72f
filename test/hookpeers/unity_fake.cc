/*
 * Plays the schema, table and SQL statement endpoints of a workspace in memory. Handle checks the
 * token, logs the request and routes it; statement requests go on to Statement, which uses
 * ParseCreate and Literal to read the SQL and then adds the table. Schemas and tables are keyed by
 * dotted full names, and a table can only be created in a schema made earlier through the schema
 * endpoint. Handle holds mu_ for the whole request, so Statement must not lock it.
 */
#include "test/hookpeers/unity_fake.h"

#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/httpclient/url.h"

namespace vexmor::test::hookpeers {
namespace {

using nlohmann::json;

httptest::CannedResponse Answer(const json& body, int status = 200) {
  return {status, "", {{"Content-Type", "application/json"}}, body.dump()};
}

httptest::CannedResponse Failure(int status, const std::string& code, const std::string& message) {
  return Answer({{"error_code", code}, {"message", message}}, status);
}

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads a single-quoted SQL literal with backslash escapes at pos; moves pos past it.
std::optional<std::string> Literal(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '\'') return std::nullopt;
  std::string out;
  for (++pos; pos < s.size(); ++pos) {
    // The character after a backslash is taken as it stands: \' gives a quote, but \n gives the
    // letter n. A backslash that ends the input is kept, and the literal then fails as
    // unterminated.
    if (s[pos] == '\\' && pos + 1 < s.size()) {
      out += s[++pos];
    } else if (s[pos] == '\'') {
      // A doubled quote is no escape here: for 'a''b' this returns a and leaves pos on the second
      // quote, which ParseCreate then rejects.
      ++pos;
      return out;
    } else {
      out += s[pos];
    }
  }
  return std::nullopt;
}

// An absent COMMENT clause and an empty one both leave comment empty.
struct CreateStatement {
  std::string name;
  std::string location;
  std::string comment;
};

// Matches exact text: keywords in capitals, single spaces between the parts, and nothing after the
// last literal, not even a semicolon.
std::optional<CreateStatement> ParseCreate(std::string_view s) {
  constexpr std::string_view kHead = "CREATE EXTERNAL TABLE ";
  if (!s.starts_with(kHead)) return std::nullopt;
  size_t pos = kHead.size();
  CreateStatement out;
  // The cast matters because isalnum is undefined for negative char values. Dots and backticks end
  // the name, so a qualified or quoted name is refused; catalog and schema come from the request
  // body instead.
  while (pos < s.size() && (std::isalnum(static_cast<unsigned char>(s[pos])) != 0 || s[pos] == '_'))
    out.name += s[pos++];
  // pos is at most s.size(), so substr cannot throw; a statement that is too short just gives a
  // shorter piece that does not match.
  if (out.name.empty() || s.substr(pos, 10) != " LOCATION ") return std::nullopt;
  pos += 10;
  auto location = Literal(s, pos);
  if (!location) return std::nullopt;
  out.location = *location;
  if (pos == s.size()) return out;
  if (s.substr(pos, 9) != " COMMENT ") return std::nullopt;
  pos += 9;
  auto comment = Literal(s, pos);
  if (!comment || pos != s.size()) return std::nullopt;
  out.comment = *comment;
  return out;
}

}  // namespace

UnityFake::UnityFake(std::string token, std::string warehouse_id, std::set<std::string> catalogs)
    : token_(std::move(token)), warehouse_id_(std::move(warehouse_id)), catalogs_(std::move(catalogs)) {
  server_.SetHandler([this](const httptest::RecordedRequest& req) { return Handle(req); });
}

httptest::CannedResponse UnityFake::Handle(const httptest::RecordedRequest& req) {
  std::lock_guard lock(mu_);
  if (req.Header("Authorization") != "Bearer " + token_) {
    refused_++;
    return Failure(401, "UNAUTHENTICATED", "Invalid access token.");
  }
  // Logged before routing and with the query string, so requests that end in 404 or 409 are listed
  // too.
  calls_.push_back(req.method + " " + req.target);
  // Without a question mark find gives npos, and substr then keeps the whole target.
  const std::string path = req.target.substr(0, req.target.find('?'));
  constexpr std::string_view kSchemas = "/api/2.1/unity-catalog/schemas";
  constexpr std::string_view kTables = "/api/2.1/unity-catalog/tables/";
  if (req.method == "POST" && path == kSchemas) {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return Failure(400, "MALFORMED_REQUEST", "body is not a JSON object");
    const std::string catalog = Text(body, "catalog_name");
    const std::string name = Text(body, "name");
    if (name.empty()) return Failure(400, "INVALID_PARAMETER_VALUE", "name is required");
    if (!catalogs_.contains(catalog)) {
      return Failure(404, "CATALOG_DOES_NOT_EXIST", "Catalog '" + catalog + "' does not exist.");
    }
    // The insert is both the duplicate test and the change: second is false when the name was
    // already there.
    if (!schemas_.insert(catalog + "." + name).second) {
      return Failure(409, "SCHEMA_ALREADY_EXISTS", "Schema '" + name + "' already exists");
    }
    return Answer({{"name", name}, {"catalog_name", catalog}, {"full_name", catalog + "." + name}});
  }
  if (req.method == "GET" && path.starts_with(std::string(kSchemas) + "/")) {
    auto full = httpclient::Unescape(path.substr(kSchemas.size() + 1));
    if (!full || !schemas_.contains(*full)) return Failure(404, "SCHEMA_DOES_NOT_EXIST", "Schema not found");
    // Splits at the first dot: "main.sales" is catalog main and schema sales. The names in
    // schemas_ were all built with a dot, so one is found.
    const size_t dot = full->find('.');
    return Answer({{"name", full->substr(dot + 1)}, {"catalog_name", full->substr(0, dot)}, {"full_name", *full}});
  }
  if (req.method == "DELETE" && path.starts_with(kTables)) {
    auto full = httpclient::Unescape(path.substr(kTables.size()));
    if (!full || tables_.erase(*full) == 0) return Failure(404, "TABLE_DOES_NOT_EXIST", "Table not found");
    return Answer(json::object());
  }
  if (req.method == "POST" && path == "/api/2.0/sql/statements/") return Statement(req.body);
  return Failure(404, "ENDPOINT_NOT_FOUND", "no " + req.method + " " + path + " in this fake");
}

httptest::CannedResponse UnityFake::Statement(const std::string& text) {
  const json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return Failure(400, "MALFORMED_REQUEST", "body is not a JSON object");
  if (Text(body, "warehouse_id") != warehouse_id_) {
    return Failure(404, "RESOURCE_DOES_NOT_EXIST", "warehouse " + Text(body, "warehouse_id") + " not found");
  }
  const std::string schema = Text(body, "catalog") + "." + Text(body, "schema");
  // Numbered only once the warehouse matches; statements that fail after this point still use up
  // an id.
  const std::string id = "st-" + std::to_string(++statements_);
  // A statement that fails as SQL is still an HTTP 200 answer; the client has to read the state in
  // the body to notice.
  auto failed = [&](const std::string& code, const std::string& message) {
    return Answer({{"statement_id", id},
                   {"status", {{"state", "FAILED"}, {"error", {{"error_code", code}, {"message", message}}}}}});
  };
  // Checked before the SQL is parsed, so a malformed statement in an unknown schema reports the
  // schema.
  if (!schemas_.contains(schema)) return failed("SCHEMA_NOT_FOUND", "Schema " + schema + " not found");
  auto create = ParseCreate(Text(body, "statement"));
  if (!create) return failed("PARSE_SYNTAX_ERROR", "statement not understood by this fake");
  const std::string full = schema + "." + create->name;
  if (tables_.contains(full)) return failed("TABLE_ALREADY_EXISTS", "Table " + create->name + " already exists");
  tables_[full] = {create->location, create->comment};
  return Answer({{"statement_id", id}, {"status", {{"state", "SUCCEEDED"}}}});
}

std::vector<std::string> UnityFake::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int UnityFake::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

std::set<std::string> UnityFake::Schemas() const {
  std::lock_guard lock(mu_);
  return schemas_;
}

std::map<std::string, UnityFake::Table> UnityFake::Tables() const {
  std::lock_guard lock(mu_);
  return tables_;
}

}  // namespace vexmor::test::hookpeers
