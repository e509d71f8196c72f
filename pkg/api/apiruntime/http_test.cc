/*
 * Tests the order of request editors, the choice of the record an answer decodes into, and the
 * escaping of written JSON. Msg and Num are small records whose from_json functions use
 * BeginRecord and ReadField, so the DecodeAnswer rows run the whole way from content type and
 * status code through parsing to a typed field.
 */
#include "pkg/api/apiruntime/http.h"

#include <gtest/gtest.h>

#include "pkg/api/apiruntime/client.h"
#include "pkg/api/apiruntime/json.h"

namespace vexmor::api::apiruntime {
namespace {

TEST(Editors, ClientEditorsRunFirstAndTheFirstErrorStops) {
  std::vector<std::string> ran;
  auto editor = [&](std::string name, Error err) -> RequestEditorFn {
    // The name and the error are copied because the parameters are gone when the editor runs; ran
    // is shared by reference to record the order across editors.
    return [&ran, name, err](const Context&, Request&) {
      ran.push_back(name);
      return err;
    };
  };
  const Error boom = errors::New("boom");
  Request req;
  EXPECT_FALSE(ApplyEditors(Context(), req, {editor("c1", {}), editor("c2", {})}, {editor("call", {})}));
  EXPECT_EQ(ran, (std::vector<std::string>{"c1", "c2", "call"}));
  ran.clear();
  EXPECT_TRUE(
      errors::Is(ApplyEditors(Context(), req, {editor("c1", boom), editor("c2", {})}, {editor("call", {})}), boom));
  // The error of "c1" stops both the rest of the client's list and the call's own list.
  EXPECT_EQ(ran, std::vector<std::string>{"c1"});
}

struct Msg {
  std::string message;
};
void from_json(const Json& j, Msg& m) {
  if (BeginRecord(j, "Msg")) ReadField(j, "message", m.message);
}
struct Num {
  int64_t n = 0;
};
// Takes an integer, so the rows with "3" and 1.5 fail on the kind of the value, not on the JSON
// syntax.
void from_json(const Json& j, Num& v) {
  if (BeginRecord(j, "Num")) ReadField(j, "n", v.n);
}

// The parser's dispatch on the status code and the content type.
TEST(DecodeAnswer, PicksTheFieldOfTheCodeOrTheDefault) {
  struct Row {
    int code;
    std::string content_type, body;
    std::string want;  // "200", "404", "default", "" (nothing) or "error"
  };
  // Code 201 has no case and falls to the default. Code 204 does too, but its empty body is not
  // JSON, which is an error. "Application/JSON" decodes nothing because the search for "json"
  // minds case.
  const Row cases[] = {
      {200, "application/json", R"({"n":3})", "200"},
      {404, "application/json; charset=utf-8", R"({"message":"m"})", "404"},
      {404, "text/plain", "not found", ""},
      {404, "Application/JSON", R"({"message":"m"})", ""},
      {418, "application/problem+json", R"({"message":"m"})", "default"},
      {201, "application/json", R"({"message":"m"})", "default"},
      {204, "application/json", "", "error"},
      {200, "application/json", R"({"n":"3"})", "error"},
      {200, "application/json", R"({"n":1.5})", "error"},
      {200, "", R"({"n":3})", ""},
  };
  for (const auto& c : cases) {
    Response rsp;
    rsp.status_code = c.code;
    if (!c.content_type.empty()) rsp.header.Set("Content-Type", c.content_type);
    std::optional<Num> json200;
    std::optional<Msg> json404, json_default;
    const Error err = DecodeAnswer(rsp, c.body, &json_default, Case(200, json200), Case(404, json404));
    // The error is looked at first, then the fields; an empty text means that nothing was decoded
    // and nothing failed.
    std::string got = err ? "error" : json200 ? "200" : json404 ? "404" : json_default ? "default" : "";
    EXPECT_EQ(got, c.want) << c.code << " " << c.content_type << " " << c.body;
    if (err) {
      // DecodeInto assigns its target only after a full decode, so a failure must leave every
      // field empty.
      EXPECT_FALSE(json200 || json404 || json_default);
    }
  }
  Response teapot;
  teapot.status_code = 418;
  teapot.header.Set("Content-Type", "application/json");
  std::optional<Msg> json404;
  // The body would fail if it were parsed, so the absence of an error shows that it was never
  // read.
  EXPECT_FALSE(DecodeAnswer(teapot, "not even json", kNoDefault, Case(404, json404)))
      << "without a declared default an undeclared code decodes nothing";
}

TEST(EncodeJSON, EscapesHtmlCharactersAndLineSeparators) {
  const Json j = {{"a", "<b>&\xE2\x80\xA8"}, {"bad", "\xFF"}};
  EXPECT_EQ(EncodeJSON(j), "{\"a\":\"\\u003cb\\u003e\\u0026\\u2028\",\"bad\":\"\\ufffd\"}");
}

}  // namespace
}  // namespace vexmor::api::apiruntime
