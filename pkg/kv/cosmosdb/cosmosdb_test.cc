// The driver against a local Cosmos DB server (scripts/test starts one): the conformance suite and
// what only this driver does. Wire details the local server does not check are in wire_test.cc.
#include "pkg/kv/cosmosdb/cosmosdb.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "pkg/kv/cosmosdb/cosmosdb_test_util.h"
#include "pkg/kv/cosmosdb/encoding.h"
#include "pkg/kv/kvtest/kvtest.h"
#include "pkg/logging/capture_test_util.h"
#include "platform/httpclient/client.h"
#include "test/peer/peer.h"

namespace vexmor::kv::cosmosdb {
namespace {

using nlohmann::json;
using testutil::RecordingDoer;

// Without a server the reason for skipping comes back as the error in place of a store. The fixed
// name "suite" is passed on each open, unlike the unique names of the fixture below.
Result<std::shared_ptr<kv::Store>> OpenSuiteStore(const Context& ctx) {
  if (testutil::Endpoint().empty()) return Fail(testutil::SkipReason());
  return Driver().Open(ctx, testutil::Settings("suite"));
}

// The predicate is an ETag, so predicate_is_value is off. Padding breaks byte order between a key
// and its extensions, so bytewise_prefix_order is off too. Close on an iterator sets
// ErrClosedEntries, which closed_iterator_reports_closed expects.
VEXMOR_KV_DRIVER_TESTS(CosmosDBDriver, OpenSuiteStore,
                       kvtest::DriverOptions{.predicate_is_value = false,
                                             .closed_iterator_reports_closed = true,
                                             .bytewise_prefix_order = false,
                                             .long_scan_entries = 1200,
                                             .race_rounds = 20});

// Covers each padding length. The byte of "a" is 01100001, split into 01100 (12, "C") and 001
// filled up to 00100 (4, "4"), then padded to eight characters. Five bytes fill a group exactly
// and need no padding.
TEST(CosmosDBEncoding, Base32ExtendedHex) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "C4======"},
      {std::string("a\0", 2), "C400===="},
      {"ab", "C5H0===="},
      {"abc", "C5H66==="},
      {"abcd", "C5H66P0="},
      {"abcde", "C5H66P35"},
      {"abcdef", "C5H66P35CO======"},
      {"\xff\xff\xff\xff\xff", "VVVVVVVV"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeB32(c.bytes), c.text) << c.text;
    auto back = DecodeB32(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // Text order is byte order, but for a key whose proper prefix ends in padding.
  EXPECT_LT(EncodeB32(std::string("a\0", 2)), EncodeB32("a"));
  // The second characters decide: "4" in "C4======" against "5" in "C5H0====".
  EXPECT_LT(EncodeB32("a"), EncodeB32("ab"));
}

// Covers a short group, lower case, a letter past "V", data after padding, a group after a padded
// one and a lone character. The whole message is compared, so the reported offset is pinned as
// well.
TEST(CosmosDBEncoding, RefusesWhatIsNotPaddedExtendedHex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C4=====", "illegal base32 data at input byte 0"},          {"c4======", "illegal base32 data at input byte 0"},
      {"C4W=====", "illegal base32 data at input byte 3"},         {"C4=====C", "illegal base32 data at input byte 7"},
      {"C4======C5H66P35", "illegal base32 data at input byte 2"}, {"C=======", "illegal base32 data at input byte 1"},
  };
  for (const auto& [text, want] : cases) {
    auto got = DecodeB32(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

// The literal pins the layout: with another id for the same key, Get would miss documents already
// stored. The length is that of 32 bytes in padded base32 (52 characters and 4 of padding), and a
// key of 300 bytes gets no longer id.
TEST(CosmosDBEncoding, DocumentIdOfAKey) {
  EXPECT_EQ(hashID("a"), "VMQQN0P6U9O1UO9O1EOU79K4HISSHMTQLC143TTVTVD4M00IUVFG====");
  EXPECT_EQ(hashID(std::string(300, 'k')).size(), 56u);
}

// A store opened on the local server through a recording transport.
class CosmosDBStore : public ::testing::Test {
 protected:
  // Skips without a server. Reset at the end discards the requests made by Open, so the first
  // recorded call in a test is the first one that the test itself caused.
  void SetUp() override {
    if (testutil::Endpoint().empty()) VEXMOR_SKIP_WITHOUT_PEER() << testutil::SkipReason().Message();
    settings_ = testutil::Settings(testutil::Unique("t"));
    // Open uses this transport only on the branch with an account key, so the settings need a key
    // for anything to be recorded.
    settings_.cosmosdb->client = doer_;
    auto store = Driver().Open(ctx_, settings_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::dynamic_pointer_cast<Store>(*store);
    partition_ = testutil::Unique("p");
    doer_->Reset();
  }

  Context ctx_ = context::Background();
  // Kept so that a test can open the same container a second time.
  kvparams::Config settings_;
  // Shared with the client inside the store, which is how the tests see the requests it sends.
  std::shared_ptr<RecordingDoer> doer_ = std::make_shared<RecordingDoer>(testutil::TrustingClient());
  std::shared_ptr<Store> store_;
  std::string partition_;
};

TEST_F(CosmosDBStore, StoresOneDocumentPerKeyInItsLayout) {
  ASSERT_FALSE(store_->Set(ctx_, partition_, "a", "v"));
  auto calls = doer_->Calls();
  // Exactly one request: Set does not read the document first.
  ASSERT_EQ(calls.size(), 1u);
  const std::string pk = EncodeB32(partition_);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].header.Get("x-ms-documentdb-is-upsert"), "True");
  // The level sent by a store opened with strong consistency; without that setting it would be
  // "Session".
  EXPECT_EQ(calls[0].header.Get("x-ms-consistency-level"), "BoundedStaleness");
  EXPECT_EQ(calls[0].header.Get("x-ms-documentdb-partitionkey"), "[\"" + pk + "\"]");
  // Compared as text, not as parsed JSON, so the order of the members is pinned too. "EO======" is
  // the value "v".
  EXPECT_EQ(calls[0].body, R"({"partitionKey":")" + pk +
                               R"(","id":"VMQQN0P6U9O1UO9O1EOU79K4HISSHMTQLC143TTVTVD4M00IUVFG====","key":"C4======",)"
                               R"("value":"EO======"})");

