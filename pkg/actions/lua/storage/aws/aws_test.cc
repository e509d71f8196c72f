/*
 * Runs Lua scripts against the "aws" module and checks both what the script sees and what goes
 * over the wire. Object round trips and listings use a real S3 peer named by the environment,
 * while error answers, paging and the Glue calls use in-process servers that give canned answers
 * and record requests. The fixtures wrap each script in a prelude that builds the client, so a
 * test states little more than the calls and the expected error text, with "" meaning success.
 */
#include "pkg/actions/lua/storage/aws/aws.h"

#include <cstdlib>

// Records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/scripted_server.h"
#include "test/httptest/sigv4_oracle.h"
#include "test/peer/peer.h"

namespace vexmor::actions::lua::storage::aws {
namespace {

using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;

// Shown as the skip message of the tests that need a peer.
constexpr const char* kHowToStart =
    "VEXMOR_TEST_S3_ENDPOINT is not set; run scripts/test, or start s3rver by hand "
    "(test/servers/node_modules/.bin/s3rver -d DIR -p PORT --configure-bucket vexmor-test) and export "
    "VEXMOR_TEST_S3_ENDPOINT=http://127.0.0.1:PORT VEXMOR_TEST_S3_BUCKET=vexmor-test";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Fixture for tests against the S3 peer. They share one bucket, so each test works under a key
// prefix of its own.
class S3Test : public SandboxTest {
 protected:
  void SetUp() override {
    if (Env("VEXMOR_TEST_S3_ENDPOINT").empty()) VEXMOR_SKIP_WITHOUT_PEER() << kHowToStart;
    Open();
    // The process id separates test processes running at once, and the counter separates tests
    // within one process. With pid 812, seed 0 and a first test the prefix is "lua812-0/".
    prefix_ = fmt::format("lua{}-{}/", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed() + counter_++);
  }
  // Runs script with s3, B (bucket) and P (prefix) already defined as locals. The script is a
  // format argument and not part of the format string, so braces in it, as in ipairs({'a', 'b'}),
  // need no escaping. The prelude adds no newline, so an error in a one-line script is reported at
  // "t:1".
  std::string RunS3(std::string_view script, std::string_view secret = "S3RVER") {
    return Run(
        fmt::format("local s3 = require('aws').s3_client('S3RVER', '{}', 'us-east-1', '{}') "
                    "local B, P = '{}', '{}' {}",
                    secret, Env("VEXMOR_TEST_S3_ENDPOINT"), Env("VEXMOR_TEST_S3_BUCKET"), prefix_, script));
  }
  std::string prefix_;
  // Static because GoogleTest constructs a new fixture for each test; an ordinary member would
  // start at 0 each time and the prefixes would repeat.
  static inline int counter_ = 0;
};

// The second result is what tells a missing object from an empty one: both give '' as text, but
// the flag is false for the first and true for the second. A missing bucket is reported like a
// missing key. The raw string leaves \0 for Lua to decode, so the data holds a real zero byte and
// a cut at it would show.
TEST_F(S3Test, ObjectsRoundTripAndMissingOnesAreResults) {
  EXPECT_EQ(RunS3(R"(
    s3.put_object(B, P .. 'k', 'data\0bytes')
    local d, ok = s3.get_object(B, P .. 'k')
    assert(ok == true and d == 'data\0bytes', d)
    s3.delete_object(B, P .. 'k')
    d, ok = s3.get_object(B, P .. 'k')
    assert(ok == false and d == '')
    d, ok = s3.get_object('no-such-bucket-here', 'k')
    assert(ok == false and d == '')
    s3.put_object(B, P .. 'empty', '')
    d, ok = s3.get_object(B, P .. 'empty')
    assert(ok and d == '')
  )"),
            "");
}

// Only NoSuchKey and NoSuchBucket turn into a false result; a 403 must raise. The whole message is
// compared, so a secret added to it anywhere would fail the test.
TEST_F(SandboxTest, AnS3AnswerOtherThanNotFoundIsAnErrorWithoutTheSecret) {
  Open();
  RecordingServer server;
  server.Respond(CannedResponse{.status = 403,
                                .reason = "Forbidden",
                                .body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"});
  const std::string got = Run(fmt::format(
      "require('aws').s3_client('AK', 'the-secret', 'eu-west-1', '{}').get_object('bkt', 'a b')", server.URL()));
  // Nothing stands after "request id" because the canned answer carries no such header.
  EXPECT_EQ(got, "t:1: s3 GetObject: status 403, request id : AccessDenied: Access Denied");
  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The bucket is in the path because a client with an endpoint uses path-style addressing, and
  // the space in the key is sent as %20.
  EXPECT_EQ(reqs[0].target, "/bkt/a%20b");
  EXPECT_EQ(test::httptest::CheckSigV4(reqs[0], {"AK", "the-secret", "eu-west-1", "s3"}), "ok");
}

// With the delimiter left out, "/" applies: c/x and c/y fold into the one prefix entry 'c/', so
// four keys give three results, in the order c/, b, a. An empty delimiter turns folding off and
// lists all four keys, with c/y first. The second delete_recursive finds nothing to delete and
// must still succeed.
TEST_F(S3Test, ListingIsOnePageSortedGreatestKeyFirst) {
  EXPECT_EQ(RunS3(R"(
    for _, k in ipairs({'a', 'b', 'c/x', 'c/y'}) do s3.put_object(B, P .. k, k) end
    local l = s3.list_objects(B, P)
    assert(l.is_truncated == false and l.next_continuation_token == '')
    local r = l.results
    assert(getmetatable(r)._is_array and #r == 3, #r)
    assert(r[1].key == P .. 'c/' and r[1].type == 'prefix' and r[1].etag == nil)
    assert(r[2].key == P .. 'b' and r[2].type == 'object' and r[2].size == 1 and r[2].etag:match('^"'))
    assert(r[2].last_modified:match('^%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d:%d%dZ$'), r[2].last_modified)
    assert(r[3].key == P .. 'a')
    local flat = s3.list_objects(B, P, '', '')
    assert(#flat.results == 4 and flat.results[1].key == P .. 'c/y')
    s3.delete_recursive(B, P)
    assert(#s3.list_objects(B, P, '', '').results == 0)
    s3.delete_recursive(B, P)
  )"),
            "");
  // An optional argument may be left out but not given as nil, even to reach the delimiter behind
  // it; scripts pass '' for the token instead.
  EXPECT_EQ(RunS3("s3.list_objects(B, P, nil, '')"),
            "t:1: bad argument #3 to 'list_objects' (string expected, got nil)");
}

// Paging and per-key failures, which s3rver cannot be made to produce: a server that answers two
// listing pages and fails one key on each.
TEST_F(SandboxTest, DeleteRecursiveReportsEveryFailedKeyAfterTheLastPage) {
  Open();
  RecordingServer server;
  // A GET without the token gets page one (key p/a, truncated, next token t2), and one with t2
  // gets the last page (key p/b). Anything else is taken as a delete request.
  server.SetHandler([](const RecordedRequest& req) {
    const bool second = req.target.find("continuation-token=t2") != std::string::npos;
    if (req.method == "GET") {
      return CannedResponse{
          .body =
              fmt::format("<ListBucketResult><IsTruncated>{}</IsTruncated>{}<Contents><Key>{}</Key></Contents>"
                          "</ListBucketResult>",
                          second ? "false" : "true", second ? "" : "<NextContinuationToken>t2</NextContinuationToken>",
                          second ? "p/b" : "p/a")};
    }
    // The delete request's body names the key, so the reported failure matches the page being
    // deleted.
    const std::string key = req.body.find("p/b") != std::string::npos ? "p/b" : "p/a";
    return CannedResponse{.body = fmt::format("<DeleteResult><Error><Key>{}</Key><Code>AccessDenied</Code>"
                                              "<Message>denied</Message></Error></DeleteResult>",
                                              key)};
  });
  const std::string got = Run(fmt::format(
      "require('aws').s3_client('AK', 'SK', 'eu-west-1', '{}').delete_recursive('bkt', 'p/')", server.URL()));
  // The failure on p/a does not stop the paging: both messages arrive in one error, in page order
  // and joined by a newline.
  EXPECT_EQ(got, "t:1: delete object failed 'p/a', denied\ndelete object failed 'p/b', denied");
  const auto reqs = server.Requests();
  // Two rounds of one listing and one delete. Had the first failure ended the loop, there would be
  // two requests.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/bkt?list-type=2&prefix=p%2F");  // path-style, no page size
  EXPECT_EQ(reqs[1].target, "/bkt?delete=");
  EXPECT_EQ(reqs[1].body,
            "<?xml version=\"1.0\"?><Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Object><Key>p/a</Key>"
            "</Object></Delete>");
  // S3 wants an integrity header on a multi-object delete, so its absence would matter with the
  // real service.
  EXPECT_FALSE(reqs[1].Header("Content-MD5").empty());
  EXPECT_EQ(test::httptest::CheckSigV4(reqs[1], {"AK", "SK", "eu-west-1", "s3"}), "ok");
}

// Fixture for the Glue tests: Answer sets the reply, RunGlue makes the call and LastRequest checks
// what was sent. Each test gets its own server, so request counts start at zero.
class GlueTest : public SandboxTest {
 protected:
  void SetUp() override { Open(); }
  // Runs script with G bound to a glue client of the recording server.
  std::string RunGlue(std::string_view script) {
    return Run(fmt::format("local G = require('aws').glue_client('AKID', 'glue-secret', 'eu-west-1', '{}') {}",
                           server_.URL(), script));
  }
  // Answers operation with status and body, every other one with 200 "{}".
  void Answer(std::string operation, int status, std::string body) {
    // The handler captures copies because it runs after Answer has returned. A later Answer
    // replaces it, as the tests with two answers rely on. The request id is fixed so that error
    // texts can be compared whole.
    server_.SetHandler([=](const RecordedRequest& req) {
      if (req.Header("X-Amz-Target") != "AWSGlue." + operation) return CannedResponse{.body = "{}"};
      return CannedResponse{.status = status,
                            .reason = status == 200 ? "OK" : "Bad Request",
                            .headers = {{"X-Amzn-Requestid", "rid"}},
                            .body = body};
    });
  }
  // The body of the last request, checked for what every Glue call carries.
  nlohmann::json LastRequest(const std::string& operation) {
    const auto reqs = server_.Requests();
    // With no request recorded, back() would be undefined; a null value makes the caller's
    // comparison fail instead.
    if (reqs.empty()) return nullptr;
    const RecordedRequest& req = reqs.back();
    // These are EXPECTs because an ASSERT returns without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/");
    EXPECT_EQ(req.Header("X-Amz-Target"), "AWSGlue." + operation);
    EXPECT_EQ(req.Header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(test::httptest::CheckSigV4(req, {"AKID", "glue-secret", "eu-west-1", "glue"}), "ok");
    return nlohmann::json::parse(req.body);
  }
  RecordingServer server_;
};

// A missing table is a result ('' and false), not an error. The first request also shows that an
// omitted catalog leaves CatalogId out of the body.
TEST_F(GlueTest, GetTableReturnsTheRecordOrNotFound) {
  Answer("GetTable", 400, R"({"__type":"EntityNotFoundException","Message":"Table t not found."})");
  EXPECT_EQ(RunGlue("local t, ok = G.get_table('db', 't') assert(t == '' and ok == false)"), "");
  EXPECT_EQ(LastRequest("GetTable"), nlohmann::json::parse(R"({"DatabaseName":"db","Name":"t"})"));

  // The record reaches the script with its timestamp as text: 1.7e9 seconds after the epoch is
  // 2023-11-14T22:13:20Z. The member Surprise, which the record does not know, is dropped, and
  // ResultMetadata is there but empty.
  Answer("GetTable", 200,
         R"({"Table":{"Name":"t","DatabaseName":"db","CreateTime":1.7e9,"Surprise":1,
             "StorageDescriptor":{"Location":"s3://b/t","Columns":[{"Name":"c","Type":"int"}]}}})");
  EXPECT_EQ(RunGlue(R"(
    local r, ok = G.get_table('db', 't', 'cat')
    assert(ok == true and r.Table.Name == 't' and r.Table.StorageDescriptor.Columns[1].Type == 'int')
    assert(r.Table.CreateTime == '2023-11-14T22:13:20Z', r.Table.CreateTime)
    assert(r.Table.Surprise == nil and next(r.ResultMetadata) == nil)
  )"),
            "");
}

TEST_F(GlueTest, TableInputIsDecodedAsARecord) {
  // Field names match in any letter case and are sent in the service's spelling, unknown fields
  // are dropped, and time text becomes epoch seconds: 2024-01-02T03:04:05Z is sent as 1704164645.
  Answer("CreateTable", 200, "{}");
  EXPECT_EQ(RunGlue(R"(G.create_table('db', [[{"name": "t", "storagedescriptor": {"LOCATION": "s3://b/t",
                       "NumberOfBuckets": 2}, "LastAccessTime": "2024-01-02T03:04:05Z", "unknown": [1]}]]))"),
            "");
  EXPECT_EQ(LastRequest("CreateTable"), nlohmann::json::parse(R"({"DatabaseName":"db","TableInput":{
      "Name":"t","StorageDescriptor":{"Location":"s3://b/t","NumberOfBuckets":2},"LastAccessTime":1704164645.0}})"));

