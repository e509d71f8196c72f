// What the driver sends and how it takes the service's answers, against loopback servers of the
// test's own: the signature of every request form, throttling and its retries, the mapping of
// error answers, continuation pages, time-outs and answers that make no sense.
#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/kv/cosmosdb/cosmosdb.h"
#include "pkg/kv/cosmosdb/cosmosdb_test_util.h"
#include "pkg/kv/cosmosdb/encoding.h"
#include "pkg/kv/kvtest/kvtest.h"
#include "pkg/logging/capture_test_util.h"
#include "platform/cosmos/auth.h"
#include "platform/httpclient/client.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/scripted_server.h"
#include "test/support/frozen_peer.h"

namespace vexmor::kv::cosmosdb {
namespace {

using nlohmann::json;
using test::httptest::CannedResponse;
using test::httptest::RecordedRequest;
using test::httptest::RecordingServer;

// The real time, but sleeps return at once and are remembered.
class RecordingClock final : public clock::Clock {
 public:
  clock::TimePoint Now() const override { return std::chrono::system_clock::now(); }
  // Stores how much of the wait was left when the sleep was asked for, which is slightly less than
  // the wait the client computed; tests therefore compare with a tolerance. True is returned as
  // for a sleep that ran its full length, so the client goes straight on to its next attempt, and
  // the context is not consulted.
  bool SleepUntil(const Context&, clock::TimePoint until) override {
    std::lock_guard lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - Now()));
    return true;
  }
  // Returns a copy taken under the lock, so a test can keep it while later calls add more waits.
  // The list is not cleared between calls, and tests count on from earlier totals.
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Adds the two common headers after the caller's own. The activity id is built from the status, so
// a 429 carries "activity-429", which the throttling test expects to find again in the log line.
CannedResponse JSONAnswer(int status, json body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("x-ms-activity-id", "activity-" + std::to_string(status));
  return CannedResponse{.status = status,
                        .reason = std::string(httpclient::StatusText(status)),
                        .headers = std::move(headers),
                        .body = body.dump()};
}

// Queries and document writes are both POSTs to the same target, so the handlers need this header
// to tell them apart.
bool IsQuery(const RecordedRequest& r) { return r.Header("x-ms-documentdb-isquery") == "True"; }

// Gives each test its own server, clock and store. A handler reads test variables by reference, so
// a test changes the service's behaviour between calls by assigning to them. The store is declared
// after the server and so is destroyed before it.
class WireTest : public ::testing::Test {
 protected:
  // Opens a store on server_; creations succeed unless the handler says otherwise.
  void Open(int max_retries = 3) {
    // Opening sends two requests, one to create the database and one to create the container,
    // before any call of the test. That is why tests skip two requests or index from 2. With the
    // default of three retries, a call makes up to four attempts.
    auto store = Driver(Options{.clock = clock_, .max_retries = max_retries})
                     .Open(ctx_, kvparams::Config{.type = "cosmosdb",
                                                  .cosmosdb = kvparams::CosmosDB{.key = key_,
                                                                                 .endpoint = server_.URL(),
                                                                                 .database = "db",
                                                                                 .container = "kv",
                                                                                 .client = httpclient::NewClient({}),
                                                                                 .strong_consistency = true}});
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::dynamic_pointer_cast<Store>(*store);
  }

  // The skip is clamped to the number of requests, so a value that is too large gives an empty
  // list and not an iterator past the end.
  std::vector<RecordedRequest> Sent(size_t skip = 0) const {
    auto all = server_.Requests();
    return std::vector<RecordedRequest>(all.begin() + static_cast<ptrdiff_t>(std::min(skip, all.size())), all.end());
  }