  // Reads carry no consistency level: the account's default applies.
  doer_->Reset();
  auto got = store_->Get(ctx_, partition_, "a");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->value, "v");
  ASSERT_EQ(doer_->Calls().size(), 1u);
  EXPECT_FALSE(doer_->Calls()[0].header.Has("x-ms-consistency-level"));
}

TEST_F(CosmosDBStore, PredicateIsTheETagAndEveryWriteChangesIt) {
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the write succeeded.
  ASSERT_FALSE(store_->Set(ctx_, partition_, "k", "v1"));
  auto first = store_->Get(ctx_, partition_, "k");
  ASSERT_TRUE(first);
  ASSERT_NE(first->predicate.AsBytes(), nullptr);
  EXPECT_NE(*first->predicate.AsBytes(), "v1") << "the predicate is the ETag, not the value";

  // This write succeeds because the ETag is still current, and it changes the ETag; the next line
  // reuses the old one and has to fail.
  EXPECT_FALSE(store_->SetIf(ctx_, partition_, "k", "v2", first->predicate));
  EXPECT_EQ(doer_->Calls().back().header.Get("If-Match"), *first->predicate.AsBytes());
  EXPECT_TRUE(errors::Is(store_->SetIf(ctx_, partition_, "k", "v3", first->predicate), ErrPredicateFailed));
  // "v2" is the value stored at this moment, so a driver that compared values would wrongly accept
  // the write.
  EXPECT_TRUE(errors::Is(store_->SetIf(ctx_, partition_, "k", "v3", Predicate::Bytes("v2")), ErrPredicateFailed))
      << "the value's bytes are no predicate here";

  // A key deleted since it was read stays deleted.
  auto second = store_->Get(ctx_, partition_, "k");
  ASSERT_TRUE(second);
  ASSERT_FALSE(store_->Delete(ctx_, partition_, "k"));
  // The replace finds no document and gets 404, which SetIf reports as a failed predicate. The Get
  // after it shows that nothing was created again.
  EXPECT_TRUE(errors::Is(store_->SetIf(ctx_, partition_, "k", "back", second->predicate), ErrPredicateFailed));
  EXPECT_TRUE(errors::Is(store_->Get(ctx_, partition_, "k").error(), ErrKeyNotFound));
}