  // Text that is no JSON, a number for a string, a fraction for an integer, and a string for the
  // boolean fifth argument.
  const std::pair<std::string, std::string> refused[] = {
      {"G.create_table('db', 'not json')", "parse error"},
      {R"(G.create_table('db', '{"Name": 5}'))",
       "json: cannot unmarshal number into Go struct field TableInput.Name of type string"},
      {R"(G.update_table('db', '{"StorageDescriptor": {"NumberOfBuckets": 1.5}}'))", "of type int32"},
      {"G.update_table('db', '{}', 'c', 'v', 'yes')",
       "bad argument #5 to 'update_table' (boolean expected, got string)"},
  };
  for (const auto& [script, error] : refused) {
    const std::string got = RunGlue(script);
    EXPECT_NE(got.find(error), std::string::npos) << script << ": " << got;
  }
  EXPECT_EQ(server_.Requests().size(), 1u);  // none of them reached the service
}

// Pins the request body for each call. The last case shows the merge in create_database: a partial
// databaseinput in lower case adds Description yet keeps the default Name "db", and Tags travels
// beside it.
TEST_F(GlueTest, RequestMembers) {
  const struct {
    const char* script;
    const char* operation;
    const char* body;
  } cases[] = {
      {"G.update_table('db', '{\"Name\":\"t\"}', 'c', 'v1', true)", "UpdateTable",
       R"({"CatalogId":"c","DatabaseName":"db","SkipArchive":true,"TableInput":{"Name":"t"},"VersionId":"v1"})"},
      {"G.delete_table('db', 't')", "DeleteTable", R"({"DatabaseName":"db","Name":"t"})"},
      {"G.delete_database('db', 'c')", "DeleteDatabase", R"({"CatalogId":"c","Name":"db"})"},
      {"G.create_database('db')", "CreateDatabase", R"({"DatabaseInput":{"Name":"db"}})"},
      {"G.create_database('db', {create_db_input = {databaseinput = {Description = 'd'}, Tags = {k = 'v'}}})",
       "CreateDatabase", R"({"DatabaseInput":{"Name":"db","Description":"d"},"Tags":{"k":"v"}})"},
  };
  for (const auto& c : cases) {
    server_.Respond(CannedResponse{.body = "{}"});
    ASSERT_EQ(RunGlue(c.script), "") << c.script;
    EXPECT_EQ(LastRequest(c.operation), nlohmann::json::parse(c.body)) << c.script;
  }
}