  Context ctx_ = context::Background();
  std::string key_ = testutil::TestKey();
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  RecordingServer server_;
  std::shared_ptr<Store> store_;
};

// Makes one call for each request form, in a fixed order, and compares what the server recorded
// with the table by position. A call added, removed or moved here needs the same change in the
// table and in the indices used after the loop.
TEST_F(WireTest, SignsEveryRequestForItsResource) {
  const std::string id = hashID("k");
  server_.SetHandler([&](const RecordedRequest& r) {
    // An empty page without a continuation header completes the scan's query, so the scan adds
    // exactly one request to the list.
    if (IsQuery(r)) return JSONAnswer(200, {{"Documents", json::array()}});
    if (r.method == "GET")
      return JSONAnswer(200, {{"id", id}, {"key", "DS======"}, {"value", ""}}, {{"ETag", "\"e1\""}});
    return JSONAnswer(r.method == "POST" ? 201 : 200, json::object());
  });
  Open();
  ASSERT_TRUE(store_->Get(ctx_, "p", "k"));
  // An error converts to true when there is one, so success is ASSERT_FALSE here but ASSERT_TRUE
  // for calls that return a result.
  ASSERT_FALSE(store_->Set(ctx_, "p", "k", "v"));
  // The predicate picks the request: an empty one sends a create, ConditionalExists a PATCH, and
  // bytes a PUT with those bytes in If-Match.
  ASSERT_FALSE(store_->SetIf(ctx_, "p", "k", "v", {}));
  ASSERT_FALSE(store_->SetIf(ctx_, "p", "k", "v", ConditionalExists));
  ASSERT_FALSE(store_->SetIf(ctx_, "p", "k", "v", Predicate::Bytes("\"e1\"")));
  ASSERT_FALSE(store_->Delete(ctx_, "p", "k"));
  ASSERT_FALSE(store_->DeleteIf(ctx_, "p", "k", Predicate::Bytes("\"e1\"")));
  ASSERT_TRUE(store_->Scan(ctx_, "p", {}));

  // The signed link has no leading slash, while the request target does; the table adds the slash
  // where it needs a target.
  const std::string docs = "dbs/db/colls/kv";
  const std::string doc = docs + "/docs/" + id;
  struct Want {
    std::string method, target, type, link, consistency, if_match;
  };
  // A POST is signed for the parent of what it creates: nothing for a database, "dbs/db" for the
  // container, and the container for a document or query. Requests for an existing document are
  // signed for the document itself. The plain read and the plain delete carry no consistency
  // level, unlike the other document requests.
  const std::vector<Want> want = {
      {"POST", "/dbs", "dbs", "", "", ""},
      {"POST", "/dbs/db/colls", "colls", "dbs/db", "", ""},
      {"GET", "/" + doc, "docs", doc, "", ""},
      {"POST", "/" + docs + "/docs", "docs", docs, "BoundedStaleness", ""},  // upsert
      {"POST", "/" + docs + "/docs", "docs", docs, "BoundedStaleness", ""},  // create
      {"PATCH", "/" + doc, "docs", doc, "BoundedStaleness", ""},
      {"PUT", "/" + doc, "docs", doc, "BoundedStaleness", "\"e1\""},
      {"DELETE", "/" + doc, "docs", doc, "", ""},
      {"DELETE", "/" + doc, "docs", doc, "BoundedStaleness", "\"e1\""},
      {"POST", "/" + docs + "/docs", "docs", docs, "BoundedStaleness", ""},  // query
  };
  const auto sent = Sent();
  // Stops the test on a wrong count, since the loop and the checks after it index both lists. An
  // unexpected retry would show up here as well.
  ASSERT_EQ(sent.size(), want.size());
  auto cred = cosmos::KeyCredential::New(key_);
  ASSERT_TRUE(cred);
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& r = sent[i];
    const auto& w = want[i];
    EXPECT_EQ(r.method, w.method) << i;
    EXPECT_EQ(r.target, w.target) << i;
    // The date is part of what is signed and differs from run to run, so the expected signature is
    // computed from the date the request itself carried.
    EXPECT_EQ(r.Header("Authorization"), cred->Authorization(w.method, w.type, w.link, r.Header("x-ms-date"))) << i;
    EXPECT_EQ(r.Header("x-ms-version"), "2020-11-05") << i;
    EXPECT_EQ(r.Header("x-ms-consistency-level"), w.consistency) << i;
    EXPECT_EQ(r.Header("If-Match"), w.if_match) << i;
    // The two creations address no partition. For the others the header is a JSON array of one
    // string, the base32 text of "p".
    if (i >= 2) {
      EXPECT_EQ(r.Header("x-ms-documentdb-partitionkey"), R"(["E0======"])") << i;
    }
  }
  // Requests 3 and 4 have the same method, target and signed link; the upsert header is what
  // separates overwriting from creating.
  EXPECT_EQ(sent[3].Header("x-ms-documentdb-is-upsert"), "True");
  EXPECT_FALSE(sent[4].HasHeader("x-ms-documentdb-is-upsert"));
  EXPECT_EQ(sent[5].Header("Content-Type"), "application/json_patch+json");
  EXPECT_EQ(sent[9].Header("Content-Type"), "application/query+json");
}

