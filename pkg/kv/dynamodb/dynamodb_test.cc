/*
 * Tests the DynamoDB store against three kinds of peer. The conformance suite and the
 * DynamoDBStore fixture need a real DynamoDB-compatible server, named by an environment variable,
 * and skip without it; DynamoDBAnswers replays canned refusals and faults from a local recording
 * server; the time-out test talks to a peer that takes connections and stays silent. In the
 * fixture, requests pass through RecordingDoer, so a test can assert what was sent as well as what
 * came back. Tests usually call Reset after their set-up, because opening a store already sends
 * table requests. The metrics counters belong to the process, so tests compare readings instead of
 * expecting absolute values.
 */
#include "pkg/kv/dynamodb/dynamodb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/kv/kvtest/kvtest.h"
#include "platform/httpclient/client.h"
#include "test/httptest/recording_server.h"
#include "test/peer/peer.h"
#include "test/support/frozen_peer.h"

namespace vexmor::kv::dynamodb {
namespace {

using nlohmann::json;

constexpr const char* kEndpointVar = "VEXMOR_TEST_DYNAMODB_ENDPOINT";

// An unset variable and one set to nothing both come back as an empty string, which is what the
// skip checks test for.
std::string Endpoint() {
  const char* v = std::getenv(kEndpointVar);
  return v != nullptr ? std::string(v) : std::string();
}

// Wraps ErrSkipDriver so that OpenSuiteStore can hand the suite a recognisable error; the
// DynamoDBStore fixture uses just the message text.
Error SkipReason() {
  return errors::Wrapf(kvtest::ErrSkipDriver,
                       "set {} to a DynamoDB-compatible server; scripts/test starts dynalite for it, or run "
                       "test/servers/node_modules/.bin/dynalite --port PORT and set it to http://127.0.0.1:PORT",
                       kEndpointVar);
}

// The process id and a random 64-bit number keep runs that share one server off each other's
// tables. With "t", process 4321 and the random number 255, the name is "vexmor-kv-t-4321-ff". The
// generator is static and has no lock, so call this from one thread at a time.
std::string UniqueTable(std::string_view what) {
  static std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("vexmor-kv-{}-{}-{:x}", what, getpid(), rng());
}

// The default endpoint is read again on every call, so the environment variable matters just to
// callers that pass none; the canned-answer tests pass their own server's URL. Callers get a value
// of their own and change single fields, such as scan_limit or max_attempts, before opening.
kvparams::Config Settings(std::string table, std::string endpoint = Endpoint()) {
  return kvparams::Config{.type = "dynamodb",
                          .dynamodb = kvparams::DynamoDB{.table_name = std::move(table),
                                                         .scan_limit = 1000,
                                                         .endpoint = std::move(endpoint),
                                                         .aws_region = "us-east-1",
                                                         .aws_access_key_id = "AKIDTEST",
                                                         .aws_secret_access_key = "test-secret"}};
}

// Passes requests to a real transport and keeps, per request, the operation and its input.
class RecordingDoer final : public httpclient::Doer {
 public:
  // One recorded request: op is the bare operation name, such as "PutItem", and input is the
  // parsed JSON body.
  struct Call {
    std::string op;
    json input;
  };

  explicit RecordingDoer(std::shared_ptr<httpclient::Doer> inner = httpclient::NewClient({}))
      : inner_(std::move(inner)) {}

  // Records the request before handing it on, so a request that then fails in transport is counted
  // too. The body has to be valid JSON, since json::parse throws on anything else, an empty body
  // included.
  Result<httpclient::ResponsePtr> Do(httpclient::Request req) override {
    std::string body;
    if (req.body) {
      char buf[4096];
      // A read error ends the loop just as the end of the body does, leaving in body what was read
      // so far.
      for (auto n = req.body->Read(buf, sizeof buf); n && *n > 0; n = req.body->Read(buf, sizeof buf)) {
        body.append(buf, *n);
      }
      // The loop above used up the body; without the rewind the inner transport would start
      // reading at its end.
      req.body->Rewind();
    }
    std::string op = req.header.Get("X-Amz-Target");
    // Cuts everything up to and including the first dot, so "DynamoDB_20120810.GetItem" becomes
    // "GetItem". Without a dot, npos + 1 wraps to 0 and the whole string stays.
    op.erase(0, op.find('.') + 1);
    {
      // Held for the append alone and released before the request is sent, so a slow answer does
      // not block other threads that send or read the record.
      std::lock_guard lock(mu_);
      calls_.push_back({std::move(op), json::parse(body)});
    }
    return inner_->Do(std::move(req));
  }