// The same refusal from the service passes silently with error_on_already_exists = false and
// raises by default.
TEST_F(GlueTest, CreateDatabaseOfAnExistingOne) {
  Answer("CreateDatabase", 400, R"({"__type":"AlreadyExistsException","Message":"Database already exists."})");
  EXPECT_EQ(RunGlue("G.create_database('db', {error_on_already_exists = false, "
                    "create_db_input = {DatabaseInput = {Description = 'x'}}})"),
            "");
  EXPECT_EQ(RunGlue("G.create_database('db')"),
            "t:1: operation error Glue: CreateDatabase, https response error StatusCode: 400, RequestID: rid, "
            "AlreadyExistsException: Database already exists.");
  EXPECT_EQ(RunGlue("G.create_database('db', {create_db_input = {DatabaseInput = {Name = 'other'}}})"),
            "t:1: database name in input (other) doesn't match database name parameter (db)");
  EXPECT_EQ(RunGlue("G.create_database('db', {error_on_already_exists = 'no'})"),
            "t:1: DecodeTable: 'error_on_already_exists' expected type 'bool'");
  // The first two calls reached the server; the mismatched name and the wrongly typed flag were
  // refused before a request was made.
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(out_.Text().find("glue-secret"), std::string::npos);
}

// The hook run's context bounds every call: a peer that never answers holds the script no longer.
TEST_F(SandboxTest, APeerThatHangsEndsTheCallWithTheHookRun) {
  // Reads the request head and then waits for the client to hang up, so the call can end only from
  // the client's side.
  test::httptest::ScriptedServer silent([](int fd) {
    test::httptest::ScriptedServer::ReadHead(fd);
    test::httptest::ScriptedServer::AwaitHangUp(fd);
  });
  for (const char* call : {"s3_client('AK', 'SK', 'r', URL).get_object('b', 'k')",
                           "glue_client('AK', 'SK', 'r', URL).get_table('db', 't')"}) {
    // Each round has its own deadline and opens a new state with it, since a state carries the
    // context its calls run under.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
    Open(ctx);
    const auto start = std::chrono::steady_clock::now();
    const std::string got = Run(fmt::format("local URL = '{}' require('aws').{}", silent.URL(), call));
    EXPECT_NE(got.find("context deadline exceeded"), std::string::npos) << call << ": " << got;
    // Far above the 300 ms deadline to allow for a slow machine, yet low enough to show that the
    // call did not go on waiting for the peer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << call;
    cancel();
  }
}

}  // namespace
}  // namespace vexmor::actions::lua::storage::aws
