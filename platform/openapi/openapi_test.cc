/*
 * Runs loading, routing and validation end to end over one small in-memory document. The JSON
 * literal goes through Load and RouteFinder::New, and the routes the finder returns are what the
 * validation test passes on. The load test bends the same document with merge patches instead.
 * Routing failures are compared by message text, validation failures by identity through
 * errors::Is.
 */
#include "platform/openapi/openapi.h"

#include <gtest/gtest.h>

namespace vexmor::openapi {
namespace {

using nlohmann::json;

// The paths overlap on purpose: GET on /things/special fits both the template and the literal
// path. The GET operation of the template declares no security and so inherits the document's two
// alternatives, while its POST replaces them with an empty list. The default of 100 lies inside
// the range -1 to 1000.
json BaseDocument() {
  return json::parse(R"({
    "openapi": "3.0.0",
    "servers": [{"url": "/base/v1"}],
    "security": [{"a": []}, {"b": []}],
    "components": {
      "parameters": {"Amount": {"in": "query", "name": "amount",
                                "schema": {"type": "integer", "minimum": -1, "maximum": 1000, "default": 100}}},
      "schemas": {"Thing": {"type": "object", "required": ["name"],
                            "properties": {"name": {"type": "string", "example": "x"},
                                           "size": {"type": "integer", "format": "int64"}}}}
    },
    "paths": {
      "/things/{id}": {
        "parameters": [{"in": "path", "name": "id", "required": true, "schema": {"type": "string"}}],
        "get": {"operationId": "GetThing", "parameters": [{"$ref": "#/components/parameters/Amount"}]},
        "post": {"operationId": "PutThing", "security": [], "x-validation-exclude-body": false,
                 "requestBody": {"required": true, "content": {"application/json": {
                   "schema": {"$ref": "#/components/schemas/Thing"}}}}}
      },
      "/things/special": {"get": {"operationId": "Special"}}
    }
  })");
}

RouteFinder Finder(const json& doc) {
  // The text made by dump() lives only until this statement ends, so the loaded document must not
  // keep views into it.
  auto loaded = Load(doc.dump());
  // EXPECT, since gtest's ASSERT macros need a function returning void. The streamed message is
  // evaluated only on failure, so error() is not called on a good result.
  EXPECT_TRUE(loaded.has_value()) << loaded.error().Message();
  auto finder = RouteFinder::New(*loaded);
  EXPECT_TRUE(finder.has_value()) << finder.error().Message();
  return *finder;
}

TEST(LoadTest, RefusesWhatTheValidatorCannotCheck) {
  struct Case {
    const char* name;
    json patch;  // merged into the base document
  };
  // A braced list made up of pairs that start with a string becomes a JSON object, any other list
  // an array; the extra braces around a parameter therefore make "parameters" an array of one
  // object. Merging adds "/x" beside the existing paths, and Thing keeps its other keys next to
  // the patched ones.
  const Case cases[] = {
      {"remote reference", {{"paths", {{"/x", {{"get", {{"parameters", {{{"$ref", "other.yaml#/p"}}}}}}}}}}}},
      {"missing reference",
       {{"paths", {{"/x", {{"get", {{"parameters", {{{"$ref", "#/components/parameters/Nope"}}}}}}}}}}}},
      {"array parameter",
       {{"paths",
         {{"/x", {{"get", {{"parameters", {{{"in", "query"}, {"name", "q"}, {"schema", {{"type", "array"}}}}}}}}}}}}}},
      {"unknown schema keyword",
       {{"components", {{"schemas", {{"Thing", {{"type", "object"}, {"patternProperties", json::object()}}}}}}}}},
      {"circular reference", {{"components", {{"schemas", {{"Thing", {{"$ref", "#/components/schemas/Thing"}}}}}}}}},
      {"not 3.0", {{"openapi", "2.0"}}},
  };
  for (const auto& c : cases) {
    // merge_patch changes the document in place, so each case needs a fresh one; otherwise the
    // first bad construct would still be there to refuse the later cases.
    json doc = BaseDocument();
    doc.merge_patch(c.patch);
    EXPECT_FALSE(Load(doc.dump()).has_value()) << c.name;
  }
  // Malformed text has to come back as a failed Result, not as an exception.
  EXPECT_FALSE(Load("{not json").has_value());
}

TEST(RouteFinderTest, FindsOperationsUnderTheServerPath) {
  const RouteFinder finder = Finder(BaseDocument());
  // The path must be split before it is decoded: "a%2Fb" is one segment whose value is "a/b".
  // Decoding first would give two segments and no match.
  auto route = finder.FindRoute("GET", "/base/v1/things/a%2Fb");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->operation->operation_id, "GetThing");
  EXPECT_EQ(route->path_params.at("id"), "a/b");
  // The literal segment wins over {id}, although both operations answer GET.
  EXPECT_EQ(finder.FindRoute("GET", "/base/v1/things/special")->operation->operation_id, "Special");
  // No list and an empty list must stay distinct: ValidateRequest falls back to the document's
  // list only for the first.
  EXPECT_EQ(route->operation->security, std::nullopt);
  EXPECT_EQ(finder.FindRoute("POST", "/base/v1/things/x")->operation->security->size(), 0U);