  // Returns copies in the order they were recorded, so the result stays valid after Reset and
  // while other threads send. An empty op selects all requests.
  std::vector<Call> Calls(std::string_view op = {}) const {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
      if (op.empty() || c.op == op) out.push_back(c);
    }
    return out;
  }
  // Forgets the requests so far, so that the counts a test checks next start from zero.
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::shared_ptr<httpclient::Doer> inner_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// One table for the conformance suite, created by the first test that opens it.
const std::string& SuiteTable() {
  // Initialised once per process, so each store the suite opens gets the same name and later opens
  // find the table in place.
  static const std::string table = UniqueTable("suite");
  return table;
}

Result<std::shared_ptr<kv::Store>> OpenSuiteStore(const Context& ctx) {
  if (Endpoint().empty()) return Fail(SkipReason());
  return Driver().Open(ctx, Settings(SuiteTable()));
}

VEXMOR_KV_DRIVER_TESTS(DynamoDBDriver, OpenSuiteStore);

// A store on a fresh table of its own, opened through a recording transport; the table is
// dropped at the end.
class DynamoDBStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Endpoint().empty()) VEXMOR_SKIP_WITHOUT_PEER() << SkipReason().Message();
    table_ = UniqueTable("t");
    Open();
  }
  // store_ is still null when the first Open failed, and then there is nothing to drop.
  void TearDown() override {
    if (store_) {
      // An Error is true when it holds a failure, so EXPECT_FALSE on a call means that it
      // succeeded; the tests below use this form throughout. The drop goes before Close and
      // through whichever store the test opened last, which works because they share table_.
      EXPECT_FALSE(store_->DropTable());
      store_->Close();
    }
  }

  // Settings with an empty type stand for the fixture's own. A test may call this again to replace
  // store_ with one opened differently on the same table. The fatal assertion leaves this helper
  // alone, not the calling test, and store_ then keeps its former value.
  void Open(kvparams::Config settings = {}) {
    if (settings.type.empty()) settings = Settings(table_);
    auto store = Driver(Options{.doer = doer_, .clock = nullptr}).Open(ctx_, settings);
    ASSERT_TRUE(store) << store.error().Message();
    // The tests need the concrete type for DropTable, which kv::Store does not offer. This works
    // because the driver is opened directly: the registry returns a StoreMetricsWrapper, for which
    // the cast gives null.
    store_ = std::dynamic_pointer_cast<Store>(*store);
  }

  // The page size of each recorded Query in sending order, which shows both how many queries a
  // scan made and how its limit grew.
  std::vector<int64_t> QueryLimits() const {
    std::vector<int64_t> out;
    for (const auto& c : doer_->Calls("Query")) out.push_back(c.input["Limit"].get<int64_t>());
    return out;
  }

  Context ctx_ = context::Background();
  std::string table_;
  // Shared by the stores a test opens with it, so requests of a second driver land in the same
  // record as those of store_.
  std::shared_ptr<RecordingDoer> doer_ = std::make_shared<RecordingDoer>();
  std::shared_ptr<Store> store_;
};

// The counters outlive a single test, so take one reading before the action and one after it, and
// compare the two.
double CounterValue(const std::shared_ptr<metrics::CounterVec>& vec, std::string_view label) {
  return vec->WithLabelValues({label})->Value();
}

