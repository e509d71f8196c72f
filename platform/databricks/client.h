#pragma once
// A client of a Databricks workspace's REST API, authenticated with a personal access token: the
// Unity Catalog schema and table calls and SQL statement execution that the system uses. The token
// travels only in the Authorization header, which no error text or log line shows.

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/httpclient/http.h"

namespace vexmor::databricks {

// An answer with an error status; its text is the service's message. Found with errors::As.
struct APIError {
  int StatusCode = 0;
  std::string ErrorCode;  // "SCHEMA_ALREADY_EXISTS"
  std::string Message;
};

struct Config {
  // "https://host" or a bare host name, which means https.
  std::string Host;
  std::string Token;
  std::shared_ptr<httpclient::Doer> HTTP;  // null: a pooled client of its own
  std::shared_ptr<clock::Clock> Clock;     // of the statement polls; null: the real clock
  std::chrono::nanoseconds StatementTimeout = std::chrono::minutes(20);
};

struct SchemaInfo {
  std::string Name;
  std::string CatalogName;
  std::string FullName;
};

struct ExecuteStatementRequest {
  std::string WarehouseID;
  std::string Catalog;
  std::string Schema;
  std::string Statement;
};

struct StatementStatus {
  std::string StatementID;
  std::string State;  // PENDING, RUNNING, SUCCEEDED, FAILED, CANCELED, CLOSED
  std::string ErrorCode;
  std::string ErrorMessage;
};

class WorkspaceClient {
 public:
  // Fails on an empty or unparsable host, a scheme other than http and https, or an empty token.
  static Result<std::shared_ptr<WorkspaceClient>> New(Config config);

  Result<SchemaInfo> CreateSchema(const Context& ctx, const std::string& catalog, const std::string& name) const;
  Result<SchemaInfo> GetSchema(const Context& ctx, const std::string& full_name) const;
  Error DeleteTable(const Context& ctx, const std::string& full_name) const;

  // Submits the statement and waits for a final state: SUCCEEDED returns the status; FAILED,
  // CANCELED and CLOSED fail with "<state>: <error code> <message>" (the state alone without an
  // error); a statement still running after the StatementTimeout fails.
  Result<StatementStatus> ExecuteAndWait(const Context& ctx, const ExecuteStatementRequest& req) const;

 private:
  explicit WorkspaceClient(Config config, std::string base) : config_(std::move(config)), base_(std::move(base)) {}
  // Sends method on path (already escaped) with an optional JSON body; the answer's JSON text.
  Result<std::string> Call(const Context& ctx, const std::string& method, const std::string& path,
                           const std::string* body) const;

  Config config_;
  std::string base_;  // scheme://host, without a trailing "/"
};

}  // namespace vexmor::databricks
