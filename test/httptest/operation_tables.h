#pragma once
// Table checks of a generated API client against a RecordingServer: what a typed response decoded,
// as text, so that one table can hold the calls of operations whose response records differ; a
// golden table of requests; and a table of the answers each operation declares. The tables
// themselves are written out by hand from the API's operation tables, never derived from its
// document.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "test/httptest/recording_server.h"

namespace vexmor::test::httptest {

// The fields of a typed response that hold a decoded answer, as "JSON200 JSONDefault"; "" when
// none does.
template <typename R>
std::string SetFields(const R& r) {
  std::string out;
  auto add = [&](bool set, const char* name) {
    if (!set) return;
    if (!out.empty()) out += ' ';
    out += name;
  };
  if constexpr (requires { r.JSON200; }) add(r.JSON200.has_value(), "JSON200");
  if constexpr (requires { r.JSON201; }) add(r.JSON201.has_value(), "JSON201");
  if constexpr (requires { r.JSON202; }) add(r.JSON202.has_value(), "JSON202");
  if constexpr (requires { r.JSON400; }) add(r.JSON400.has_value(), "JSON400");
  if constexpr (requires { r.JSON401; }) add(r.JSON401.has_value(), "JSON401");
  if constexpr (requires { r.JSON403; }) add(r.JSON403.has_value(), "JSON403");
  if constexpr (requires { r.JSON404; }) add(r.JSON404.has_value(), "JSON404");
  if constexpr (requires { r.JSON409; }) add(r.JSON409.has_value(), "JSON409");
  if constexpr (requires { r.JSON410; }) add(r.JSON410.has_value(), "JSON410");
  if constexpr (requires { r.JSON412; }) add(r.JSON412.has_value(), "JSON412");
  if constexpr (requires { r.JSON501; }) add(r.JSON501.has_value(), "JSON501");
  if constexpr (requires { r.JSONDefault; }) add(r.JSONDefault.has_value(), "JSONDefault");
  return out;
}

// A typed call's decoded fields, or "error: <message>".
template <typename R>
std::string Outcome(const Result<R>& r) {
  return r ? SetFields(*r) : "error: " + r.error().Message();
}

// A typed call of client C, reduced to what it decoded (Outcome).
template <typename C>
using TypedCall = std::function<std::string(C&, const Context&)>;

template <typename C>
struct GoldenRequest {
  std::string name;
  TypedCall<C> call;
  std::string request;       // method and target, as "GET /api/v1/config"
  std::string content_type;  // "" when no Content-Type may be sent
  std::string body;
};

template <typename C>
struct DeclaredAnswers {
  std::string name;
  TypedCall<C> call;
  std::vector<int> codes;  // the codes with a JSON field of their own
  bool has_default = true;
};

// Sends every row, each answered 204 without a body, and compares what arrived. The client's own
// editor is expected to set "X-Client-Editor: 1" on every request.
template <typename C>
void ExpectRequests(RecordingServer& server, C& client, const Context& ctx,
                    const std::vector<GoldenRequest<C>>& table) {
  server.Respond({204, "No Content", {}, ""});
  const size_t before = server.Requests().size();
  for (const auto& row : table) EXPECT_EQ(row.call(client, ctx), "") << row.name;
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), before + table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& want = table[i];
    const auto& req = got[before + i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(req.method + " " + req.target, want.request);
    EXPECT_EQ(req.body, want.body);
    EXPECT_EQ(req.HasHeader("Content-Type"), !want.content_type.empty());
    EXPECT_EQ(req.Header("Content-Type"), want.content_type);
    if (!want.body.empty()) {
      EXPECT_EQ(req.Header("Content-Length"), std::to_string(want.body.size()));
    }
    EXPECT_EQ(req.Header("X-Client-Editor"), "1") << "a client editor runs on every request, bodiless ones too";
  }
}

// Answers every row with a JSON error record under each status: a declared code fills its own
// field, any other the default when one is declared; a non-JSON answer fills nothing and fails
// nothing; a JSON answer that does not decode fails exactly the rows that would have decoded it.
template <typename C>
void ExpectDeclaredAnswers(RecordingServer& server, C& client, const Context& ctx,
                           const std::vector<DeclaredAnswers<C>>& table) {
  for (int code : {200, 201, 202, 400, 401, 403, 404, 409, 410, 412, 418, 500, 501, 503}) {
    server.Respond({code, "", {{"Content-Type", "application/json"}}, R"({"message":"m"})"});
    for (const auto& row : table) {
      const bool declared = std::ranges::find(row.codes, code) != row.codes.end();
      const std::string want = declared ? fmt::format("JSON{}", code) : row.has_default ? "JSONDefault" : "";
      EXPECT_EQ(row.call(client, ctx), want) << row.name << " answered " << code;
    }
  }
  for (const auto& content_type : {"text/plain", "APPLICATION/JSON", ""}) {
    server.Respond({404, "", {{"Content-Type", content_type}}, R"({"message":"m"})"});
    for (const auto& row : table) EXPECT_EQ(row.call(client, ctx), "") << row.name << " " << content_type;
  }
  for (int code : {401, 500}) {
    server.Respond({code, "", {{"Content-Type", "application/json"}}, "not json"});
    for (const auto& row : table) {
      const bool decodes = std::ranges::find(row.codes, code) != row.codes.end() || row.has_default;
      EXPECT_EQ(row.call(client, ctx).starts_with("error: "), decodes) << row.name << " answered " << code;
    }
  }
}

}  // namespace vexmor::test::httptest