// The first half inspects the requests that SetUp made, so nothing may call Reset before it.
TEST_F(DynamoDBStore, OpenCreatesTheTableOnceAndLeavesAnExistingOneAlone) {
  auto created = doer_->Calls("CreateTable");
  ASSERT_EQ(created.size(), 1u);
  const json& input = created[0].input;
  EXPECT_EQ(input["BillingMode"], "PAY_PER_REQUEST");
  EXPECT_EQ(input["KeySchema"], json::parse(R"([{"AttributeName":"PartitionKey","KeyType":"HASH"},
                                               {"AttributeName":"ItemKey","KeyType":"RANGE"}])"));
  EXPECT_EQ(input["AttributeDefinitions"], json::parse(R"([{"AttributeName":"PartitionKey","AttributeType":"B"},
                                                         {"AttributeName":"ItemKey","AttributeType":"B"}])"));
  // Open returned only once the table was usable.
  auto described = doer_->Calls("DescribeTable");
  EXPECT_GE(described.size(), 2u) << "a description before creating, and the wait after";
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "v"));

  // From here the record holds the second open alone. One description has to be enough for a table
  // that exists, and the item written earlier must be readable through the new store, which shows
  // that the table was left as it was.
  doer_->Reset();
  auto again = Driver(Options{.doer = doer_, .clock = nullptr}).Open(ctx_, Settings(table_));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(doer_->Calls("CreateTable").empty());
  EXPECT_EQ(doer_->Calls("DescribeTable").size(), 1u);
  EXPECT_EQ((*again)->Get(ctx_, "p", "k")->value, "v");
  (*again)->Close();
}

TEST_F(DynamoDBStore, OpensByItsNameThroughTheRegistry) {
  // A registry of the test's own leaves the process-wide default one unchanged. The type
  // "dynamodb" in the settings is what picks the driver.
  DriverRegistry registry(NewStoreMetrics());
  RegisterDriver(registry);
  auto store = registry.Open(ctx_, Settings(table_));
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_NE(dynamic_cast<StoreMetricsWrapper*>(store->get()), nullptr);
  ASSERT_FALSE((*store)->Set(ctx_, "p", "k", "v"));
  EXPECT_EQ(store_->Get(ctx_, "p", "k")->value, "v") << "both stores share the table";
  (*store)->Close();
}

TEST_F(DynamoDBStore, ConditionalWritesAndTheirRequests) {
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "v1"));
  ASSERT_FALSE(store_->Set(ctx_, "p", "empty", ""));
  struct Case {
    std::string name;
    Error err;
  };
  // The calls run here, in order, while the list is built; the loop below merely looks at their
  // results. An empty predicate given to SetIf means that the key must not exist yet.
  // Predicate::Bytes("") is refused for a missing key yet matches a stored empty value further
  // down, so missing and empty remain distinct.
  const std::vector<Case> refused = {
      {"SetIf none on an existing key", store_->SetIf(ctx_, "p", "k", "x", {})},
      {"SetIf exists on a missing key", store_->SetIf(ctx_, "p", "missing", "x", ConditionalExists)},
      {"SetIf other bytes", store_->SetIf(ctx_, "p", "k", "x", Predicate::Bytes("v0"))},
      {"SetIf bytes on a missing key", store_->SetIf(ctx_, "p", "missing", "x", Predicate::Bytes(""))},
      {"DeleteIf other bytes", store_->DeleteIf(ctx_, "p", "k", Predicate::Bytes("v0"))},
      {"DeleteIf exists on a missing key", store_->DeleteIf(ctx_, "p", "missing", ConditionalExists)},
  };
  for (const auto& c : refused) EXPECT_TRUE(c.err.SameAs(ErrPredicateFailed)) << c.name << ": " << c.err.Message();
  // Still the first value, so none of the refused writes and deletes changed the item.
  EXPECT_EQ(store_->Get(ctx_, "p", "k")->value, "v1");
  EXPECT_TRUE(errors::Is(store_->Get(ctx_, "p", "missing").error(), ErrKeyNotFound));

  doer_->Reset();
  EXPECT_TRUE(store_->DeleteIf(ctx_, "p", "k", {}).SameAs(ErrPredicateFailed));
  EXPECT_TRUE(doer_->Calls().empty()) << "DeleteIf without predicate sends nothing";

  EXPECT_FALSE(store_->SetIf(ctx_, "p", "k", "v2", Predicate::Bytes("v1")));
  EXPECT_FALSE(store_->SetIf(ctx_, "p", "empty", "now set", Predicate::Bytes(""))) << "an empty value matches";
  EXPECT_FALSE(store_->DeleteIf(ctx_, "p", "k", ConditionalExists));
  auto puts = doer_->Calls("PutItem");
  // The two SetIf calls since Reset; the DeleteIf calls are not PutItem requests.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].input["ConditionExpression"], "#0 = :0");
  EXPECT_EQ(puts[0].input["ExpressionAttributeNames"], json::parse(R"({"#0":"ItemValue"})"));
  // JSON has no type for raw bytes, so DynamoDB's binary attributes travel as base64, and the
  // expected text is the predicate's value in that form.
  EXPECT_EQ(puts[0].input["ExpressionAttributeValues"], json::parse(R"({":0":{"B":"djE="}})"));
  EXPECT_EQ(store_->Get(ctx_, "p", "empty")->value, "now set");
}

TEST_F(DynamoDBStore, ConsumedCapacityIsCountedPerOperation) {
  const auto& m = DefaultMetrics();
  const double get = CounterValue(m.consumed_capacity, "GetItem");
  const double put = CounterValue(m.consumed_capacity, "PutItem");
  const double del = CounterValue(m.consumed_capacity, "DeleteItem");
  const double query = CounterValue(m.consumed_capacity, "Query");
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "v"));
  ASSERT_TRUE(store_->Get(ctx_, "p", "k"));
  // A scan is sent as Query requests, so its capacity is counted under "Query".
  auto it = *store_->Scan(ctx_, "p", {});
  EXPECT_TRUE(it->Next());
  ASSERT_FALSE(store_->Delete(ctx_, "p", "k"));
  EXPECT_GT(CounterValue(m.consumed_capacity, "GetItem"), get);
  EXPECT_GT(CounterValue(m.consumed_capacity, "PutItem"), put);
  EXPECT_GT(CounterValue(m.consumed_capacity, "DeleteItem"), del);
  EXPECT_GT(CounterValue(m.consumed_capacity, "Query"), query);
  // The record still includes the table set-up made by SetUp, which is why the two table
  // operations are left out of the check.
  for (const auto& c : doer_->Calls()) {
    if (c.op != "CreateTable" && c.op != "DescribeTable") {
      EXPECT_EQ(c.input["ReturnConsumedCapacity"], "TOTAL") << c.op;
    }
  }
}