TEST_F(WireTest, ThrottledRequestsWaitAsTheServiceAsksThenSlowDown) {
  // Counts the 429 answers still to give. A negative value moves away from zero with each answer,
  // so it throttles without end.
  int throttles_left = 0;
  std::string retry_after = "30";
  server_.SetHandler([&](const RecordedRequest& r) {
    // The creations are let through whatever the counter says, so throttling touches just the
    // document requests.
    if (r.target == "/dbs" || r.target == "/dbs/db/colls") return JSONAnswer(201, json::object());
    if (throttles_left != 0) {
      --throttles_left;
      std::vector<std::pair<std::string, std::string>> headers;
      if (!retry_after.empty()) headers.emplace_back("x-ms-retry-after-ms", retry_after);
      return JSONAnswer(429, {{"code", "TooManyRequests"}, {"message", "Request rate is large"}}, headers);
    }
    return JSONAnswer(200, json::object());
  });
  // Waits of up to a minute must fit in the call's deadline to be waited at all.
  auto [long_ctx, cancel_long] = context::WithTimeout(context::Background(), std::chrono::hours(1));
  ctx_ = long_ctx;
  Open();
  using std::chrono::milliseconds;

  // Two throttles, then through: each wait is what the answer asked for.
  throttles_left = 2;
  EXPECT_FALSE(store_->Set(ctx_, "p", "k", "v"));
  // Past the two creations there are two throttled attempts and the one that got through.
  EXPECT_EQ(Sent(2).size(), 3u);
  auto waits = clock_->Waits();
  ASSERT_EQ(waits.size(), 2u);
  for (auto w : waits) EXPECT_NEAR(w.count(), 30, 5);

  // Throttled throughout: four attempts, then the store's own error, logged.
  logging::testutil::CapturedLines captured("debug", "json");
  throttles_left = -1;
  // The service asks for an hour, far above the cap, so the recorded wait shows the client's limit
  // and not the hint.
  retry_after = "3600000";
  const size_t before = server_.Requests().size();
  Error err = store_->Set(ctx_, "p", "k", "v");
  EXPECT_TRUE(err.SameAs(ErrSlowDown)) << errors::Text(err);
  // One first attempt and three retries.
  EXPECT_EQ(server_.Requests().size() - before, 4u);
  waits = clock_->Waits();
  // Two waits from the first part and three between the four attempts; no wait follows the last
  // attempt.
  ASSERT_EQ(waits.size(), 5u);
  EXPECT_NEAR(waits.back().count(), 60000, 5) << "a wait is capped at a minute";
  int logged = 0;
  for (const auto& line : captured.Capture().Lines()) {
    auto doc = json::parse(line);
    if (doc.value("msg", "") != "cosmosdb request failed") continue;
    ++logged;
    EXPECT_EQ(doc.value("level", ""), "warning");
    EXPECT_EQ(doc.value("op", ""), "Set");
    EXPECT_EQ(doc.value("status_code", 0), 429);
    EXPECT_EQ(doc.value("error_code", ""), "TooManyRequests");
    EXPECT_EQ(doc.value("mapped_to", ""), "ErrSlowDown");
    EXPECT_EQ(doc.value("activity_id", ""), "activity-429");
    EXPECT_EQ(doc.value("partition_key", ""), "E0======");
  }
  // Four attempts were throttled, yet the failed call leaves one line: logging goes by call, not
  // by attempt.
  EXPECT_EQ(logged, 1);

  // Without a hint the waits grow from 800 ms.
  throttles_left = 2;
  retry_after.clear();
  EXPECT_FALSE(store_->Set(ctx_, "p", "k", "v"));
  waits = clock_->Waits();
  // Two more waits join the five before, so the new ones are at 5 and 6.
  ASSERT_EQ(waits.size(), 7u);
  // The waits are checked by range and not by exact value. The ranges do not overlap, at most 1050
  // ms against at least 1250 ms, so passing both also proves that the second wait is longer.
  EXPECT_GE(waits[5].count(), 600);
  EXPECT_LE(waits[5].count(), 1050);
  EXPECT_GE(waits[6].count(), 1250);
  EXPECT_LE(waits[6].count(), 2100);

  // A wait that would outlast the caller's deadline is not begun: the throttle is the answer.
  auto [short_ctx, cancel_short] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
  // A second attempt would succeed, so getting ErrSlowDown after one request shows that no retry
  // was made. The hint asks for 20 seconds, and the context has 10.
  throttles_left = 1;
  retry_after = "20000";
  const size_t sent_before = server_.Requests().size();
  EXPECT_TRUE(store_->Set(short_ctx, "p", "k", "v").SameAs(ErrSlowDown));
  EXPECT_EQ(server_.Requests().size() - sent_before, 1u);
  cancel_short();
  cancel_long();
}

