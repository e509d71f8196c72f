/*
 * Checks generated API code from both ends. The client tests send typed calls to a recording HTTP
 * server, or to a mock of the raw client, and compare the request sent and the answer decoded. The
 * server tests run handlers in process: Serve builds a request and buffers the answer, while
 * Recorder turns each call that was bound into one line of text. Bind joins the two, so a table
 * row can state either the bound arguments or the error message.
 */
#include "tools/apigen/features.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/apiruntime/json.h"
#include "pkg/httputil/response.h"
#include "test/httptest/recording_server.h"
#include "tools/apigen/features_mock.h"
#include "tools/apigen/served.h"

namespace vexmor::apigen_features {
namespace {

using test::httptest::RecordingServer;

// The server member exists before SetUp runs, so its URL is known when the client is built.
// GoogleTest creates a new fixture for each test, so the recorded requests start out empty.
class FeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override { client = NewClientWithResponses(server.URL()).value(); }
  RecordingServer server;
  std::shared_ptr<ClientWithResponses> client;
  Context ctx;
};

TEST_F(FeaturesTest, HeaderParametersAndARequiredEmptyQueryValue) {
  server.Respond({200, "OK", {{"Content-Type", "application/octet-stream"}}, "content"});
  auto r = client->GetThingWithResponse(ctx, 7, {.Path = "", .Range = "bytes=0-1", .IfNoneMatch = "*"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body, "content");
  // The answer is not JSON, so neither typed member is filled and the content is available only as
  // Body.
  EXPECT_FALSE(r->JSON404 || r->JSONDefault);
  ASSERT_TRUE(client->GetThingWithResponse(ctx, -1, {.Path = "a/b.txt", .Delimiter = "/"}));

  const auto got = server.Requests();
  // Path is sent even when empty, as "path=", while the unset Delimiter leaves no trace in the
  // query.
  EXPECT_EQ(got[0].target, "/things/7/objects?path=");
  EXPECT_EQ(got[0].Header("Range"), "bytes=0-1");
  EXPECT_EQ(got[0].Header("If-None-Match"), "*");
  // Slashes in query values are escaped as %2F. The delimiter stands before the path here,
  // although the initializer names Path first.
  EXPECT_EQ(got[1].target, "/things/-1/objects?delimiter=%2F&path=a%2Fb.txt");
  EXPECT_FALSE(got[1].HasHeader("Range"));

  // Status 500 has no typed member of its own in this operation, so its JSON body is expected in
  // JSONDefault.
  server.Respond({500, "Internal Server Error", {{"Content-Type", "application/json"}}, R"({"message":"m"})"});
  r = client->GetThingWithResponse(ctx, 7, {});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->JSONDefault);
  EXPECT_EQ(r->JSONDefault->Message, "m");
}

TEST_F(FeaturesTest, AnOperationWithoutJSONAnswersDecodesNothing) {
  // The answer claims to be JSON and is not. The call must still succeed with status 404, because
  // this operation has no typed answer to decode into.
  server.Respond({404, "Not Found", {{"Content-Type", "application/json"}}, "{not json"});
  auto r = client->HeadThingWithResponse(ctx, 1, {.Path = "p"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode(), 404);
  EXPECT_EQ(server.Requests().at(0).method, "HEAD");
}

TEST_F(FeaturesTest, RawBodyOnlyOperation) {
  server.Respond({201,
                  "Created",
                  {{"Content-Type", "application/json"}},
                  R"([{"storage_class":null,"size":3,"when":"2024-05-01T12:00:00+02:00"},{"storage_class":"COLD"}])"});
  // The caller supplies both the content type and the bytes, and both must arrive unchanged at the
  // server.
  auto r = client->UploadThingWithBodyWithResponse(ctx, 7, {.XMode = "m"}, "application/octet-stream",
                                                   apiruntime::BytesBody("abc"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->JSON201);
  ASSERT_EQ(r->JSON201->size(), 2u);
  // An explicit null decodes to an empty optional. The second element lacks size and when
  // altogether, and the array still decodes.
  EXPECT_FALSE((*r->JSON201)[0].StorageClass);
  // 12:00 at offset +02:00 is 10:00 UTC, so the comparison is by instant and not by the text
  // received.
  EXPECT_EQ((*r->JSON201)[0].When, apiruntime::ParseDateTime("2024-05-01T10:00:00Z").value());
  EXPECT_EQ((*r->JSON201)[1].StorageClass, "COLD");
  const auto got = server.Requests().at(0);
  EXPECT_EQ(got.Header("X-Mode"), "m");
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.body, "abc");
}

TEST_F(FeaturesTest, NullableDateTimeAliasAndNestedMaps) {
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"action":["fs:Read"],"condition":{"IpAddress":{"SourceIp":["10.0.0.0/8"]}}})"});
  // StorageClass is left unset on purpose of the comparison below: it must be sent as an explicit
  // null and not be dropped.
  Thing thing{
      .Size = 2, .Ratio = 0.5, .When = apiruntime::ParseDateTime("2024-05-01T10:00:00.5Z").value(), .Color = "red"};
  auto r = client->PutThingWithResponse(ctx, 7, thing);
  ASSERT_TRUE(r) << r.error().Message();
  // Comparing the whole text also fixes the order of the keys and the short fraction, ".5" and not
  // ".500".
  EXPECT_EQ(server.Requests().at(0).body,
            R"({"storage_class":null,"size":2,"ratio":0.5,"when":"2024-05-01T10:00:00.5Z","color":"red"})");
  ASSERT_TRUE(r->JSON200);
  // The two calls of Get walk the nested maps: first the operator "IpAddress", then the key
  // "SourceIp" with its list.
  auto condition = r->JSON200->Condition->Get("IpAddress");
  ASSERT_TRUE(condition);
  EXPECT_EQ(condition->Get("SourceIp"), std::vector<std::string>{"10.0.0.0/8"});