TEST_F(DynamoDBStore, ScanPagesDoubleUpToTheScanLimit) {
  constexpr int kKeys = 2500;
  for (int i = 0; i < kKeys; ++i) {
    // Padding to five digits makes byte order equal number order, so the n-th entry of the scan is
    // the n-th key written.
    ASSERT_FALSE(store_->Set(ctx_, "p", fmt::format("k{:05}", i), fmt::format("v{}", i)));
  }
  // Has the same key as the first item but sits in another partition; a scan that strayed out of
  // "p" would break the entry comparison or the final count.
  ASSERT_FALSE(store_->Set(ctx_, "other", "k00000", "elsewhere"));
  doer_->Reset();
  auto it = *store_->Scan(ctx_, "p", ScanOptions{.key_start = {}, .batch_size = 10});
  int n = 0;
  for (; it->Next(); ++n) {
    const kv::Entry want{.partition_key = "p", .key = fmt::format("k{:05}", n), .value = fmt::format("v{}", n)};
    ASSERT_EQ(*it->Entry(), want);
  }
  EXPECT_FALSE(it->Err());
  EXPECT_EQ(n, kKeys);
  // The limit doubles per page until 640 * 2 = 1280 is capped at 1000. The first seven pages hold
  // 1270 items and the eighth brings that to 2270, so the ninth returns the remaining 230 and ends
  // the scan.
  EXPECT_EQ(QueryLimits(), (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  for (const auto& c : doer_->Calls("Query")) {
    EXPECT_EQ(c.input["ConsistentRead"], true);
    EXPECT_EQ(c.input["ScanIndexForward"], true);
  }
}

TEST_F(DynamoDBStore, SeeksInsideThePageCostNothingAndOthersQueryAgain) {
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(store_->Set(ctx_, "p", fmt::format("k{:02}", i), "v"));
  doer_->Reset();
  auto it = *store_->Scan(ctx_, "p", ScanOptions{.key_start = "k05", .batch_size = 10});
  // "<end>" stands for any false Next, whether the entries ran out or a query failed; the check of
  // Err further down tells the two apart.
  auto next_key = [&] { return it->Next() ? it->Entry()->key : std::string("<end>"); };
  EXPECT_EQ(next_key(), "k05");
  it->SeekGE("k09");
  EXPECT_EQ(next_key(), "k09");
  it->SeekGE("k07");
  EXPECT_EQ(next_key(), "k07");
  // The first page holds k05 to k14. Compared as bytes, "k141" sorts after "k14" and before "k15",
  // so it lies past that page without being a stored key, and the new query starts at k15.
  it->SeekGE("k141");  // beyond this page's last key
  EXPECT_EQ(QueryLimits(), (std::vector<int64_t>{10, 10})) << "only the seek beyond the page queried";
  EXPECT_EQ(next_key(), "k15");
  for (int i = 16; i <= 24; ++i) EXPECT_EQ(next_key(), fmt::format("k{:02}", i));
  EXPECT_EQ(next_key(), "k25") << "second page of the seek's query";
  // The seek's query kept the limit of 10 and returned k15 to k24; moving on to the following page
  // is what doubled it to 20.
  EXPECT_EQ(QueryLimits(), (std::vector<int64_t>{10, 10, 20}));
  it->SeekGE("k24");  // the key the current page starts after
  EXPECT_EQ(next_key(), "k24");
  // A seek queries with the current limit and does not double it, hence a second 20 and not 40.
  EXPECT_EQ(QueryLimits(), (std::vector<int64_t>{10, 10, 20, 20}));
  it->SeekGE("k01");  // back before the scan's start
  EXPECT_EQ(next_key(), "k01");

  it->SeekGE("zz");
  EXPECT_EQ(next_key(), "<end>");
  it->SeekGE("k39");
  EXPECT_EQ(next_key(), "k39") << "a seek revives an exhausted iterator";
  EXPECT_FALSE(it->Err());

  // Taken before Close, so the last check shows that neither Next nor SeekGE sends a query once
  // the iterator is closed.
  const size_t queries = QueryLimits().size();
  it->Close();
  EXPECT_FALSE(it->Next());
  it->SeekGE("k00");
  EXPECT_FALSE(it->Next()) << "a seek does not revive a closed iterator";
  EXPECT_TRUE(it->Err().SameAs(ErrClosedEntries));
  EXPECT_EQ(QueryLimits().size(), queries);
}

TEST_F(DynamoDBStore, ZeroScanLimitPagesByTheDefault) {
  auto settings = Settings(table_);
  settings.dynamodb->scan_limit = 0;
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "v"));
  // Replaces store_ with a store on the same table whose scan_limit is 0; the item written through
  // the former store gives the scan something to return.
  Open(settings);
  doer_->Reset();
  auto it = store_->Scan(ctx_, "p", {});
  ASSERT_TRUE(it) << it.error().Message();
  EXPECT_TRUE((*it)->Next());
  EXPECT_EQ(QueryLimits(), (std::vector<int64_t>{kDefaultScanLimit}));
}