// A conditional write whose first attempt may have landed is not sent again: the second attempt
// would fail its condition against the write itself and report it as refused. The service here
// applies the write and then answers as if it had failed.
TEST_F(WireTest, ConditionalWritesAreRetriedOnlyWhenTheyCannotHaveLanded) {
  // These variables model a service holding one document: whether it exists, and a version that
  // forms its entity tag. The handler applies each write to them, so a repeated request meets the
  // state its first attempt left behind.
  bool exists = false;
  int version = 0;
  int fail_left = 0;
  int fail_status = 0;
  auto etag = [&] { return "\"v" + std::to_string(version) + "\""; };
  server_.SetHandler([&](const RecordedRequest& r) {
    if (r.target == "/dbs" || r.target == "/dbs/db/colls") return JSONAnswer(201, json::object());
    // A throttled request is refused before anything happens; a 503 here comes after the write.
    if (fail_left > 0 && fail_status == 429) {
      --fail_left;
      return JSONAnswer(429, {{"code", "TooManyRequests"}});
    }
    const std::string if_match = r.Header("If-Match");
    int status = 200;
    // A create is refused on an existing document, any other non-POST request on a missing one,
    // and a stale tag after that; an upsert without If-Match passes all three. Repeating a create
    // that landed would thus get 409, and repeating a replace made against "v0" would get 412,
    // because the version is now 1.
    if (r.method == "POST" && r.Header("x-ms-documentdb-is-upsert") != "True") {
      status = exists ? 409 : 201;
    } else if (r.method != "POST" && !exists) {
      status = 404;
    } else if (!if_match.empty() && if_match != etag()) {
      status = 412;
    }
    if (status / 100 == 2) {
      // A delete also raises the version, so a tag read before any applied write no longer matches
      // after it.
      exists = r.method != "DELETE";
      ++version;
    }
    // Comes after the state change, so the client sees a failure for a write that took effect.
    // Requests already refused keep their own status and do not use up the failure.
    if (status / 100 == 2 && fail_left > 0) {
      --fail_left;
      return JSONAnswer(fail_status, {{"code", "ServiceUnavailable"}});
    }
    return JSONAnswer(status, json::object(), {{"ETag", etag()}});
  });
  Open();

  struct Case {
    std::string name;
    bool exists_before;
    int fail_status;
    std::function<Error()> call;
    // One request means that the failure was returned as it came; two mean one failure and then a
    // successful retry.
    size_t want_requests;
    bool want_ok;
  };
  // The calls are lambdas so that etag() is read when the case runs, not when the table is built;
  // earlier cases move the version on. In the plain delete case the first attempt removes the
  // document and answers 503, the second gets 404, and the store takes the missing document as
  // done.
  const std::vector<Case> cases = {
      {"create", false, 503, [&] { return store_->SetIf(ctx_, "p", "k", "v", {}); }, 1, false},
      {"exists", true, 503, [&] { return store_->SetIf(ctx_, "p", "k", "v", ConditionalExists); }, 1, false},
      {"if-match", true, 503, [&] { return store_->SetIf(ctx_, "p", "k", "v", Predicate::Bytes(etag())); }, 1, false},
      {"delete if-match", true, 503, [&] { return store_->DeleteIf(ctx_, "p", "k", Predicate::Bytes(etag())); }, 1,
       false},
      {"delete if exists", true, 503, [&] { return store_->DeleteIf(ctx_, "p", "k", ConditionalExists); }, 1, false},
      // Writing the same document again, or deleting an absent one, does no harm: these are retried.
      {"upsert", false, 503, [&] { return store_->Set(ctx_, "p", "k", "v"); }, 2, true},
      {"delete", true, 503, [&] { return store_->Delete(ctx_, "p", "k"); }, 2, true},
      // A throttled conditional write was never applied.
      {"create throttled", false, 429, [&] { return store_->SetIf(ctx_, "p", "k", "v", {}); }, 2, true},
      {"if-match throttled", true, 429, [&] { return store_->SetIf(ctx_, "p", "k", "v", Predicate::Bytes(etag())); }, 2,
       true},
  };
  for (const auto& c : cases) {
    // Existence and the failure count are set afresh for each case, while the version carries
    // over.
    exists = c.exists_before;
    fail_left = 1;
    fail_status = c.fail_status;
    const size_t before = server_.Requests().size();
    Error err = c.call();
    EXPECT_EQ(server_.Requests().size() - before, c.want_requests) << c.name;
    EXPECT_EQ(!err, c.want_ok) << c.name << ": " << errors::Text(err);
    // Above all, a write that happened is never reported as a failed condition.
    EXPECT_FALSE(errors::Is(err, ErrPredicateFailed)) << c.name;
  }
}