TEST_F(CosmosDBStore, ConditionalExistsOnAMissingKeyFailsAndSaysSo) {
  logging::testutil::CapturedLines captured("info", "json");
  // Both calls miss, but only SetIf writes the message counted below; DeleteIf goes through
  // convertError, which logs another text. That is why exactly one line is expected.
  EXPECT_TRUE(errors::Is(store_->SetIf(ctx_, partition_, "missing", "v", ConditionalExists), ErrPredicateFailed));
  EXPECT_TRUE(errors::Is(store_->DeleteIf(ctx_, partition_, "missing", ConditionalExists), ErrPredicateFailed));
  // The absent predicate is no conditional-exists: it creates the key.
  ASSERT_FALSE(store_->SetIf(ctx_, partition_, "missing", "v", {}));
  auto created = store_->Get(ctx_, partition_, "missing");
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->value, "v");
  const auto lines = captured.Capture().Lines();
  int found = 0;
  for (const auto& line : lines) {
    auto doc = json::parse(line);
    if (doc.value("msg", "") != "cosmosdb conditional-exists patch on missing item") continue;
    ++found;
    EXPECT_EQ(doc.value("op", ""), "SetIf(conditional-exists)");
    EXPECT_EQ(doc.value("mapped_to", ""), "ErrPredicateFailed");
    EXPECT_EQ(doc.value("status_code", 0), 404);
    EXPECT_EQ(doc.value("level", ""), "info");
  }
  EXPECT_EQ(found, 1) << ::testing::PrintToString(lines);
  // The first request since SetUp is the patch from SetIf. Its body is compared as parsed JSON, so
  // the order of members does not matter here.
  EXPECT_EQ(doer_->Calls()[0].method, "PATCH");
  EXPECT_EQ(json::parse(doer_->Calls()[0].body),
            json::parse(R"({"operations":[{"op":"replace","path":"/value","value":"EO======"}]})"));
}

TEST_F(CosmosDBStore, ScanReadsTheFirstPageAtTheCallersSizeThenTheRestAfterItsLastKey) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    // Two digits keep the order of the keys equal to that of their numbers, so the scan can be
    // compared with the list as written.
    keys.push_back(fmt::format("k{:02d}", i));
    ASSERT_FALSE(store_->Set(ctx_, partition_, keys.back(), "v" + keys.back()));
  }
  doer_->Reset();
  // The first page holds k00 to k02. The other seven keys come from a second query that starts
  // strictly after k02 and asks for the dynamic size, which gives the two requests checked below.
  auto it = store_->Scan(ctx_, partition_, {.key_start = "", .batch_size = 3});
  ASSERT_TRUE(it) << it.error().Message();
  std::vector<std::string> seen;
  while ((*it)->Next()) {
    const kv::Entry* e = (*it)->Entry();
    EXPECT_EQ(e->partition_key, partition_);
    EXPECT_EQ(e->value, "v" + e->key);
    seen.push_back(e->key);
  }
  EXPECT_FALSE((*it)->Err());
  EXPECT_EQ(seen, keys);
  const auto queries = doer_->Calls();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].header.Get("x-ms-max-item-count"), "3");
  EXPECT_EQ(queries[1].header.Get("x-ms-max-item-count"), "-1");
  const json second = json::parse(queries[1].body);
  EXPECT_NE(second["query"].get<std::string>().find("c.key > @start"), std::string::npos);
  EXPECT_EQ(second["parameters"][1], json({{"name", "@start"}, {"value", EncodeB32("k02")}}));
}

TEST_F(CosmosDBStore, ScanOrderFollowsTheEncodedKeys) {
  ASSERT_FALSE(store_->Set(ctx_, partition_, "a", "1"));
  // The explicit length keeps the zero byte, at which a plain literal would end.
  ASSERT_FALSE(store_->Set(ctx_, partition_, std::string("a\0", 2), "2"));
  ASSERT_FALSE(store_->Set(ctx_, partition_, "ab", "3"));
  auto it = store_->Scan(ctx_, partition_, {});
  ASSERT_TRUE(it);
  std::vector<std::string> seen;
  while ((*it)->Next()) seen.push_back((*it)->Entry()->key);
  // The texts are "C400====", "C4======" and "C5H0====". As "0" sorts before "=", the longer key
  // comes ahead of its own prefix "a".
  EXPECT_EQ(seen, (std::vector<std::string>{std::string("a\0", 2), "a", "ab"}));
}

TEST_F(CosmosDBStore, ScanRefusesABatchSizeAboveInt32WithoutARequest) {
  // One more than the largest int32, 2147483647.
  auto it = store_->Scan(ctx_, partition_, {.key_start = "", .batch_size = 2147483648});
  ASSERT_FALSE(it);
  EXPECT_TRUE(it.error().SameAs(ErrBatchSizeTooBig));
  // The refusal has to come before the first query is sent.
  EXPECT_TRUE(doer_->Calls().empty());
}