TEST_F(DynamoDBStore, HealthCheckRunsAtStartAndOnEveryTickUntilClose) {
  // Interval 0: no task; Open describes the table once and nothing waits on the clock.
  auto idle_clock = std::make_shared<clock::ManualClock>();
  doer_->Reset();
  auto idle = Driver(Options{.doer = doer_, .clock = idle_clock}).Open(ctx_, Settings(table_));
  ASSERT_TRUE(idle) << idle.error().Message();
  (*idle)->Close();
  EXPECT_EQ(idle_clock->Sleeps(), 0);
  EXPECT_EQ(doer_->Calls("DescribeTable").size(), 1u);

  auto clock = std::make_shared<clock::ManualClock>();
  auto settings = Settings(table_);
  settings.dynamodb->health_check_interval = std::chrono::minutes(1);
  doer_->Reset();
  auto opened = Driver(Options{.doer = doer_, .clock = clock}).Open(ctx_, settings);
  ASSERT_TRUE(opened) << opened.error().Message();
  // The task sleeps after its check at start, so once the first sleep has begun both descriptions
  // are on record and the count cannot race with the task.
  ASSERT_TRUE(clock->AwaitSleeps(1));
  EXPECT_EQ(doer_->Calls("DescribeTable").size(), 2u) << "Open's description and the check at start";
  // Has to come before Advance: the task is asleep at this point, so the description that follows
  // can come from the tick alone.
  doer_->Reset();
  clock->Advance(std::chrono::minutes(1));
  // The second sleep begins after the tick's check is done, which makes the next count exact.
  ASSERT_TRUE(clock->AwaitSleeps(2));
  EXPECT_EQ(doer_->Calls("DescribeTable").size(), 1u) << "one check per tick";
  (*opened)->Close();
  EXPECT_EQ(clock->Sleepers(), 0) << "Close waits for the task to end";
}