// A service that takes connections and never answers holds no call past the request time-out,
// retries included, when the caller sets no deadline; many such calls at once end together.
TEST(CosmosDBTimeouts, AFrozenServiceCostsOneRequestTimeoutPerCall) {
  vexmor::testing::FrozenPeer frozen;
  // Four attempts that each used their full 500 ms would take two seconds, more than the 1500 ms
  // allowed below. The limit therefore holds only if the time-out covers the whole call and not
  // each attempt.
  auto client = std::make_shared<Client>(ClientConfig{
      .endpoint = *httpclient::ParseURL("http://" + frozen.HostPort()),
      .authorize = [](const Context&, auto, auto, auto, auto) -> Result<std::string> { return std::string("x"); },
      .doer = httpclient::NewClient({}),
      .clock = nullptr,
      .max_retries = 3,
      .retry_delay = std::chrono::milliseconds(800),
      .max_retry_delay = std::chrono::seconds(60),
      .request_timeout = std::chrono::milliseconds(500)});
  auto store = std::make_shared<Store>(client, "db", "kv", true, logging::FromContext(context::Background()));
  const Context bg = context::Background();
  kvtest::ExpectEveryCallFailsWithin(*store, std::chrono::milliseconds(1500));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> callers;
  for (int i = 0; i < 20; ++i) callers.emplace_back([&] { EXPECT_FALSE(store->Get(bg, "p", "k")); });
  // Destroying a jthread joins it, so clearing the vector waits for all twenty calls before the
  // clock is read.
  callers.clear();
  // Run one after another, twenty calls of 500 ms would need ten seconds, so this also shows that
  // they do not queue behind each other.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// Changes the status the service gives and checks both sides of each failure: the error the caller
// gets and the line that is logged. Retries are off, so a 429 or 503 comes back after a single
// request with no waiting.
TEST_F(WireTest, ErrorAnswersMapByStatusAndTheKeyNeverReachesALog) {
  int status = 200;
  server_.SetHandler([&](const RecordedRequest& r) {
    // Both creations are answered as conflicts, and opening must still succeed: a database or
    // container that already exists is no error.
    if (r.target == "/dbs" || r.target == "/dbs/db/colls") return JSONAnswer(409, {{"code", "Conflict"}});
    return JSONAnswer(status, {{"code", "Code" + std::to_string(status)}, {"message", "no"}});
  });
  logging::testutil::CapturedLines captured("trace", "json");
  Open(/*max_retries=*/0);
  struct Case {
    int status;
    Error want;  // empty: the service's error as it is
    std::string level, mapped;
  };
  // A missing key is logged at debug, a failed condition at info and the rest as warnings. The
  // last two statuses have no error of the store's own, so the caller gets the service's error.
  const std::vector<Case> cases = {
      {404, ErrKeyNotFound, "debug", "ErrNotFound"},
      {409, ErrPredicateFailed, "info", "ErrPredicateFailed"},
      {412, ErrPredicateFailed, "info", "ErrPredicateFailed"},
      {429, ErrSlowDown, "warning", "ErrSlowDown"},
      {400, {}, "warning", "unmapped"},
      {503, {}, "warning", "unmapped"},
  };
  for (const auto& c : cases) {
    status = c.status;
    // Drops what earlier cases logged, so that the lines read below belong to this status.
    captured.Capture().Take();
    auto got = store_->Get(ctx_, "p", "k");
    ASSERT_FALSE(got) << c.status;
    if (c.want) {
      EXPECT_TRUE(got.error().SameAs(c.want)) << c.status << ": " << got.error().Message();
    } else {
      // The service's error keeps its status and names the request. For 503 the message ends in
      // "ERROR CODE: Code503: no", the code and message that the handler put in the body.
      EXPECT_EQ(StatusOf(got.error()), c.status);
      EXPECT_EQ(got.error().Message(),
                fmt::format("GET {}/dbs/db/colls/kv/docs/{}: RESPONSE {} {}, ERROR CODE: Code{}: no", server_.URL(),
                            hashID("k"), c.status, httpclient::StatusText(c.status), c.status));
    }
    // The checks sit inside a loop that skips other messages, so without this flag a missing log
    // line would pass unnoticed.
    bool logged = false;
    for (const auto& line : captured.Capture().Lines()) {
      auto doc = json::parse(line);
      if (doc.value("msg", "") != "cosmosdb request failed") continue;
      logged = true;
      EXPECT_EQ(doc.value("level", ""), c.level) << c.status;
      EXPECT_EQ(doc.value("mapped_to", ""), c.mapped) << c.status;
      EXPECT_EQ(doc.value("error_code", ""), "Code" + std::to_string(c.status));
      EXPECT_EQ(doc.value("id", ""), hashID("k"));
    }
    EXPECT_TRUE(logged) << c.status;
  }
  // Delete takes a missing key as done; DeleteIf as a failed condition.
  status = 404;
  EXPECT_FALSE(store_->Delete(ctx_, "p", "k"));
  EXPECT_TRUE(store_->DeleteIf(ctx_, "p", "k", ConditionalExists).SameAs(ErrPredicateFailed));
  EXPECT_TRUE(store_->SetIf(ctx_, "p", "k", "v", Predicate::Bytes("\"e\"")).SameAs(ErrPredicateFailed))
      << "a replace of a missing document";

  const auto lines = captured.Capture().Lines();
  auto cred = cosmos::KeyCredential::New(key_);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(key_), std::string::npos) << line;
    // This is "type=master" with its equals sign percent-encoded, as it stands at the start of a
    // Cosmos DB authorization token. Looking for it catches a logged token, which would not
    // contain the key itself.
    EXPECT_EQ(line.find("type%3Dmaster"), std::string::npos) << line;
  }
}

