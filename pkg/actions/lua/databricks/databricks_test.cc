/*
 * Runs Lua scripts against the databricks module, with a local HTTP server in the place of the
 * workspace and a clock that jumps instead of waiting. The fixture opens a sandbox state, puts the
 * clock in its host slot and then runs each script with a freshly made client. A script's outcome
 * is the text Run returns, empty on success, and what the module sent is read back from the
 * server's recorded requests. Table validation and the backoff policy are tested directly, without
 * Lua, and the hanging peer runs on real time.
 */
#include "pkg/actions/lua/databricks/databricks.h"

// Records are written with only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/actions/lua/sandbox_test_util.h"
#include "platform/clock/clock.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/scripted_server.h"

namespace vexmor::actions::lua::databricks {
namespace {

using nlohmann::json;
using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;

// Time passes only by the waits asked of it, at once.
class SkippingClock final : public clock::Clock {
 public:
  clock::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves time forward to `until` and returns at once; max keeps it from running backwards when
  // `until` has already passed. The result is false when the context has ended, so a cancelled run
  // can still stop a loop of waits.
  bool SleepUntil(const Context& ctx, clock::TimePoint until) override {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, until);
    return !ctx.Done();
  }

 private:
  mutable std::mutex mu_;
  clock::TimePoint now_{std::chrono::seconds(1'700'000'000)};
};

// A status other than 200 carries the reason "Bad Request", the 409 below included; the errors
// expected in these tests come from the body.
CannedResponse JSON(const json& body, int status = 200) {
  return CannedResponse{.status = status, .reason = status == 200 ? "OK" : "Bad Request", .body = body.dump()};
}

// The error object is left out when code is empty, and message is then ignored. The fixed id
// "st-1" is what the poll requests must show in their path.
json Statement(const std::string& state, const std::string& code = "", const std::string& message = "") {
  json status{{"state", state}};
  if (!code.empty()) status["error"] = {{"error_code", code}, {"message", message}};
  return {{"statement_id", "st-1"}, {"status", status}};
}

class DatabricksTest : public SandboxTest {
 protected:
  void SetUp() override {
    Open();
    // The state must exist first, so this follows Open. The slot is documented to hold a
    // clock::Clock*, hence the conversion to the base before the address is stored.
    st_->SetHost(&kClockHostKey, static_cast<clock::Clock*>(&clock_));
  }
  // Client and script share one line of Lua, which is why expected errors begin with "t:1:". The
  // script is a format argument, not part of the format, so its braces need no escaping.
  std::string RunDB(std::string_view script) {
    return Run(
        fmt::format("local db = require('databricks').client('{}', 'dapi-secret-token') {}", server_.URL(), script));
  }
  // Gives each request as "METHOD target body", without the last part when the body is empty, and
  // checks on the way that each one carried the bearer token.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& r : server_.Requests()) {
      EXPECT_EQ(r.Header("Authorization"), "Bearer dapi-secret-token");
      lines.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    }
    return lines;
  }
  SkippingClock clock_;
  RecordingServer server_;
};

TEST_F(DatabricksTest, CreateSchema) {
  server_.SetHandler([](const RecordedRequest& req) {
    if (req.method == "GET") return JSON({{"name", "s"}, {"full_name", "c.s"}});
    if (req.body.find("\"dup\"") != std::string::npos) {
      return JSON({{"error_code", "SCHEMA_ALREADY_EXISTS"}, {"message", "Schema 'dup' already exists"}}, 409);
    }
    return JSON({{"name", "s"}, {"catalog_name", "c"}});
  });
  EXPECT_EQ(RunDB("assert(db.create_schema('s', 'c') == 's')"), "");
  // The conflict is accepted because the third argument is true: the module then fetches c.dup.
  // The expected 's' rather than 'dup' shows that the returned name is taken from the server's
  // reply.
  EXPECT_EQ(RunDB("assert(db.create_schema('dup', 'c', true) == 's')"), "");
  EXPECT_EQ(RunDB("db.create_schema('dup', 'c')"), "t:1: failed creating schema \"dup\": Schema 'dup' already exists");
  // Four requests for three scripts: the second adds the GET after its conflict, while the third
  // fails on the conflict alone.
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         R"(POST /api/2.1/unity-catalog/schemas {"catalog_name":"c","name":"s"})",
                         R"(POST /api/2.1/unity-catalog/schemas {"catalog_name":"c","name":"dup"})",
                         "GET /api/2.1/unity-catalog/schemas/c.dup",
                         R"(POST /api/2.1/unity-catalog/schemas {"catalog_name":"c","name":"dup"})",
                     }));
}