TEST(DynamoDBOpen, MissingSettingsAndUnreadableProfile) {
  auto missing = Driver().Open(context::Background(), kvparams::Config{.type = "dynamodb"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing dynamodb settings: driver configuration");
  EXPECT_TRUE(errors::Is(missing.error(), ErrDriverConfiguration));

  auto settings = Settings("t", "http://127.0.0.1:1");
  // Without an access key id the named profile has to supply the credentials, and it does not
  // exist.
  settings.dynamodb->aws_access_key_id.clear();
  settings.dynamodb->aws_profile = "no-such-profile-here";
  auto profile = Driver().Open(context::Background(), settings);
  ASSERT_FALSE(profile);
  // A failure at the table stage would carry ErrSetupFailed, so its absence shows that opening
  // stopped while loading the configuration.
  EXPECT_FALSE(errors::Is(profile.error(), ErrSetupFailed)) << "a configuration error is returned as it is";
}

// Answers that dynalite cannot be made to give: throttling and a table that another program is
// still creating.
class DynamoDBAnswers : public ::testing::Test {
 protected:
  // DynamoDB names its error in "__type" behind a "#", and HasCode matches the part after it. The
  // status is 400 whatever the code, so the driver has to tell these refusals apart by code.
  static test::httptest::CannedResponse Refusal(std::string code) {
    return {.status = 400,
            .reason = "Bad Request",
            .headers = {{"Content-Type", "application/x-amz-json-1.0"}},
            .body = json{{"__type", "com.amazonaws.dynamodb.v20120810#" + code}, {"message", "no"}}.dump()};
  }
  static test::httptest::CannedResponse Ok(json body) {
    return {.status = 200,
            .reason = "OK",
            .headers = {{"Content-Type", "application/x-amz-json-1.0"}},
            .body = body.dump()};
  }
  // Static, so that the captureless handlers can call it. A target without a dot is returned
  // whole, because npos + 1 wraps to 0.
  static std::string Op(const test::httptest::RecordedRequest& r) {
    std::string op = r.Header("X-Amz-Target");
    return op.substr(op.find('.') + 1);
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(Op(r));
    return out;
  }

  test::httptest::RecordingServer server_;
};

TEST_F(DynamoDBAnswers, TableBeingCreatedElsewhereOpensWithoutWaiting) {
  // The table is reported missing on each description, while creation says that it is already in
  // use. Waiting for the table would show up as further DescribeTable requests in the list below.
  server_.SetHandler([](const test::httptest::RecordedRequest& r) {
    return Op(r) == "CreateTable" ? Refusal("ResourceInUseException") : Refusal("ResourceNotFoundException");
  });
  auto store = Driver().Open(context::Background(), Settings("t", server_.URL()));
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(Ops(), (std::vector<std::string>{"DescribeTable", "CreateTable"}));
  const auto first = server_.Requests().front();
  EXPECT_TRUE(first.Header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDTEST/"));
  EXPECT_EQ(first.Header("Content-Type"), "application/x-amz-json-1.0");
}

TEST_F(DynamoDBAnswers, FailedCreationIsSetupFailure) {
  // Differs from the test above in the code alone: a refused creation other than "in use" has to
  // fail the open, with the service's code still found in the error.
  server_.SetHandler([](const test::httptest::RecordedRequest& r) {
    return Op(r) == "CreateTable" ? Refusal("ValidationException") : Refusal("ResourceNotFoundException");
  });
  auto store = Driver().Open(context::Background(), Settings("t", server_.URL()));
  ASSERT_FALSE(store);
  EXPECT_TRUE(errors::Is(store.error(), ErrSetupFailed));
  EXPECT_TRUE(store.error().Message().starts_with("setup failed: ")) << store.error().Message();
  EXPECT_TRUE(HasCode(store.error(), "ValidationException"));
}

TEST_F(DynamoDBAnswers, ThrottlingIsRetriedThenCountedAndMarked) {
  // Describing the table succeeds, so the store opens without creating anything and the throttling
  // hits the item requests.
  server_.SetHandler([](const test::httptest::RecordedRequest& r) {
    return Op(r) == "DescribeTable" ? Ok({{"Table", {{"TableStatus", "ACTIVE"}}}}) : Refusal("ThrottlingException");
  });
  auto clock = std::make_shared<clock::ManualClock>();
  auto settings = Settings("t", server_.URL());
  settings.dynamodb->max_attempts = 2;
  auto opened = Driver(Options{.doer = nullptr, .clock = clock}).Open(context::Background(), settings);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto store = *opened;
  const auto& m = DefaultMetrics();
  const double put = CounterValue(m.slowdown, "PutItem");
  const double query = CounterValue(m.slowdown, "query");
  const double scan = CounterValue(m.slowdown, "Scan");

  // Set blocks on the manual clock between its two attempts, so it runs on another thread while
  // this one moves the time. The advance has to cover the whole retry wait, or pending.get() would
  // not return.
  auto pending = std::async(std::launch::async, [&] { return store->Set({}, "p", "k", "v"); });
  ASSERT_TRUE(clock->AwaitSleepers(1)) << "the retryer waits between attempts";
  clock->Advance(std::chrono::seconds(30));
  const Error err = pending.get();
  EXPECT_TRUE(errors::Is(err, ErrSlowDown));
  EXPECT_TRUE(HasCode(err, "ThrottlingException"));
  EXPECT_TRUE(err.Message().starts_with("put item: ")) << err.Message();
  // Two attempts were throttled but the counter rises by one: the call is counted when its retries
  // are used up, not per attempt.
  EXPECT_EQ(CounterValue(m.slowdown, "PutItem"), put + 1);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"DescribeTable", "PutItem", "PutItem"}));

  // With a single attempt there is no retry wait, so this store can run on the real clock.
  settings.dynamodb->max_attempts = 1;
  store = *Driver().Open(context::Background(), settings);
  auto scanned = store->Scan({}, "p", {});
  // Scan fetches its first page itself, so the failure comes back from Scan and not from the
  // iterator's first Next. This one failure is counted under both "query" and "Scan".
  ASSERT_FALSE(scanned);
  EXPECT_TRUE(errors::Is(scanned.error(), ErrSlowDown));
  EXPECT_TRUE(scanned.error().Message().starts_with("query: ")) << scanned.error().Message();
  EXPECT_EQ(CounterValue(m.slowdown, "query"), query + 1);
  EXPECT_EQ(CounterValue(m.slowdown, "Scan"), scan + 1);

  // A refusal that is not throttling keeps the "put item: " prefix but gets no ErrSlowDown mark.
  // The SetIf below carries a condition, yet this code does not say that the condition failed, so
  // it must not be reported as ErrPredicateFailed.
  server_.Respond(Refusal("ValidationException"));
  const Error plain = store->Set({}, "p", "k", "v");
  EXPECT_FALSE(errors::Is(plain, ErrSlowDown));
  EXPECT_TRUE(plain.Message().starts_with("put item: ")) << plain.Message();
  EXPECT_TRUE(store->SetIf({}, "p", "k", "v", {}).Message().starts_with("put item: "))
      << "only a failed condition is a failed predicate";
}