// A query answered in pages: the first at the caller's size, then a re-query after its last key
// that the service answers in pages of three, one of them empty, each pointing to the next.
TEST_F(WireTest, ScanFollowsContinuationPagesAndReturnsEveryKeyOnce) {
  // Two-digit numbers make all keys equally long, so number order, byte order and the order of
  // their encoded texts agree.
  std::vector<std::string> keys;
  for (int i = 0; i < 11; ++i) keys.push_back(fmt::format("key{:02d}", i));
  auto doc = [&](const std::string& k) {
    return json{
        {"partitionKey", EncodeB32("p")}, {"id", hashID(k)}, {"key", EncodeB32(k)}, {"value", EncodeB32("v" + k)}};
  };
  // Stands in for the query engine: it selects the keys from the start condition in the body, then
  // cuts a page out of them by the continuation and page size in the headers. Positions in a
  // continuation count within the selected keys, not within the full list.
  server_.SetHandler([&](const RecordedRequest& r) {
    if (!IsQuery(r)) return JSONAnswer(201, json::object());
    const json query = json::parse(r.body);
    // The start is the second parameter of the query and is already encoded, so the keys are
    // encoded before they are compared with it.
    const std::string start = query["parameters"][1]["value"];
    const bool inclusive = query["query"].get<std::string>().find(">= @start") != std::string::npos;
    std::vector<std::string> after;
    for (const auto& k : keys) {
      if (inclusive ? EncodeB32(k) >= start : EncodeB32(k) > start) after.push_back(k);
    }
    // "page-N" goes on from the N-th key; "empty-N" is an empty page before "page-N".
    const std::string continuation = r.Header("x-ms-continuation");
    const bool empty = continuation.starts_with("empty-");
    // The number after the dash is the position to go on from, so "empty-3" and "page-3" both give
    // 3.
    const size_t from = continuation.empty() ? 0 : std::stoul(continuation.substr(continuation.find('-') + 1));
    // The value -1 asks for the service's own page size, three here. It is tested before the
    // conversion because stoul would turn "-1" into a huge number.
    const size_t size = empty                                     ? 0
                        : r.Header("x-ms-max-item-count") == "-1" ? 3
                                                                  : std::stoul(r.Header("x-ms-max-item-count"));
    json page = json::array();
    for (size_t i = from; i < std::min(after.size(), from + size); ++i) page.push_back(doc(after[i]));
    std::vector<std::pair<std::string, std::string>> headers;
    // After key01 nine keys remain. The pages then run 0 to 3, an empty one at 3, 3 to 6 and 6 to
    // 9; the last reaches the end and so carries no continuation. The check on empty keeps the
    // empty page from pointing to itself.
    if (from + size < after.size()) {
      headers.emplace_back("x-ms-continuation",
                           fmt::format("{}-{}", from + size == 3 && !empty ? "empty" : "page", from + size));
    }
    return JSONAnswer(200, {{"Documents", page}, {"_count", page.size()}}, headers);
  });
  Open();
  // A size other than -1 makes the iterator drop the first page's continuation and query again
  // after key01.
  auto it = store_->Scan(ctx_, "p", {.key_start = "", .batch_size = 2});
  ASSERT_TRUE(it) << it.error().Message();
  std::vector<std::string> seen;
  while ((*it)->Next()) {
    EXPECT_EQ((*it)->Entry()->value, "v" + (*it)->Entry()->key);
    seen.push_back((*it)->Entry()->key);
  }
  EXPECT_FALSE((*it)->Err()) << (*it)->Err().Message();
  // Comparing the whole list catches a key that is missing, repeated or out of order.
  EXPECT_EQ(seen, keys);
  std::vector<std::string> continuations;
  for (const auto& r : Sent(2)) continuations.push_back(r.Header("x-ms-continuation"));
  // The two empty strings are the first query and the re-query. The "page-2" that the first answer
  // offered does not appear, since the iterator did not follow it.
  EXPECT_EQ(continuations, (std::vector<std::string>{"", "", "empty-3", "page-3", "page-6"}))
      << "the re-query after key01 starts afresh, and an empty page does not end it";
}