TEST_F(DatabricksTest, RegisterExternalTableBuildsOneQuotedStatement) {
  server_.Respond(JSON(Statement("SUCCEEDED")));
  // Lua first turns each doubled backslash into one, so the location is it's\x and the literal
  // must escape both the quote and the backslash, giving it\'s\\x. The hyphen in the table name
  // becomes an underscore.
  EXPECT_EQ(RunDB(R"(assert(db.register_external_table('my-table', "s3://b/it's\\x", 'wh', 'c', 's',
                                                      {description = "a 'quoted' \\ comment"}) == 'SUCCEEDED'))"),
            "");
  // An empty description, one that is not a string, and a list in place of named entries all
  // succeed and leave out the COMMENT clause.
  EXPECT_EQ(RunDB("db.register_external_table('t', 's3://b/t', 'wh', 'c', 's', {description = ''})"), "");
  EXPECT_EQ(RunDB("db.register_external_table('t', 's3://b/t', 'wh', 'c', 's', {description = 5})"), "");
  EXPECT_EQ(RunDB("db.register_external_table('t', 's3://b/t', 'wh', 'c', 's', array({'x'}))"), "");
  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/api/2.0/sql/statements/");
  EXPECT_EQ(json::parse(reqs[0].body),
            json({{"warehouse_id", "wh"},
                  {"catalog", "c"},
                  {"schema", "s"},
                  {"statement",
                   R"(CREATE EXTERNAL TABLE my_table LOCATION 's3://b/it\'s\\x' COMMENT 'a \'quoted\' \\ comment')"}}));
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(json::parse(reqs[i].body)["statement"], "CREATE EXTERNAL TABLE t LOCATION 's3://b/t'") << i;
  }
}

TEST_F(DatabricksTest, AnExistingTableIsDeletedAndCreatedAgain) {
  int creates = 0;
  server_.SetHandler([&](const RecordedRequest& req) {
    if (req.method == "DELETE") return JSON(json::object());
    // Anything but a DELETE counts as a create, so the first statement finds the table and the
    // second succeeds: three requests, with the DELETE in the middle.
    return ++creates == 1 ? JSON(Statement("FAILED", "TABLE_ALREADY_EXISTS", "Table t already exists"))
                          : JSON(Statement("SUCCEEDED"));
  });
  EXPECT_EQ(RunDB("assert(db.register_external_table('t', 's3://b/t', 'wh', 'c', 's') == 'SUCCEEDED')"), "");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "DELETE /api/2.1/unity-catalog/tables/c.s.t");
}

TEST_F(DatabricksTest, ATableThatKeepsExistingFailsWithinTheRetryTime) {
  server_.SetHandler([](const RecordedRequest& req) {
    if (req.method == "DELETE") return JSON(json::object());
    return JSON(Statement("FAILED", "TABLE_ALREADY_EXISTS", "Table t already exists"));
  });
  const auto start = clock_.Now();
  EXPECT_EQ(RunDB("db.register_external_table('t', 's3://b/t', 'wh', 'c', 's')"),
            "t:1: external table \"t\" creation failed: FAILED: TABLE_ALREADY_EXISTS Table t already exists");
  // Only waits move this clock, so the 90 s limit holds exactly. A wait stays below 15 s (1.5
  // times 10 s), so retrying cannot stop before about 75 s, well over the lower bound.
  EXPECT_LE(clock_.Now() - start, std::chrono::seconds(90));
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(60));
  const auto lines = Lines();
  // The table is deleted once, however many times the create is repeated.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("DELETE"); }), 1);
  EXPECT_GE(lines.size(), 10u);
}

TEST_F(DatabricksTest, AStatementIsPolledUntilItEnds) {
  int calls = 0;
  server_.SetHandler([&](const RecordedRequest&) {
    ++calls;
    // Call 1 is the POST and answers PENDING, call 2 is a poll that sees RUNNING, call 3 a poll
    // that sees FAILED. Both unfinished states must lead to another poll.
    return JSON(calls < 3 ? Statement(calls == 1 ? "PENDING" : "RUNNING")
                          : Statement("FAILED", "BAD_REQUEST", "syntax error"));
  });
  EXPECT_EQ(RunDB("db.execute_statement('SELEKT 1', 'wh', 'c', 's')"),
            "t:1: execute statement failed: \"wh.c.s\" statement: \"SELEKT 1\" FAILED: BAD_REQUEST syntax error");
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          R"(POST /api/2.0/sql/statements/ {"catalog":"c","schema":"s","statement":"SELEKT 1","warehouse_id":"wh"})",
          "GET /api/2.0/sql/statements/st-1",
          "GET /api/2.0/sql/statements/st-1",
      }));
  // This reply has no error object, so the message ends with the bare state.
  server_.Respond(JSON(Statement("CANCELED")));
  EXPECT_EQ(RunDB("db.execute_statement('SELECT 1', 'wh', 'c', 's')"),
            "t:1: execute statement failed: \"wh.c.s\" statement: \"SELECT 1\" CANCELED");
  // The statement never ends, so only the jumping clock brings the call to its 20 minute limit.
  server_.Respond(JSON(Statement("RUNNING")));
  const std::string timed_out = RunDB("db.execute_statement('SELECT 1', 'wh', 'c', 's')");
  EXPECT_NE(timed_out.find("timed out after 20m"), std::string::npos) << timed_out;
}