TEST_F(DynamoDBAnswers, CloseEndsAHealthCheckThatHangs) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared with the server's thread, which may still be in the handler when the test ends.
  auto described = std::make_shared<std::atomic<int>>(0);
  server_.SetHandler([released, described](const test::httptest::RecordedRequest&) {
    // The first request is Open's description and is answered; the second, from the health check,
    // blocks here until the promise is fulfilled.
    if (++*described > 1) released.wait();  // the health check's description gets no answer
    return Ok({{"Table", {{"TableStatus", "ACTIVE"}}}});
  });
  auto settings = Settings("t", server_.URL());
  settings.dynamodb->health_check_interval = std::chrono::minutes(1);
  auto store = Driver(Options{.doer = nullptr, .clock = std::make_shared<clock::ManualClock>()})
                   .Open(context::Background(), settings);
  ASSERT_TRUE(store) << store.error().Message();
  while (*described < 2) std::this_thread::yield();
  (*store)->Close();
  // Comes after Close on purpose: Close has to return while the health check's request is still
  // unanswered. It then frees the handler that is waiting on the future.
  release.set_value();
}

// A conditional write that may have landed (the service failed after taking it) is not sent again:
// the second attempt would fail its condition against the write itself.
TEST_F(DynamoDBAnswers, ConditionalWritesAreNotRetriedAfterAServerFault) {
  // Describing the table works, so the store opens, and each write then meets a server fault that
  // leaves open whether it took effect.
  server_.SetHandler([](const test::httptest::RecordedRequest& r) -> test::httptest::CannedResponse {
    if (Op(r) == "DescribeTable") return Ok({{"Table", {{"TableStatus", "ACTIVE"}}}});
    return {.status = 500,
            .reason = "Internal Server Error",
            .headers = {{"Content-Type", "application/x-amz-json-1.0"}},
            .body = json{{"__type", "com.amazonaws.dynamodb.v20120810#InternalServerError"}}.dump()};
  });
  auto opened = Driver().Open(context::Background(), Settings("t", server_.URL()));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto store = *opened;
  struct Case {
    std::string name;
    // Kept as a function so that the call runs between the two request counts in the loop, not
    // while the list is built.
    std::function<Error()> call;
    size_t want_requests;
  };
  // Settings sets no max_attempts, so the default applies: an unconditional write is harmless to
  // repeat and is sent three times, while a write with a predicate is sent once.
  const std::vector<Case> cases = {
      {"set", [&] { return store->Set({}, "p", "k", "v"); }, 3},
      {"delete", [&] { return store->Delete({}, "p", "k"); }, 3},
      {"set if absent", [&] { return store->SetIf({}, "p", "k", "v", {}); }, 1},
      {"set if value", [&] { return store->SetIf({}, "p", "k", "v", Predicate::Bytes("old")); }, 1},
      {"delete if exists", [&] { return store->DeleteIf({}, "p", "k", ConditionalExists); }, 1},
  };
  for (const auto& c : cases) {
    const size_t before = server_.Requests().size();
    const Error err = c.call();
    EXPECT_TRUE(HasCode(err, "InternalServerError")) << c.name << ": " << errors::Text(err);
    EXPECT_EQ(server_.Requests().size() - before, c.want_requests) << c.name;
  }
}