  // 2147483648 is one more than the largest int32, 2147483647.
  EXPECT_FALSE(apiruntime::DecodeJSON<Thing>(R"({"size":2147483648})")) << "an int32 field refuses larger values";
  EXPECT_FALSE(apiruntime::DecodeJSON<Thing>(R"({"when":"May 1st"})"));
}

// The generated mocks stand in for either interface: a typed call over a mocked raw client reads the
// mock's answer, and code holding the typed interface gets the typed mock's.
TEST(GeneratedMocks, StandInForEitherClientInterface) {
  using ::testing::_;
  using ::testing::Field;
  using ::testing::Return;
  // A strict mock fails the test on any call that has no expectation, so the two set below are the
  // only calls allowed.
  auto raw = std::make_shared<::testing::StrictMock<MockClientInterface>>();
  auto answer = std::make_shared<apiruntime::Response>();
  answer->status = "500 Internal Server Error";
  answer->status_code = 500;
  answer->header.Set("Content-Type", "application/json");
  answer->body = apiruntime::BytesBody(R"({"message":"m"})");
  // Field compares just the Path member of the parameters; the context and the last argument may
  // be anything.
  EXPECT_CALL(*raw, GetThing(_, 7, Field(&GetThingParams::Path, "p"), _)).WillOnce(Return(answer));
  const ::vexmor::Error down = errors::New("connection refused");
  EXPECT_CALL(*raw, UploadThingWithBody(_, 7, _, "text/plain", _, _)).WillOnce(Return(Fail(down)));
  // The typed client is the real generated one, so the mocked raw answer goes through its actual
  // decoding.
  ClientWithResponses typed(raw);
  auto r = typed.GetThingWithResponse(Context(), 7, {.Path = "p"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->JSONDefault);
  EXPECT_EQ(r->JSONDefault->Message, "m");
  auto failed = typed.UploadThingWithBodyWithResponse(Context(), 7, {}, "text/plain", apiruntime::BytesBody("x"));
  ASSERT_FALSE(failed);
  // The error must still be recognizable as the one the raw client returned after passing through
  // the typed layer.
  EXPECT_TRUE(errors::Is(failed.error(), down));

  ::testing::StrictMock<MockClientWithResponsesInterface> mock;
  HeadThingResponse head;
  head.Body = "b";
  EXPECT_CALL(mock, HeadThingWithResponse(_, 1, _, _)).WillOnce(Return(head));
  // Calling through the interface type shows that the mock overrides the virtual method that users
  // of the interface reach.
  ClientWithResponsesInterface& holder = mock;
  auto h = holder.HeadThingWithResponse(Context(), 1, {});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Body, "b");
}

}  // namespace
}  // namespace vexmor::apigen_features

