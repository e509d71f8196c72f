/*
 * Calls the workspace's REST API for schemas, tables and SQL statements. The public methods build
 * a path and perhaps a JSON body, and Call adds the token, sends the request and turns any status
 * outside 2xx into a typed APIError. Successful answers that are needed are parsed into a reduced
 * JSON tree and copied into plain structs. ExecuteAndWait goes on to poll the statement until it
 * leaves the PENDING and RUNNING states, the timeout nears or the context ends, taking its time
 * from the configured clock.
 */
#include "platform/databricks/client.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/httpclient/client.h"
#include "platform/httpclient/url.h"

namespace vexmor::databricks {
namespace {

using nlohmann::json;

// 16 MiB, the limit passed when reading each answer body.
constexpr size_t kMaxAnswer = size_t{16} << 20;

// A member that is missing, null or of another type gives an empty string, so callers test for
// empty rather than handle errors.
std::string StringOf(const json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A name as one path segment: nothing in it can reach another resource.
std::string Segment(const std::string& name) {
  // As whole path segments these two mean the current and the parent level, so their dots are
  // escaped here. Dots inside a longer name, such as "main.sales", do not take this branch.
  if (name == "." || name == "..") return name == "." ? "%2E" : "%2E%2E";
  return httpclient::PathSegmentEscape(name);
}

// An answer as a tree of the members the client reads and nothing else: the rest is dropped while
// it is parsed, so the tree costs no more than the text however the peer shapes it (a tree of a
// long array of empty objects would cost many times the text).
json ParseKept(const std::string& text) {
  // Every member read anywhere in this file must be listed, at whatever depth it sits; one left
  // out is dropped during parsing and reads as empty.
  static constexpr std::string_view kRead[] = {"name",  "catalog_name", "full_name", "statement_id", "status",
                                               "state", "error_code",   "error",     "message"};
  return json::parse(
      text,
      [](int, json::parse_event_t event, json& parsed) {
        // For a key event, returning false drops the member with its whole value. Arrays are
        // refused as they start, even under a listed key.
        if (event == json::parse_event_t::key) {
          return std::ranges::find(kRead, parsed.get_ref<const std::string&>()) != std::end(kRead);
        }
        return event != json::parse_event_t::array_start;
      },
      false);
}

// For answers that must be usable. Malformed text comes back from ParseKept as a discarded value
// rather than an exception, and a top-level array is dropped there too; both end in this error.
Result<json> Parse(const std::string& text) {
  json j = ParseKept(text);
  if (j.is_discarded() || !j.is_object()) return Fail(errors::New("databricks: answer is not a JSON object"));
  return j;
}

SchemaInfo Schema(const json& j) {
  return SchemaInfo{StringOf(j, "name"), StringOf(j, "catalog_name"), StringOf(j, "full_name")};
}

StatementStatus Status(const json& j) {
  StatementStatus s;
  s.StatementID = StringOf(j, "statement_id");
  // Without a status object State stays empty, which ends the polling in ExecuteAndWait and is
  // reported there.
  if (const auto st = j.find("status"); st != j.end() && st->is_object()) {
    s.State = StringOf(*st, "state");
    if (const auto e = st->find("error"); e != st->end() && e->is_object()) {
      s.ErrorCode = StringOf(*e, "error_code");
      s.ErrorMessage = StringOf(*e, "message");
    }
  }
  return s;
}

}  // namespace

Result<std::shared_ptr<WorkspaceClient>> WorkspaceClient::New(Config config) {
  if (config.Host.empty()) return Fail(errors::New("databricks: host is required"));
  if (config.Token.empty()) return Fail(errors::New("databricks: personal access token is required"));
  std::string host = config.Host;
  // A bare host name gets https; plain http is used only when the host says so explicitly.
  if (host.find("://") == std::string::npos) host = "https://" + host;
  auto url = httpclient::ParseURL(host);
  if (!url) return Fail(url.error());
  if ((url->scheme != "https" && url->scheme != "http") || url->host.empty()) {
    return Fail(errors::Errorf("databricks: invalid host {}", url->Redacted()));
  }
  if (!config.HTTP) {
    // Created on first use and then shared by all clients configured without their own HTTP
    // client.
    static const auto http = httpclient::NewClient({});
    config.HTTP = http;
  }
  if (!config.Clock) config.Clock = clock::Real();
  // Only scheme and host are kept, so a path or trailing slash in the configured host does not end
  // up in front of the API paths.
  return std::shared_ptr<WorkspaceClient>(new WorkspaceClient(std::move(config), url->scheme + "://" + url->host));
}

Result<std::string> WorkspaceClient::Call(const Context& ctx, const std::string& method, const std::string& path,
                                          const std::string* body) const {
  auto url = httpclient::ParseURL(base_ + path);
  if (!url) return Fail(url.error());
  httpclient::Request req{.method = method,
                          .url = *std::move(url),
                          .header = {},
                          .body = body != nullptr ? httpclient::BytesBody(*body) : nullptr,
                          .ctx = ctx};
  req.header.Set("Authorization", "Bearer " + config_.Token);
  req.header.Set("Accept", "application/json");
  if (body != nullptr) req.header.Set("Content-Type", "application/json");
  auto rsp = config_.HTTP->Do(std::move(req));
  if (!rsp) return Fail(rsp.error());
  // The body is read before the status is checked, because a failed request carries its error code
  // and message there.
  auto text = httpclient::ReadAllAndClose((*rsp)->body.get(), kMaxAnswer);
  if (!text) return Fail(text.error());
  const int status = (*rsp)->status_code;
  if (status >= 200 && status < 300) return text;
  APIError e{.StatusCode = status, .ErrorCode = {}, .Message = {}};
  // Uses ParseKept directly: an error body that is not JSON, such as a proxy's page, must still
  // yield an APIError with the status code.
  const json j = ParseKept(*text);
  if (j.is_object()) {
    e.ErrorCode = StringOf(j, "error_code");
    e.Message = StringOf(j, "message");
  }
  if (e.Message.empty()) e.Message = fmt::format("{} {}", method, (*rsp)->status);
  // Copied first, since e holds the same text and is moved in the call below.
  std::string message = e.Message;
  return Fail(errors::Typed(std::move(message), std::move(e)));
}

Result<SchemaInfo> WorkspaceClient::CreateSchema(const Context& ctx, const std::string& catalog,
                                                 const std::string& name) const {
  // The names travel as JSON strings, where dump() does the quoting, so they need no path
  // escaping.
  const std::string body = json{{"catalog_name", catalog}, {"name", name}}.dump();
  auto text = Call(ctx, "POST", "/api/2.1/unity-catalog/schemas", &body);
  if (!text) return Fail(text.error());
  auto j = Parse(*text);
  if (!j) return Fail(j.error());
  return Schema(*j);
}

Result<SchemaInfo> WorkspaceClient::GetSchema(const Context& ctx, const std::string& full_name) const {
  auto text = Call(ctx, "GET", "/api/2.1/unity-catalog/schemas/" + Segment(full_name), nullptr);
  if (!text) return Fail(text.error());
  auto j = Parse(*text);
  if (!j) return Fail(j.error());
  return Schema(*j);
}

Error WorkspaceClient::DeleteTable(const Context& ctx, const std::string& full_name) const {
  auto text = Call(ctx, "DELETE", "/api/2.1/unity-catalog/tables/" + Segment(full_name), nullptr);
  // The body of a successful answer is ignored; any 2xx status counts as deleted.
  return text ? Error() : text.error();
}

Result<StatementStatus> WorkspaceClient::ExecuteAndWait(const Context& ctx, const ExecuteStatementRequest& req) const {
  const std::string body = json{
      {"catalog", req.Catalog},
      {"schema", req.Schema},
      {"statement", req.Statement},
      {"warehouse_id",
       req.WarehouseID}}.dump();
  auto text = Call(ctx, "POST", "/api/2.0/sql/statements/", &body);
  if (!text) return Fail(text.error());
  auto j = Parse(*text);
  if (!j) return Fail(j.error());
  StatementStatus status = Status(*j);
  // The timeout counts from the answer to the POST, so time spent submitting is not included,
  // while time spent in later polls is.
  const auto deadline = config_.Clock->Now() + config_.StatementTimeout;
  auto wait = std::chrono::milliseconds(250);
  // Any other state, including an empty or unknown one, ends the loop and is judged below.
  while (status.State == "PENDING" || status.State == "RUNNING") {
    if (status.StatementID.empty()) return Fail(errors::New("databricks: running statement has no id"));
    // Fails before a sleep that would pass the deadline. With a timeout of 1s and instant answers,
    // polls happen at 250ms and 750ms; the next wait of 1s would end at 1750ms, so it gives up at
    // 750ms.
    if (config_.Clock->Now() + wait > deadline) {
      return Fail(errors::Errorf("timed out after {}m: statement {} is {}",
                                 std::chrono::duration_cast<std::chrono::minutes>(config_.StatementTimeout).count(),
                                 status.StatementID, status.State));
    }
    // Sleep returns false only when the context ended first, so ctx.Err() holds the cause.
    if (!config_.Clock->Sleep(ctx, wait)) return Fail(ctx.Err());
    // The waits double from 250ms to 8s and then stay at 10s.
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(10));
    text = Call(ctx, "GET", "/api/2.0/sql/statements/" + Segment(status.StatementID), nullptr);
    // A single failed poll ends the wait with its error; polls are not repeated here.
    if (!text) return Fail(text.error());
    j = Parse(*text);
    if (!j) return Fail(j.error());
    status = Status(*j);
  }
  if (status.State == "SUCCEEDED") return status;
  // A statement can end without error details; its state alone then becomes the message.
  if (status.ErrorCode.empty() && status.ErrorMessage.empty()) {
    return Fail(errors::New(status.State.empty() ? "statement answer has no state" : status.State));
  }
  return Fail(errors::Errorf("{}: {} {}", status.State, status.ErrorCode, status.ErrorMessage));
}

}  // namespace vexmor::databricks