// A service that takes connections and never answers holds no call past the request time-out,
// retries included, when the caller sets no deadline.
TEST(DynamoDBTimeouts, AFrozenServiceCostsOneRequestTimeoutPerCall) {
  vexmor::testing::FrozenPeer frozen;
  auto params = Settings("t", "http://" + frozen.HostPort()).dynamodb.value();
  // Client and store are built by hand because Driver::Open would describe the table first and run
  // into the silent peer itself. The 500 ms cover a call with its three attempts; if they applied
  // to each attempt, 3 * 500 ms would already use up the 1500 ms allowed below.
  auto client = std::make_shared<Client>(ClientConfig{
      .endpoint = *httpclient::ParseURL("http://" + frozen.HostPort()),
      .region = "us-east-1",
      .credentials = aws::StaticProvider({.AccessKeyID = "AKIDTEST", .SecretAccessKey = "s", .SessionToken = ""}),
      .max_attempts = 3,
      .max_connections = 0,
      .doer = httpclient::NewClient({}),
      .clock = nullptr,
      .request_timeout = std::chrono::milliseconds(500)});
  auto store = std::make_shared<Store>(client, params, logging::FromContext(context::Background()), nullptr);
  const Context bg = context::Background();
  kvtest::ExpectEveryCallFailsWithin(*store, std::chrono::milliseconds(1500));
  // The caller's own deadline wins over the default.
  auto [ctx, cancel] = context::WithTimeout(bg, std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store->Get(ctx, "p", "k"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  cancel();
}

}  // namespace
}  // namespace vexmor::kv::dynamodb