TEST_F(CosmosDBStore, OpensAnExistingContainerAsItIs) {
  // Both creating requests meet something that exists and get 409, which Open accepts. Writing
  // through one store and reading through the other shows that they share the container.
  auto again = Driver().Open(ctx_, settings_);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE((*again)->Set(ctx_, partition_, "k", "v"));
  auto got = store_->Get(ctx_, partition_, "k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "v");
}

TEST(CosmosDBOpen, ProvisionsTheConfiguredThroughput) {
  if (testutil::Endpoint().empty()) VEXMOR_SKIP_WITHOUT_PEER() << testutil::SkipReason().Message();
  struct Case {
    int32_t throughput;
    bool autoscale;
    std::string header, value;
  };
  const std::vector<Case> cases = {
      {4000, true, "x-ms-cosmos-offer-autopilot-settings", R"({"maxThroughput":4000})"},
      {400, false, "x-ms-offer-throughput", "400"},
      {0, false, "", ""},
  };
  for (const auto& c : cases) {
    auto doer = std::make_shared<RecordingDoer>(testutil::TrustingClient());
    auto settings = testutil::Settings(testutil::Unique("offer"));
    settings.cosmosdb->throughput = c.throughput;
    settings.cosmosdb->autoscale = c.autoscale;
    settings.cosmosdb->client = doer;
    auto store = Driver().Open(context::Background(), settings);
    ASSERT_TRUE(store) << store.error().Message();
    const auto calls = doer->Calls();
    // One request for the database and one for the container; the second carries the throughput
    // headers.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "/dbs");
    const auto& create = calls[1];
    EXPECT_EQ(
        json::parse(create.body),
        json::parse(fmt::format(R"({{"id":"{}","partitionKey":{{"paths":["/partitionKey"],"kind":"Hash","version":2}},
                 "indexingPolicy":{{"automatic":false,"indexingMode":"Consistent","includedPaths":[{{"path":"/*"}}],
                 "excludedPaths":[{{"path":"/value/?"}}]}}}})",
                                settings.cosmosdb->container)));
    // Both headers are checked in each case, so the one not wanted has to be absent. With a
    // throughput of 0 the expected name is empty and matches neither.
    for (const char* name : {"x-ms-cosmos-offer-autopilot-settings", "x-ms-offer-throughput"}) {
      EXPECT_EQ(create.header.Get(name), name == c.header ? c.value : "") << name << " " << c.throughput;
    }
  }
}

// Runs without a server, since each of these settings is refused before a request is sent.
TEST(CosmosDBOpen, RefusesIncompleteSettings) {
  struct Case {
    std::string name;
    std::optional<kvparams::CosmosDB> settings;
    std::string message;
  };
  const kvparams::CosmosDB full{
      .key = "c2VjcmV0", .endpoint = "https://127.0.0.1:1", .database = "d", .container = "c"};
  // Changes a copy of the full settings, so each case lacks just what its lambda clears.
  auto with = [&](auto change) {
    kvparams::CosmosDB s = full;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"no section", std::nullopt, "missing cosmosdb settings: driver configuration"},
      {"no endpoint", with([](auto& s) { s.endpoint.clear(); }), "missing endpoint: driver configuration"},
      {"no database", with([](auto& s) { s.database.clear(); }), "missing database: driver configuration"},
      {"no container", with([](auto& s) { s.container.clear(); }), "missing container: driver configuration"},
      {"endpoint and database", with([](auto& s) { s.endpoint.clear(), s.database.clear(); }),
       "missing endpoint: driver configuration"},
  };
  for (const auto& c : cases) {
    auto store = Driver().Open(context::Background(), kvparams::Config{.type = "cosmosdb", .cosmosdb = c.settings});
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().Message(), c.message) << c.name;
    EXPECT_TRUE(errors::Is(store.error(), ErrDriverConfiguration)) << c.name;
  }
  // The key is examined before the endpoint is parsed or contacted, so this fails without a
  // connection.
  auto bad_key =
      Driver().Open(context::Background(),
                    kvparams::Config{.type = "cosmosdb", .cosmosdb = with([](auto& s) { s.key = "n0t base64"; })});
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().Message().starts_with("creating key: ")) << bad_key.error().Message();
  EXPECT_EQ(bad_key.error().Message().find("n0t base64"), std::string::npos) << "the key is never quoted";
}

}  // namespace
}  // namespace vexmor::kv::cosmosdb