  EXPECT_EQ(finder.FindRoute("DELETE", "/base/v1/things/x").error().Message(), "method not allowed");
  // In order: no server path, a segment too few, one too many, an empty id, a server path matched
  // only as a text prefix, and a malformed escape.
  for (const char* path : {"/things/x", "/base/v1/things", "/base/v1/things/x/y", "/base/v1/things/",
                           "/base/v1x/things/x", "/base/v1/things/a%zz"}) {
    EXPECT_EQ(finder.FindRoute("GET", path).error().Message(), "no matching operation was found") << path;
  }

  // The operation alone is found, or refused, as the whole route is.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/base/v1/things/a%2Fb"},
                                                                                     {"GET", "/base/v1/things/special"},
                                                                                     {"POST", "/base/v1/things/x"},
                                                                                     {"DELETE", "/base/v1/things/x"},
                                                                                     {"GET", "/base/v1/things/a%zz"},
                                                                                     {"GET", "/base/v1/things/"}}) {
    auto route = finder.FindRoute(method, path);
    auto operation = finder.FindOperation(method, path);
    // ASSERT, because the lines below dereference the result or read its error depending on this
    // agreement.
    ASSERT_EQ(route.has_value(), operation.has_value()) << method << " " << path;
    if (route) {
      // Compares pointers: both lookups point into the one loaded document.
      EXPECT_EQ(*operation, route->operation) << path;
    } else {
      EXPECT_EQ(operation.error().Message(), route.error().Message()) << path;
    }
  }
}

TEST(ValidateRequestTest, ParametersDefaultsAndBodies) {
  const RouteFinder finder = Finder(BaseDocument());
  const Route get = *finder.FindRoute("GET", "/base/v1/things/x");
  const Route post = *finder.FindRoute("POST", "/base/v1/things/x");
  // The GET route inherits the document's security, so it needs a function; an empty Error means
  // the requirement is met.
  const ValidationOptions accept{.authenticate = [](const SecurityRequirement&) { return Error{}; }};

  // The undeclared "p" passes and is kept as written, with the default joined on by "&".
  EXPECT_EQ(ValidateRequest(get, {.raw_query = "p=1"}, accept).value(), "p=1&amount=100");
  // The minimum is inclusive, and a parameter that is present gets no default appended.
  EXPECT_EQ(ValidateRequest(get, {.raw_query = "amount=-1"}, accept).value(), "amount=-1");
  // "amount=" counts as present with an empty value, so the default does not step in. "1.5" fails
  // because the integer parse stops at the dot, and "%zz" fails while the query is split, before
  // the parameter is looked at.
  for (const char* query : {"amount=abc", "amount=1001", "amount=-2", "amount=", "amount=1.5", "amount=%zz"}) {
    auto result = ValidateRequest(get, {.raw_query = query}, accept);
    ASSERT_FALSE(result.has_value()) << query;
    EXPECT_TRUE(errors::Is(result.error(), ErrInvalidRequest)) << query << ": " << result.error().Message();
  }

  auto json_header = [](std::string value) {
    // Captures the value by copy, since the function outlives the call that makes it.
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == "Content-Type") return value;
      return std::nullopt;
    };
  };
  // The charset is cut off before the media type is looked up, and "extra" passes because the
  // schema does not forbid further properties.
  EXPECT_TRUE(
      ValidateRequest(
          post, {.header = json_header("application/json; charset=utf-8"), .body = R"({"name":"n","extra":1})"}, {})
          .has_value());
  struct Bad {
    const char* content_type;
    const char* body;
  };
  // In order: a missing required body, an undeclared media type, broken JSON, a missing required
  // property, and two properties of the wrong type. The string "1" is not taken for the integer 1.
  for (const Bad& b : {Bad{"application/json", ""}, Bad{"text/plain", R"({"name":"n"})"}, Bad{"application/json", "{"},
                       Bad{"application/json", R"({"size":1})"}, Bad{"application/json", R"({"name":5})"},
                       Bad{"application/json", R"({"name":"n","size":"1"})"}}) {
    auto result = ValidateRequest(post, {.header = json_header(b.content_type), .body = b.body}, {});
    ASSERT_FALSE(result.has_value()) << b.content_type << " " << b.body;
    EXPECT_TRUE(errors::Is(result.error(), ErrInvalidRequest)) << result.error().Message();
  }
  // The operation's own empty security list: nothing to authenticate, no function needed.
  const ValidationOptions refuse{
      .authenticate = [](const SecurityRequirement& r) { return errors::New("no " + r[0]); }};
  // The empty query is valid, as the optional amount is merely defaulted, so the request gets as
  // far as the security check.
  auto refused = ValidateRequest(get, {}, refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrSecurityRequirements));
  // The two identities must not overlap, so that a caller can tell a bad request from a refused
  // credential.
  EXPECT_FALSE(errors::Is(refused.error(), ErrInvalidRequest));
}

}  // namespace
}  // namespace vexmor::openapi