TEST_F(WireTest, AnswersThatMakeNoSenseAreErrorsNotCrashes) {
  json query_answer;
  CannedResponse get_answer;
  server_.SetHandler([&](const RecordedRequest& r) {
    if (r.target == "/dbs" || r.target == "/dbs/db/colls") return JSONAnswer(201, json::object());
    if (IsQuery(r)) return JSONAnswer(200, query_answer);
    return get_answer;
  });
  Open(0);
  // The messages are compared in full. In the last body "C4" is well-formed JSON but not a whole
  // group of eight characters, so decoding reports the start of that group, byte 0.
  const std::vector<std::pair<std::string, std::string>> gets = {
      {"not json", "cannot decode the stored document: not a JSON object"},
      {R"({"value": 7})", "cannot decode the stored document: value is not a string"},
      {R"({"value": "C4"})", "illegal base32 data at input byte 0"},
  };
  for (const auto& [body, want] : gets) {
    get_answer = CannedResponse{.status = 200, .reason = "OK", .headers = {}, .body = body};
    auto got = store_->Get(ctx_, "p", "k");
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().Message(), want) << body;
  }
  query_answer = {{"Documents", "many"}};
  // The first page is fetched while the scan is being opened, so an answer without an array of
  // documents fails the scan itself. The faults below lie within single documents and surface at
  // Next.
  EXPECT_FALSE(store_->Scan(ctx_, "p", {}));
  // Each entry passes the checks that come before the one it is meant to fail. "C4======" is a
  // valid key, the letter "a", so that the fault in the value is reached; both members are checked
  // to be strings before either is decoded.
  const std::vector<std::pair<json, std::string>> pages = {
      {json::array({"text"}), "failed to unmarshal: the document is not a JSON object"},
      {json::array({{{"key", "C4======"}, {"value", 1}}}), "failed to unmarshal: member value is not a string"},
      {json::array({{{"key", "C4=="}, {"value", ""}}}), "failed to decode id: illegal base32 data at input byte 0"},
      {json::array({{{"key", "C4======"}, {"value", "?"}}}),
       "failed to decode value: illegal base32 data at input byte 0"},
  };
  for (const auto& [docs, want] : pages) {
    query_answer = {{"Documents", docs}};
    auto it = store_->Scan(ctx_, "p", {});
    // The scan must open, because the array itself is well formed.
    ASSERT_TRUE(it);
    EXPECT_FALSE((*it)->Next());
    EXPECT_EQ((*it)->Err().Message(), want);
  }
}

TEST(CosmosDBTimeouts, AStalledServiceEndsWithTheCallersDeadline) {
  // The request is accepted and its head read, so connecting and sending succeed and just the
  // answer is missing. The connection is held until the client gives up.
  test::httptest::ScriptedServer stalled([](int fd) {
    test::httptest::ScriptedServer::ReadHead(fd);
    test::httptest::ScriptedServer::AwaitHangUp(fd);
  });
  auto client = std::make_shared<Client>(ClientConfig{
      .endpoint = *httpclient::ParseURL(stalled.URL()),
      .authorize = [](const Context&, auto, auto, auto, auto) -> Result<std::string> { return std::string("x"); },
      .doer = httpclient::NewClient({}),
      .clock = nullptr});
  Store store(client, "db", "kv", true, logging::FromContext(context::Background()));
  // The caller's 300 ms is the one time limit this test sets; the client's retry and time-out
  // settings are left at their defaults.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto got = store.Get(ctx, "p", "k");
  // Cancelled after the call has returned, so that the error comes from the deadline and not from
  // a cancellation.
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::DeadlineExceeded)) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "not retried past the deadline";
}

}  // namespace
}  // namespace vexmor::kv::cosmosdb
