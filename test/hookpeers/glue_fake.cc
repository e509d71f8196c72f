/*
 * Plays the Glue catalog in memory. Handle passes a request through its form checks, then the
 * signature oracle, and only then to Operation, which changes the databases and tables. A request
 * that fails either check is counted in refused_; one that passes is logged in calls_ whatever
 * Operation answers. The accessors take the same mutex as Handle, so a test can read while
 * requests are served.
 */
#include "test/hookpeers/glue_fake.h"

namespace vexmor::test::hookpeers {
namespace {

using nlohmann::json;

// Knows the reason phrases of 400 and 403 only; with another status the phrase would still be
// "Forbidden".
httptest::CannedResponse GlueError(int status, const std::string& type, const std::string& message) {
  return {status,
          status == 400 ? "Bad Request" : "Forbidden",
          {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amzn-Requestid", "fake-request"}},
          json{{"__type", type}, {"Message", message}}.dump()};
}

httptest::CannedResponse Ok(const json& body) {
  return {
      200, "OK", {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amzn-Requestid", "fake-request"}}, body.dump()};
}

// The string member at key, or "" when absent or of another type.
std::string Text(const json& j, const char* key) {
  // On a value that is not an object, find returns end(), so this yields "" there too.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

GlueFake::GlueFake(std::string access_key, std::string secret, std::string region)
    : key_{std::move(access_key), std::move(secret), std::move(region), "glue"} {
  server_.SetHandler([this](const httptest::RecordedRequest& req) { return Handle(req); });
}

httptest::CannedResponse GlueFake::Handle(const httptest::RecordedRequest& req) {
  const std::string target = req.Header("X-Amz-Target");
  std::string refusal;
  // The first check that fails names the refusal; later ones cannot overwrite it.
  if (req.method != "POST" || req.target != "/")
    refusal = "not a POST to /";
  else if (req.Header("Content-Type") != "application/x-amz-json-1.1")
    refusal = "wrong content type";
  else if (!target.starts_with("AWSGlue."))
    refusal = "no AWSGlue target";
  // With exceptions off, bad JSON gives a discarded value, which the is_object test below turns
  // into a refusal.
  json body = json::parse(req.body, nullptr, false);
  if (refusal.empty() && !body.is_object()) refusal = "body is not a JSON object";
  if (!refusal.empty()) {
    std::lock_guard lock(mu_);
    refused_++;
    return GlueError(400, "SerializationException", refusal);
  }
  // The oracle runs outside the lock: it starts a process.
  const std::string signature = httptest::CheckSigV4(req, key_);
  std::lock_guard lock(mu_);
  // Any result other than "ok" is the oracle's explanation and goes to the client as the error
  // message.
  if (signature != "ok") {
    refused_++;
    return GlueError(403, "InvalidSignatureException", signature);
  }
  // Drops the 8 characters of "AWSGlue.": "AWSGlue.CreateTable" becomes "CreateTable".
  const std::string operation = target.substr(8);
  calls_.push_back(operation + " " + body.dump());
  return Operation(operation, body);
}

// Runs with mu_ held by Handle and must not lock it again; body is known to be an object.
httptest::CannedResponse GlueFake::Operation(const std::string& operation, const json& body) {
  if (operation == "CreateDatabase") {
    const auto input = body.find("DatabaseInput");
    const std::string name = input != body.end() && input->is_object() ? Text(*input, "Name") : "";
    if (name.empty()) return GlueError(400, "InvalidInputException", "DatabaseInput.Name is required");
    if (databases_.contains(name)) return GlueError(400, "AlreadyExistsException", "Database already exists.");
    databases_[name] = *input;
    return Ok(json::object());
  }
  if (operation == "CreateTable") {
    const std::string database = Text(body, "DatabaseName");
    const auto input = body.find("TableInput");
    const std::string name = input != body.end() && input->is_object() ? Text(*input, "Name") : "";
    if (database.empty() || name.empty()) {
      return GlueError(400, "InvalidInputException", "DatabaseName and TableInput.Name are required");
    }
    if (!databases_.contains(database)) {
      return GlueError(400, "EntityNotFoundException", "Database " + database + " not found.");
    }
    // Indexing creates the database's table map on first use, which is why the database must be
    // known to exist by now.
    auto& tables = tables_[database];
    if (tables.contains(name)) return GlueError(400, "AlreadyExistsException", "Table already exists.");
    tables[name] = *input;
    return Ok(json::object());
  }
  // Such a request has passed the checks, so it shows up in Calls and not in Refused.
  return GlueError(400, "UnknownOperationException", "operation " + operation + " is not served by this fake");
}

std::vector<std::string> GlueFake::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int GlueFake::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

bool GlueFake::HasDatabase(const std::string& name) const {
  std::lock_guard lock(mu_);
  return databases_.contains(name);
}

json GlueFake::Table(const std::string& database, const std::string& name) const {
  std::lock_guard lock(mu_);
  auto db = tables_.find(database);
  // A database that has no table yet has no entry here, so it gives null just as an unknown
  // database does.
  if (db == tables_.end()) return nullptr;
  auto it = db->second.find(name);
  return it == db->second.end() ? json(nullptr) : it->second;
}

}  // namespace vexmor::test::hookpeers