// The server side, from testdata/served.yaml: what each binding hands its handler, and the answers
// of what it cannot bind.
namespace vexmor::apigen_served {
namespace {

// Records each call as one line of the bound arguments.
class Recorder final : public ServerInterface {
 public:
  void GetPart(httputil::ResponseWriter& w, const httputil::Request&, const std::string& item_id, int64_t n,
               const GetPartParams& params) override {
    // A "-" stands for an absent optional parameter, which keeps it apart from one that is present
    // but empty.
    std::string tags = "-";
    if (params.Tag) tags = fmt::format("{}", fmt::join(*params.Tag, "|"));
    calls.push_back(fmt::format("GetPart item_id={} n={} amount={} tag={} mode={} exact={}", item_id, n,
                                params.Amount ? std::to_string(*params.Amount) : "-", tags, params.Mode,
                                params.Exact ? (*params.Exact ? "true" : "false") : "-"));
    // A distinct status for each method, 200 here and 204 in PutPart, lets tests tell which one
    // answered.
    w.WriteHeader(200);
  }
  void PutPart(httputil::ResponseWriter& w, const httputil::Request&, const PutPartJSONRequestBody& body,
               const std::string& item_id, int64_t n) override {
    calls.push_back(fmt::format("PutPart item_id={} n={} name={} size={}", item_id, n, body.Name,
                                body.Size ? std::to_string(*body.Size) : "-"));
    w.WriteHeader(204);
  }