TEST(ExternalTable, Validation) {
  // The names of 255 and 256 bytes sit on either side of the length limit. The last case has both
  // faults and expects both lines, the name's first.
  const struct {
    std::string name;
    std::string location;
    std::string error;
  } cases[] = {
      {"my_table_1", "s3://bucket/p", ""},
      {"t", "/abs/path", ""},
      {std::string(255, 'a'), "s3://b/p", ""},
      {std::string(256, 'a'), "s3://b/p", "invalid table name"},
      {"my table", "s3://b/p", "invalid table name"},
      {"my.table", "s3://b/p", "invalid table name"},
      {"tablé", "s3://b/p", "invalid table name"},
      {"t", "relative/path", "parse \"relative/path\": invalid URI for request"},
      {"a b", "rel", "invalid table name\nparse \"rel\": invalid URI for request"},
  };
  // An empty expected error stands for success, which errors::Text writes as "<nil>".
  for (const auto& c : cases)
    EXPECT_EQ(errors::Text(ValidateExternalTable(c.name, c.location)), c.error.empty() ? "<nil>" : c.error) << c.name;
}

TEST_F(DatabricksTest, FailuresBeforeAnyCall) {
  // The last case uses debug.setupvalue to replace the first upvalue of execute_statement with a
  // plain table; the call must then report an error instead of using it as a client.
  OpenWholeDebug();
  const std::pair<std::string, std::string> cases[] = {
      {"db.register_external_table('a b', 'rel', 'wh', 'c', 's')",
       "t:1: external table \"a b\" creation failed: invalid table name\nparse \"rel\": invalid URI for request"},
      {"require('databricks').client('ftp://h', 'tok')", "t:1: databricks: invalid host ftp://h"},
      {"require('databricks').client('h', '')", "t:1: databricks: personal access token is required"},
      {"debug.setupvalue(db.execute_statement, 1, {}) db.execute_statement('s', 'w', 'c', 's')",
       "t:1: not a databricks client"},
  };
  for (const auto& [script, error] : cases) EXPECT_EQ(RunDB(script), error) << script;
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(DatabricksTest, ThePeersErrorsNeverCarryTheToken) {
  // Nothing listens on port 1: the failure is the client's own.
  const std::string got =
      Run("local db = require('databricks').client('http://user:pw@127.0.0.1:1', 'dapi-secret-token') "
          "db.execute_statement('SELECT 1', 'wh', 'c', 's')");
  EXPECT_EQ(got.find("dapi-secret-token"), std::string::npos) << got;
  EXPECT_EQ(got.find(":pw@"), std::string::npos) << got;
  // Guards the two checks above, which an empty result would also pass: the call must really have
  // failed in execute_statement.
  EXPECT_NE(got.find("execute statement failed"), std::string::npos) << got;
}

// The hook run's context bounds every call, statement polls included.
TEST_F(SandboxTest, APeerThatHangsEndsTheCallWithTheHookRun) {
  // Takes the request head and then sends nothing until the client hangs up, so only the context
  // can end the call.
  test::httptest::ScriptedServer silent([](int fd) {
    test::httptest::ScriptedServer::ReadHead(fd);
    test::httptest::ScriptedServer::AwaitHangUp(fd);
  });
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
  Open(ctx);
  const auto start = std::chrono::steady_clock::now();
  const std::string got = Run(fmt::format(
      "require('databricks').client('{}', 'tok').execute_statement('SELECT 1', 'wh', 'c', 's')", silent.URL()));
  EXPECT_NE(got.find("context deadline exceeded"), std::string::npos) << got;
  // Measured on the real clock: the 300 ms deadline has to end the call, with slack for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  cancel();
}

TEST(Backoff, GrowsByHalfUpToTenSecondsAndStopsAtNinety) {
  Backoff b;
  std::vector<int64_t> waits;
  std::chrono::nanoseconds elapsed{0};
  while (auto w = b.Next(elapsed, 0.5)) {  // the middle of each range: the interval itself
    waits.push_back(w->count());
    elapsed += *w;
  }
  // The third step would give 10.125 s and is capped at 10 s. The ten waits add up to 84.25 s; one
  // more would reach 94.25 s, past the limit.
  EXPECT_EQ(waits, (std::vector<int64_t>{3000, 4500, 6750, 10000, 10000, 10000, 10000, 10000, 10000, 10000}));
  Backoff low;
  EXPECT_EQ(low.Next({}, 0.0)->count(), 1500);
  // 4500 ms times (0.5 + 0.999) is 6745.5 ms, cut to whole milliseconds.
  EXPECT_EQ(low.Next({}, 0.999)->count(), 6745);  // the interval is 4.5 s by now
}

}  // namespace
}  // namespace vexmor::actions::lua::databricks