  // Grows only when a handler method is reached, so its size shows whether a request was bound or
  // refused earlier.
  std::vector<std::string> calls;
};

struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

// Calls the handler directly, with no socket involved. A missing Content-Type comes back as an
// empty string.
Answer Serve(const httputil::Handler& handler, std::string method, std::string target, std::string body = "") {
  httputil::Request r{.method = std::move(method),
                      .target = std::move(target),
                      .context = context::Background(),
                      .body = httputil::StringBody(std::move(body))};
  httputil::BufferedResponseWriter w;
  handler(w, r);
  return {w.Status(), w.Body(), std::string(httputil::HeaderValue(w.SentHeaders(), "Content-Type").value_or(""))};
}

class ServedTest : public ::testing::Test {
 protected:
  // The call the handler received, or the 400 answer in plain text.
  std::string Bind(const std::string& method, const std::string& target, const std::string& body = "") {
    // Comparing the count before and after tells a new call from an old one; otherwise a refused
    // request would return the line of the call before it.
    const size_t before = recorder->calls.size();
    Answer a = Serve(handler, method, target, body);
    if (recorder->calls.size() > before) return recorder->calls.back();
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a string cannot do.
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << target;
    EXPECT_TRUE(a.body.ends_with("\n")) << a.body;
    return a.body.substr(0, a.body.size() - 1);
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Must stay below recorder: members are initialized in the order of declaration, and this one is
  // built from it.
  httputil::Handler handler = HandlerWithOptions(recorder, {.BaseURL = "/v1"});
};

TEST_F(ServedTest, PathParametersAreDecodedTwice) {
  // "a%252Fb" becomes "a%2Fb" and then "a/b". In "a+b%252B" the first step gives "a+b%2B", and the
  // second turns the plus into a space and %2B into a plus. "%25zz" turns into "%zz", which the
  // second step refuses; a bare "%zz" gives the same message.
  const struct {
    std::string segment, bound;
  } cases[] = {
      {"a%252Fb", "GetPart item_id=a/b n=7"},  // escaped as a parameter, then as part of the path
      {"a%2Fb", "GetPart item_id=a/b n=7"},
      {"a+b%252B", "GetPart item_id=a b+ n=7"},  // the second decoding is a query component's
      {"%25zz",
       "Invalid format for parameter item_id: error unescaping query parameter 'item_id': "
       "invalid URL escape \"%zz\""},
      {"%zz",
       "Invalid format for parameter item_id: error unescaping query parameter 'item_id': "
       "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    // Only the first bound.size() characters are compared, so successful rows can leave out the
    // query parameters.
    EXPECT_EQ(Bind("GET", "/v1/items/" + c.segment + "/parts/7?mode=m").substr(0, c.bound.size()), c.bound)
        << c.segment;
  }
  EXPECT_EQ(Bind("GET", "/v1/items/x/parts/-7?mode=m"), "GetPart item_id=x n=-7 amount=- tag=- mode=m exact=-");
  // An exponent is refused although 7e1 would be the whole number 70; the next value, with 20
  // digits, is beyond the range of int64.
  EXPECT_EQ(Bind("GET", "/v1/items/x/parts/7e1?mode=m"),
            "Invalid format for parameter n: value '7e1' is not a valid integer");
  EXPECT_EQ(Bind("GET", "/v1/items/x/parts/99999999999999999999?mode=m"),
            "Invalid format for parameter n: value '99999999999999999999' is not a valid integer");

  // The router never matches an empty segment; a binding called without the route's values meets one.
  const size_t calls = recorder->calls.size();
  ServerInterfaceWrapper wrapper(recorder, {});
  httputil::BufferedResponseWriter w;
  // Calling the wrapper directly skips the router, so no route values are set and item_id is found
  // empty.
  wrapper.GetPart(w, {.method = "GET", .target = "/v1/items//parts/7?mode=m", .context = context::Background()});
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "Invalid format for parameter item_id: parameter 'item_id' is empty, can't bind its value\n");
  EXPECT_EQ(recorder->calls.size(), calls);
}

TEST_F(ServedTest, QueryParameters) {
  // A required parameter may be empty ("mode=") but not missing. Repeats are collected for tag and
  // refused for mode and amount. The pairs "%zz=1" and "amount=%zz" cannot be unescaped and are
  // dropped without an error, so amount counts as absent. Unknown names such as other are ignored,
  // and "1" and "False" are accepted as booleans while "yes" is not.
  const struct {
    std::string query, bound;
  } cases[] = {
      {"mode=m", "GetPart item_id=x n=1 amount=- tag=- mode=m exact=-"},
      {"mode=", "GetPart item_id=x n=1 amount=- tag=- mode= exact=-"},
      {"mode=a+b%26c&amount=-3&tag=x&tag=y%20z&exact=1&other=o",
       "GetPart item_id=x n=1 amount=-3 tag=x|y z mode=a b&c exact=true"},
      {"exact=False&mode=m&%zz=1&amount=%zz", "GetPart item_id=x n=1 amount=- tag=- mode=m exact=false"},
      {"", "Invalid format for parameter mode: query parameter 'mode' is required"},
      {"mode=a&mode=b", "Invalid format for parameter mode: multiple values for single value parameter 'mode'"},
      {"mode=m&amount=1&amount=2",
       "Invalid format for parameter amount: multiple values for single value parameter 'amount'"},
      {"mode=m&amount=ten", "Invalid format for parameter amount: value 'ten' is not a valid integer"},
      {"mode=m&amount=2147483648", "Invalid format for parameter amount: value '2147483648' is not a valid integer"},
      {"mode=m&amount=", "Invalid format for parameter amount: value '' is not a valid integer"},
      {"mode=m&exact=yes", "Invalid format for parameter exact: value 'yes' is not a valid boolean"},
      // Parameters are bound in the document's order: amount before mode.
      {"amount=x&mode=a&mode=b", "Invalid format for parameter amount: value 'x' is not a valid integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bind("GET", "/v1/items/x/parts/1?" + c.query), c.bound) << c.query;
}

TEST_F(ServedTest, JSONBody) {
  const std::string unmarshalling = "Error unmarshalling body 'PutPart' as JSON";
  // A null name binds as an empty string and unknown keys are ignored, but a wrong type, an empty
  // body or an array is refused. The body {"name":"p"} has 12 bytes, so padding it with the limit
  // less 12 spaces hits the limit exactly.
  const struct {
    std::string target, body, bound;
  } cases[] = {
      {"/v1/items/x/parts/2", R"({"name":"p","size":3,"more":[1]})", "PutPart item_id=x n=2 name=p size=3"},
      {"/v1/items/x/parts/2", R"({"name":null})", "PutPart item_id=x n=2 name= size=-"},
      {"/v1/items/x/parts/2", "{not json", unmarshalling},
      {"/v1/items/x/parts/2", "", unmarshalling},
      {"/v1/items/x/parts/2", R"({"name":5})", unmarshalling},
      {"/v1/items/x/parts/2", "[]", unmarshalling},
      // The body is bound before the path.
      {"/v1/items/x/parts/two", "{", unmarshalling},
      {"/v1/items/x/parts/two", "{}", "Invalid format for parameter n: value 'two' is not a valid integer"},
      // Exactly the limit of this document, kMaxRequestBodyBytes.
      {"/v1/items/x/parts/2", R"({"name":"p"})" + std::string(kMaxRequestBodyBytes - 12, ' '),
       "PutPart item_id=x n=2 name=p size=-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bind("PUT", c.target, c.body), c.bound) << c.body;

  // One more space than in the last row makes the body a single byte too long. The answer is then
  // 413 in JSON, unlike the plain text of the binding errors, so Bind cannot be used.
  Answer a =
      Serve(handler, "PUT", "/v1/items/x/parts/2", R"({"name":"p"})" + std::string(kMaxRequestBodyBytes - 11, ' '));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_TRUE(a.body.starts_with(R"({"message":"request body too large)")) << a.body;
  // Three rows of the table reached the handler: the first two and the one at the limit. The
  // oversized body added none.
  EXPECT_EQ(recorder->calls.size(), 3u);
}

TEST_F(ServedTest, RoutesUnderTheBaseURLOnTheBaseRouterThroughTheMiddlewares) {
  std::vector<std::string> trace;
  // Builds a middleware that notes its name and then calls the next handler. The trace is held by
  // reference and must outlive the served handler; the name is copied into each closure.
  auto mark = [&trace](std::string name) -> httputil::Middleware {
    return [&trace, name](httputil::Handler next) -> httputil::Handler {
      return [&trace, name, next](httputil::ResponseWriter& w, const httputil::Request& r) {
        trace.push_back(name);
        next(w, r);
      };
    };
  };
  httputil::Router router;
  router.Method("GET", "/health", [](httputil::ResponseWriter& w, const httputil::Request&) { w.WriteHeader(200); });
  // The last middleware in the list ends up outermost, so one call records "second" before
  // "first".
  httputil::Handler served = HandlerWithOptions(
      recorder, {.BaseURL = "/api", .BaseRouter = router, .Middlewares = {mark("first"), mark("second")}});

  EXPECT_EQ(Serve(served, "PUT", "/api/items/x/parts/1", "{}").status, 204);
  EXPECT_EQ(trace, (std::vector<std::string>{"second", "first"})) << "each wraps the call the ones before it made";
  EXPECT_EQ(Serve(served, "PUT", "/api/items/x/parts/z", "{}").status, 400);
  EXPECT_EQ(trace.size(), 2u) << "a call that cannot be bound reaches no middleware";
  // This request goes through the caller's own router, which shows that the routes were added to
  // it and not to a separate copy.
  EXPECT_EQ(Serve(router.AsHandler(), "GET", "/api/items/x/parts/1?mode=m").status, 200)
      << "registered on the router given";
  // The returned handler also serves routes the router had before, without the base URL in front.
  EXPECT_EQ(Serve(served, "GET", "/health").status, 200);
  // A known path with an unregistered method gives 404, not 405.
  EXPECT_EQ(Serve(served, "POST", "/api/items/x/parts/1").status, 404);
  EXPECT_EQ(Serve(served, "GET", "/items/x/parts/1?mode=m").status, 404);
  // The first PUT and the GET on the part were bound; the 400, the 404s and the health check never
  // reach the recorder.
  EXPECT_EQ(recorder->calls.size(), 2u);
}

}  // namespace
}  // namespace vexmor::apigen_served
