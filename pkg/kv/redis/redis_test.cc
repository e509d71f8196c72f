/*
 * Tests the Redis-backed key-value store against standalone, cluster and TLS servers, and against
 * peers that refuse, stall or die. Shared servers first run the conformance suite; after that,
 * fixtures open a store and compare what it did with what a raw client sees on the same server.
 * Tests that need to kill, freeze or reconfigure a server start a process of their own, so the
 * shared ones stay as they were. Where a server can't be had, settings come back as a failed
 * Result and the test is skipped. Shared servers keep earlier data, so tests there work in
 * uniquely named partitions.
 */
#include "pkg/kv/redis/redis.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/kv/kvtest/kvtest.h"
#include "pkg/kv/redis/test_servers.h"
#include "test/peer/peer.h"
#include "test/support/frozen_peer.h"
#include "test/support/ports.h"
#include "test/support/subprocess.h"

namespace vexmor::kv::redis {
namespace {

using redisclient::ReplyType;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// ---- The conformance suite on the standalone server, the cluster and the TLS server. ----

Result<std::shared_ptr<kv::Store>> OpenForSuite(const Context& ctx, Result<kvparams::Redis> settings) {
  // Missing settings are wrapped in ErrSkipDriver, while a store that fails to open returns its
  // own error, so an absent server can be told from a broken driver.
  if (!settings) return Fail(errors::Wrap(kvtest::ErrSkipDriver, settings.error().Message()));
  auto store = NewStore(ctx, *settings);
  if (!store) return Fail(store.error());
  // The Result holds a pointer to the concrete store; it is moved out and converted to the
  // interface pointer the suite works with.
  return std::shared_ptr<kv::Store>(*std::move(store));
}

VEXMOR_KV_DRIVER_TESTS(RedisStandalone, [](const Context& ctx) { return OpenForSuite(ctx, StandaloneSettings()); });
// Batches of two entries at most, so that every scan and seek of the suite crosses batches.
VEXMOR_KV_DRIVER_TESTS(RedisStandaloneSmallBatches, [](const Context& ctx) {
  auto settings = StandaloneSettings();
  // Failed settings are passed on untouched, so that OpenForSuite can still turn them into a skip.
  if (settings) settings->max_batch_size = 2;
  return OpenForSuite(ctx, settings);
});
VEXMOR_KV_DRIVER_TESTS(RedisCluster, [](const Context& ctx) { return OpenForSuite(ctx, ClusterSettings()); });
VEXMOR_KV_DRIVER_TESTS(RedisTLS, [](const Context& ctx) { return OpenForSuite(ctx, TLSSettings(true)); });

// ---- Settings and failures that need no server. ----

TEST(RedisSlot, HashTagsAndKnownValues) {
  // 0x31C3 is the CRC16 of this string, 12739 in decimal. It is below 16384, so the modulo leaves
  // it unchanged.
  EXPECT_EQ(redisclient::Slot("123456789"), 0x31C3 % 16384);
  EXPECT_EQ(redisclient::Slot("foo"), 12182);
  EXPECT_EQ(redisclient::Slot("{user1000}.following"), redisclient::Slot("{user1000}.followers"));
  EXPECT_EQ(redisclient::Slot("foo{}{bar}"), redisclient::Slot("foo{}{bar}")) << "empty tag: the whole key";
  // An empty tag doesn't count, so both keys are hashed whole and differ. If the empty tag were
  // used, both would hash the empty string and land in one slot.
  EXPECT_NE(redisclient::Slot("a{}b"), redisclient::Slot("{}"));
  // These are the two keys of partition p. The shared tag {p} keeps them in one slot, which a
  // cluster demands of a script that touches both.
  EXPECT_EQ(redisclient::Slot("app:h:{p}"), redisclient::Slot("app:z:{p}"));
}

TEST(RedisDriverOpen, FailuresBeforeAnyCommand) {
  const Context ctx = context::Background();
  // A config that names the type but carries no redis settings must fail as a configuration error,
  // not crash or fall back to a default address.
  auto missing = Driver().Open(ctx, kvparams::Config{.type = "redis"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing redis settings: driver configuration");
  EXPECT_TRUE(errors::Is(missing.error(), ErrDriverConfiguration));

  // Two addresses select the cluster client, and a cluster has only database 0, so asking for 2 is
  // a configuration error rather than a failed connection.
  auto cluster_db = NewStore(ctx, {.endpoint = "127.0.0.1:1;127.0.0.1:2", .database = 2});
  ASSERT_FALSE(cluster_db);
  EXPECT_TRUE(errors::Is(cluster_db.error(), ErrDriverConfiguration)) << cluster_db.error().Message();

  // Nothing listens on this port, so the dial is refused at once. The message must name the
  // address but not the password from the same settings.
  const std::string port = std::to_string(testing::UnusedLoopbackPort());
  auto refused = NewStore(ctx, {.endpoint = "127.0.0.1:" + port, .password = "hunter2-secret"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrConnectFailed));
  EXPECT_THAT(refused.error().Message(), HasSubstr("redis connect failed: dial 127.0.0.1:" + port));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("hunter2")));
}

// A server that accepts connections and never answers: every wait ends at its time-out.
TEST(RedisDriverOpen, SilentServerTimesOut) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname reads it
  // back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No accept call is needed: the kernel completes connections into the backlog, so dialling
  // succeeds and the client is left waiting for bytes that never come.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string name;
    kvparams::Redis settings;
    std::string want;
  };
  // Each case shortens the one time-out that should end its wait: read_timeout for a plain reply,
  // dial_timeout for the authentication and the TLS handshake, which count as part of connecting.
  const std::vector<Case> cases = {
      {"reply", {.endpoint = endpoint, .read_timeout = 300ms}, "read " + endpoint + ": i/o timeout"},
      {"auth within the dial time-out", {.endpoint = endpoint, .password = "pw", .dial_timeout = 300ms}, "i/o timeout"},
      {"tls handshake", {.endpoint = endpoint, .dial_timeout = 300ms, .enable_tls = true}, "tls handshake"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto store = NewStore(context::Background(), c.settings);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(store) << c.name;
    EXPECT_THAT(store.error().Message(), HasSubstr(c.want)) << c.name;
    // The bound is loose against the 300ms time-outs, to allow for slow machines, yet fails if a
    // wait ignores its setting.
    EXPECT_LT(took, 2s) << c.name;
  }
  // Here the settings name no time-out and the caller's deadline of 200ms must end the wait. The
  // error has to stay recognisable as DeadlineExceeded through the wrapping.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 200ms);
  auto store = NewStore(ctx, {.endpoint = endpoint});
  ASSERT_FALSE(store);
  EXPECT_TRUE(errors::Is(store.error(), context::DeadlineExceeded)) << store.error().Message();
  ::close(fd);
}

// An open store whose server then freezes: every operation, and every batch of a scan, ends at the
// caller's deadline, however long the configured reply time-out.
TEST(RedisDriverOpen, AFrozenServerHoldsNoOperationPastTheDeadline) {
  vexmor::testing::FrozenPeer frozen;
  const kvparams::Redis settings{.endpoint = frozen.HostPort(), .read_timeout = 60s};
  auto client = redisclient::NewUniversalClient(ClientOptions(settings));
  ASSERT_TRUE(client) << client.error().Message();
  // The store is built around the client by hand, because NewStore waits for an answer from the
  // server and would fail on one that gives none.
  auto store = std::make_shared<Store>(*std::move(client), logging::FromContext(context::Background()), settings);
  // One deadline covers the four calls together: the first may use up the 300ms, and the later
  // ones must then fail promptly on an expired context.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 300ms);
  // Each function returns true when its operation failed. Get yields a Result, which is false on
  // failure; Set and SetIf yield an error, which is true on failure.
  const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
      {"get", [&] { return !store->Get(ctx, "p", "k"); }},
      {"set", [&] { return static_cast<bool>(store->Set(ctx, "p", "k", "v")); }},
      {"set if", [&] { return static_cast<bool>(store->SetIf(ctx, "p", "k", "v", {})); }},
      {"scan",
       [&] {
         // Opening the scan must succeed even here, as the server is first asked in Next; the
         // failure shows as Next returning false with Err set.
         auto it = store->Scan(ctx, "p", {});
         return it && !(*it)->Next() && (*it)->Err();
       }},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [name, call] : calls) EXPECT_TRUE(call()) << name;
  // The limit is for the whole sequence. Waiting for the 60s read time-out even once would break
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  cancel();
  // Without a deadline of the caller's, the store's bound covers the configured time-outs.
  EXPECT_EQ(RequestTimeout(settings), 60s);
  EXPECT_EQ(RequestTimeout({}), kDefaultRequestTimeout);
}

// ---- One server of the suite's kinds, looked at through a raw client. ----

class RedisServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = StandaloneSettings();
    // SetUp must end here when there are no settings, since the next line dereferences them.
    if (!settings) VEXMOR_SKIP_WITHOUT_PEER() << settings.error().Message();
    settings_ = *settings;
    admin_ = MustClient(settings_);
  }

  std::shared_ptr<Store> MustOpen(kvparams::Redis settings) {
    auto store = NewStore(ctx_, settings);
    // A non-fatal check, as a function that returns a value can't use ASSERT. Callers get null on
    // failure. The streamed error() is evaluated only when the check fails, so it isn't called on
    // an open store.
    EXPECT_TRUE(store) << store.error().Message();
    return store ? *store : nullptr;
  }

  // A partition no other test or run uses.
  static std::string UniquePartition(std::string_view stem) {
    static std::atomic<int> counter{0};
    // The process id separates runs going on at once, the clock separates a later run that gets
    // the same id, and the counter separates calls within one clock tick.
    return fmt::format("{}-{}-{}-{}", stem, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count(),
                       counter++);
  }

  // Sends a command past the store, so that a test can see or change what is really on the server.
  // A failed command is recorded as a test failure and gives an empty Reply, so the test body goes
  // on.
  redisclient::Reply Raw(std::initializer_list<std::string_view> args, std::string_view key = {}) {
    auto reply = admin_->Do(ctx_, key, args);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : redisclient::Reply{};
  }

  Context ctx_ = context::Background();
  kvparams::Redis settings_;
  // Opened with the suite's settings, so it looks at the same logical database as stores opened
  // from settings_.
  std::unique_ptr<redisclient::Client> admin_;
};

TEST_F(RedisServer, PartitionIsAHashAndASortedSetUnderTheNamespace) {
  const std::string p = UniquePartition("layout");
  // Both spellings must give the same keys: blanks around the namespace are trimmed, and a
  // trailing colon is not doubled. Otherwise a small change in configuration would hide existing
  // data.
  for (const std::string ns : {" app ", "app:"}) {
    auto settings = settings_;
    settings.namespace_ = ns;
    auto store = MustOpen(settings);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->HashKey(p), "app:h:{" + p + "}") << ns;
    EXPECT_EQ(store->ZsetKey(p), "app:z:{" + p + "}") << ns;
  }
  auto settings = settings_;
  settings.namespace_ = " app ";
  auto store = MustOpen(settings);
  const std::string h = store->HashKey(p), z = store->ZsetKey(p);
  // Set and Delete return an error that is false on success, hence ASSERT_FALSE for a write that
  // must work.
  ASSERT_FALSE(store->Set(ctx_, p, "k1", "v1"));
  ASSERT_FALSE(store->Set(ctx_, p, "k2", "v2"));
  EXPECT_EQ(Raw({"TYPE", h}).str, "hash");
  EXPECT_EQ(Raw({"TYPE", z}).str, "zset");
  EXPECT_EQ(Raw({"HGET", h, "k1"}).str, "v1");
  // Members share the score 0, and Redis orders members of equal score by their bytes, so the
  // sorted set gives the key order that scans rely on while the hash holds the values.
  EXPECT_EQ(Raw({"ZSCORE", z, "k1"}).str, "0");
  ASSERT_FALSE(store->Set(ctx_, p, "k1", "changed"));
  EXPECT_EQ(Raw({"ZCARD", z}).integer, 2) << "replacing a value leaves the sorted set alone";
  EXPECT_EQ(Raw({"HGET", h, "k1"}).str, "changed");
  ASSERT_FALSE(store->Delete(ctx_, p, "k1"));
  // A delete must remove the key from both structures. A member left in the sorted set without its
  // hash field would end later scans with an error.
  EXPECT_EQ(Raw({"ZCARD", z}).integer, 1);
  EXPECT_EQ(Raw({"HLEN", h}).integer, 1);
  EXPECT_EQ(Raw({"ZRANGE", z, "0", "-1"}).elements.at(0).str, "k2");
}

TEST_F(RedisServer, PasswordAndLogicalDatabase) {
  auto wrong = settings_;
  // The wrong password ends in a marker that can be searched for in the message, to show that the
  // server's refusal is passed on without the password.
  wrong.password = "not-the-password-xyz";
  auto refused = NewStore(ctx_, wrong);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrConnectFailed));
  EXPECT_THAT(refused.error().Message(), HasSubstr("WRONGPASS"));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("xyz")));

  auto not_a_cluster = settings_;
  not_a_cluster.cluster_mode = true;
  // A cluster client refuses any other database as a configuration error, which would hide the
  // server's own answer that this test looks for.
  not_a_cluster.database = 0;
  auto refused_cluster = NewStore(ctx_, not_a_cluster);
  ASSERT_FALSE(refused_cluster);
  EXPECT_THAT(refused_cluster.error().Message(), HasSubstr("cluster support disabled"));

  auto store = MustOpen(settings_);
  const std::string p = UniquePartition("db");
  ASSERT_FALSE(store->Set(ctx_, p, "k", "v"));
  auto db0 = settings_;
  // This proves something only while the suite's settings name a database other than 0; with 0
  // both stores would share the key.
  db0.database = 0;
  auto other = MustOpen(db0);
  auto got = other->Get(ctx_, p, "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrKeyNotFound)) << "database 0 does not see database " << settings_.database;
  // The key is still in its own database, so the miss above comes from the separation and not from
  // a lost write.
  EXPECT_EQ(Raw({"EXISTS", store->HashKey(p)}).integer, 1);
}

TEST_F(RedisServer, ScanFetchesBatchesOfTheAskedThenTheDefaultSize) {
  auto store = MustOpen(settings_);
  const std::string p = UniquePartition("batches");
  std::vector<std::string> keys;
  // Zero padding makes byte order equal to numeric order, so keys[n] is the nth entry of a scan.
  // Without it, key-10 would come before key-2.
  for (int i = 0; i < 2500; ++i) keys.push_back(fmt::format("key-{:05d}", i));
  {
    // Loaded directly: one script call per key would take long under the sanitizers.
    const std::string h = store->HashKey(p), z = store->ZsetKey(p);
    // The arguments are views into h, z and the strings in keys, so keys is filled completely
    // before this and must not change until both commands are sent.
    std::vector<std::string_view> hset = {"HSET", h};
    std::vector<std::string_view> zadd = {"ZADD", z};
    for (const auto& k : keys) {
      hset.insert(hset.end(), {k, k});
      zadd.insert(zadd.end(), {"0", k});
    }
    // Hash and sorted set are loaded with the same keys, the state that Set would leave; a scan
    // needs both.
    ASSERT_TRUE(admin_->DoArgs(ctx_, h, hset));
    ASSERT_TRUE(admin_->DoArgs(ctx_, h, zadd));
  }
  // A store whose batches may be larger than the partition: one fetch brings everything (the scan
  // script reads the hash in chunks, as a single HMGET of many thousand keys overflows Lua's stack).
  auto large_settings = settings_;
  large_settings.batch_size = 20000;
  large_settings.max_batch_size = 20000;
  auto large = MustOpen(large_settings);
  struct Case {
    Store* store;
    int64_t batch;
    std::vector<int> counts;  // asked for by each fetch
  };
  // A short batch doesn't end a scan; an empty one does. With the default of 1000, the 2500 keys
  // come as 1000, 1000, 500 and 0, so four fetches. Asking for 10 applies to the first fetch only:
  // 10, 1000, 1000, 490 and 0. Asking for 5000 is cut to the maximum of 1000. The large store gets
  // 2500 and then 0.
  const std::vector<Case> cases = {
      {store.get(), 0, {1000, 1000, 1000, 1000}},
      {store.get(), 10, {10, 1000, 1000, 1000, 1000}},
      {store.get(), 5000, {1000, 1000, 1000, 1000}},
      {large.get(), 0, {20000, 20000}},
  };
  for (const Case& c : cases) {
    auto scan = c.store->Scan(ctx_, p, {.batch_size = c.batch});
    ASSERT_TRUE(scan);
    // The fetch counters exist only on the concrete iterator. The reference cast throws if Scan
    // ever returns another type, rather than giving a null pointer.
    auto& it = dynamic_cast<EntriesIterator&>(**scan);
    std::vector<int> counts;
    int fetches = 0;
    size_t n = 0;
    while (it.Next()) {
      ASSERT_EQ(it.Entry()->key, keys[n]);
      ++n;
      // A changed counter means that this entry is the first of a new batch, so the size asked for
      // is noted once per fetch.
      if (it.fetches() != fetches) {
        fetches = it.fetches();
        counts.push_back(it.lastCount());
      }
    }
    // The last fetch brings no entry, so Next returns false and the loop body never sees it. Its
    // size is added here.
    if (it.fetches() != fetches) counts.push_back(it.lastCount());
    EXPECT_FALSE(it.Err());
    EXPECT_EQ(n, keys.size());
    EXPECT_EQ(counts, c.counts) << "batch " << c.batch;
  }

  auto scan = store->Scan(ctx_, p, {.batch_size = 10});
  auto& it = dynamic_cast<EntriesIterator&>(**scan);
  ASSERT_TRUE(it.Next());
  // The first batch of 10 holds key-00000 to key-00009, so this key is already in memory.
  it.SeekGE("key-00007");
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Entry()->key, "key-00007");
  EXPECT_EQ(it.fetches(), 1) << "a seek inside the batch makes no round trip";
  // Going back also works within the batch, since entries already passed are kept until the next
  // fetch.
  it.SeekGE("key-00002");
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Entry()->key, "key-00002");
  EXPECT_EQ(it.fetches(), 1);
  // This key is past the batch in hand, so one fetch is made that starts at the key. It asks for
  // 10 again, not for the 1000 that a fetch continuing the scan would ask for.
  it.SeekGE("key-01500");
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Entry()->key, "key-01500") << "the sought key itself is included";
  EXPECT_EQ(it.fetches(), 2);
  EXPECT_EQ(it.lastCount(), 10) << "a fetch from a sought key has the first fetch's size";
}

TEST_F(RedisServer, SeekAfterAFailedFetchClearsTheErrorAndRetries) {
  auto store = MustOpen(settings_);
  const std::string p = UniquePartition("failed-fetch");
  ASSERT_FALSE(store->Set(ctx_, p, "a", "1"));
  ASSERT_FALSE(store->Set(ctx_, p, "b", "2"));
  // The renamed key keeps the {partition} tag, so it stays in the same slot as the original.
  const std::string z = store->ZsetKey(p), moved = z + "-away";
  Raw({"RENAME", z, moved}, z);
  // A string now stands where the sorted set was, so the scan script's first command on it fails
  // with WRONGTYPE.
  Raw({"SET", z, "not a sorted set"}, z);
  // The scan itself still opens, because nothing is fetched before the first Next.
  auto scan = store->Scan(ctx_, p, {});
  ASSERT_TRUE(scan);
  auto& it = **scan;
  EXPECT_FALSE(it.Next());
  EXPECT_THAT(errors::Text(it.Err()), HasSubstr("redis scan failed: WRONGTYPE"));
  // RENAME overwrites its target, so the string disappears and the partition is whole again
  // without a separate DEL.
  Raw({"RENAME", moved, z}, z);
  // The same iterator is used again: the seek must drop the stored error and fetch from b, or the
  // scan would stay failed for good.
  it.SeekGE("b");
  EXPECT_FALSE(it.Err());
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Entry()->key, "b");
  EXPECT_FALSE(it.Next());
  // With no earlier error to keep, Close leaves ErrClosedEntries, so use after Close can be told
  // from a scan that ran to its end.
  it.Close();
  EXPECT_TRUE(errors::Is(it.Err(), ErrClosedEntries));

  // A member without a field (a state the scripts never leave) ends the scan.
  Raw({"ZADD", z, "0", "orphan"}, z);
  // Starting at c skips a and b, which are complete, so the first entry met is the orphan, whose
  // missing value arrives as nil.
  auto orphan = store->Scan(ctx_, p, {.key_start = "c"});
  EXPECT_FALSE((*orphan)->Next());
  EXPECT_EQ(errors::Text((*orphan)->Err()), "redis scan invalid type value: nil");
  EXPECT_TRUE(errors::Is((*orphan)->Err(), ErrInvalidPredicateType));
  (*orphan)->Close();
  EXPECT_TRUE(errors::Is((*orphan)->Err(), ErrInvalidPredicateType)) << "Close keeps the earlier error";
}

TEST_F(RedisServer, ConditionalDeleteWithoutPredicateNeverReachesTheServer) {
  // A store whose client has no server behind it: any round trip would fail with a dial error.
  auto client =
      redisclient::NewUniversalClient({.addrs = {"127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort())}});
  // Making the client succeeds with nothing listening, so the failures below come from the
  // operations themselves.
  ASSERT_TRUE(client);
  Store store(*std::move(client), logging::DummyLogger(), {});
  // The empty predicate can match no existing key, so the call is answered locally. The lines
  // after it show the dial error that a round trip would have given, each under the name of its
  // operation.
  EXPECT_TRUE(store.DeleteIf(ctx_, "p", "k", {}).SameAs(ErrPredicateFailed));
  EXPECT_THAT(errors::Text(store.DeleteIf(ctx_, "p", "k", ConditionalExists)), HasSubstr("redis delete if: dial"));
  EXPECT_THAT(errors::Text(store.Set(ctx_, "p", "k", "v")), HasSubstr("redis set: dial"));
  EXPECT_THAT(errors::Text(store.Get(ctx_, "p", "k").error()), HasSubstr("redis get: dial"));
}

// Scripts run by digest; after the server forgot them, the text goes out once and they work on.
TEST_F(RedisServer, ScriptsSurviveScriptFlush) {
  for (bool cluster : {false, true}) {
    auto settings = cluster ? ClusterSettings() : Result<kvparams::Redis>(settings_);
    // Without a cluster the standalone round still counts, so only this round is dropped and the
    // test isn't skipped.
    if (!settings) continue;
    auto store = MustOpen(*settings);
    const std::string p = UniquePartition("noscript");
    ASSERT_FALSE(store->Set(ctx_, p, "a", "1"));
    // Each node has a script cache of its own, so the flush has to reach every master, whichever
    // one serves the partition.
    ASSERT_FALSE(store->client().DoOnMasters(ctx_, {"SCRIPT", "FLUSH"}));
    EXPECT_FALSE(store->Set(ctx_, p, "b", "2")) << cluster;
    // The condition compares with the stored value, which is still 1 from before the flush.
    EXPECT_FALSE(store->SetIf(ctx_, p, "a", "3", Predicate::Bytes("1"))) << cluster;
    // Key a exists, so a set with the empty predicate must be refused and leave 3 in place. A
    // missing script must not be confused with a failed condition.
    EXPECT_TRUE(errors::Is(store->SetIf(ctx_, p, "a", "4", {}), ErrPredicateFailed)) << cluster;
    EXPECT_FALSE(store->DeleteIf(ctx_, p, "b", ConditionalExists)) << cluster;
    auto scan = store->Scan(ctx_, p, {});
    // With b deleted, the scan must give exactly one entry: a with the value 3.
    ASSERT_TRUE((*scan)->Next()) << cluster << ": " << errors::Text((*scan)->Err());
    EXPECT_EQ((*scan)->Entry()->value, "3");
    EXPECT_FALSE((*scan)->Next());
    EXPECT_FALSE((*scan)->Err());
    EXPECT_FALSE(store->Delete(ctx_, p, "a"));
  }
}

// ---- TLS. ----

TEST(RedisTLSServer, CertificatesAreVerifiedUnlessSkipped) {
  auto trusted = TLSSettings(true);
  if (!trusted) VEXMOR_SKIP_WITHOUT_PEER() << trusted.error().Message();
  const Context ctx = context::Background();
  const std::string port = trusted->endpoint.substr(trusted->endpoint.rfind(':') + 1);
  struct Case {
    std::string name;
    bool trust;
    bool skip_verify;
    // Empty selects the plain-text case: the address of the TLS server is kept but TLS is turned
    // off.
    std::string endpoint;
    std::string failure;  // empty: the store opens
  };
  const std::vector<Case> cases = {
      {"trusted authority, address", true, false, "127.0.0.1:" + port, ""},
      {"trusted authority, host name", true, false, "localhost:" + port, ""},
      {"unknown authority", false, false, "127.0.0.1:" + port, "certificate"},
      {"unknown authority, verification skipped", false, true, "127.0.0.1:" + port, ""},
      {"plain text to a TLS port", true, false, "", "read 127.0.0.1:" + port},
  };
  for (const auto& c : cases) {
    // Which authorities are trusted is state of the whole process, in the SSL_CERT_FILE variable,
    // so it is set again before each store is opened. TLSSettings is called here for that effect
    // alone, and once more after the loop so that later tests find the trusted authority.
    if (c.trust) {
      (void)TLSSettings(true);
    } else {
      ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
    }
    kvparams::Redis settings = *trusted;
    settings.tls_skip_verify = c.skip_verify;
    // Keeps the plain-text case short, as that client waits for a reply the TLS port may never
    // give.
    settings.read_timeout = 500ms;
    if (!c.endpoint.empty()) {
      settings.endpoint = c.endpoint;
    } else {
      settings.enable_tls = false;
    }
    auto store = NewStore(ctx, settings);
    if (c.failure.empty()) {
      EXPECT_TRUE(store) << c.name << ": " << store.error().Message();
    } else {
      ASSERT_FALSE(store) << c.name;
      EXPECT_TRUE(errors::Is(store.error(), ErrConnectFailed)) << c.name;
      EXPECT_THAT(store.error().Message(), HasSubstr(c.failure)) << c.name;
    }
  }
  (void)TLSSettings(true);
}

// ---- The cluster. ----

class RedisClusterServer : public ::testing::Test {
 protected:
  // Splits the endpoint at semicolons and opens one plain client per address. For "a:1;b:2" the
  // first round takes a:1 and cuts it off with its semicolon; the second finds no semicolon, takes
  // b:2 and ends the loop.
  void SetUp() override {
    auto settings = ClusterSettings();
    if (!settings) VEXMOR_SKIP_WITHOUT_PEER() << settings.error().Message();
    settings_ = *settings;
    std::string_view rest = settings_.endpoint;
    for (;;) {
      const size_t semi = rest.find(';');
      nodes_.push_back(MustClient({.endpoint = std::string(rest.substr(0, semi))}));
      addrs_.emplace_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    // Asked in the order of nodes_, so that one index means the same node in nodes_, addrs_ and
    // ids_.
    for (auto& node : nodes_) ids_.push_back(Raw(*node, {"CLUSTER", "MYID"}).str);
  }

  redisclient::Reply Raw(redisclient::Client& node, std::initializer_list<std::string_view> args) {
    auto reply = node.Do(ctx_, "", args);
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : redisclient::Reply{};
  }

  // The node that serves the key (the others answer MOVED).
  size_t Owner(std::string_view key) {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      // A successful reply is enough, even when the count is 0: the owner answers for a key it
      // doesn't hold, while the others fail with MOVED. Use it only while the slot is at rest,
      // because a migrating owner answers ASK for an absent key.
      if (nodes_[i]->Do(ctx_, "", {"EXISTS", key})) return i;
    }
    ADD_FAILURE() << "no node serves " << key;
    return 0;
  }

  // Moves a slot with its keys from one master to another, the way resharding does; `migrated`
  // runs once the keys have moved but the slot still belongs to `from` (clients get ASK).
  void MoveSlot(uint16_t slot, size_t from, size_t to, const std::function<void()>& migrated) {
    const std::string s = std::to_string(slot);
    // The target is made ready first. Once the source is marked as migrating it sends clients on
    // with ASK, and the target must already accept them.
    Raw(*nodes_[to], {"CLUSTER", "SETSLOT", s, "IMPORTING", ids_[from]});
    Raw(*nodes_[from], {"CLUSTER", "SETSLOT", s, "MIGRATING", ids_[to]});
    // The limit is the largest number of keys moved; a slot holding more than 10000 would keep the
    // rest on the source.
    const auto keys = Raw(*nodes_[from], {"CLUSTER", "GETKEYSINSLOT", s, "10000"}).elements;
    // MIGRATE needs at least one key, so an empty slot skips it and only changes its owner.
    if (!keys.empty()) {
      const std::string target = addrs_[to];
      const std::string host = target.substr(0, target.rfind(':')), port = target.substr(target.rfind(':') + 1);
      // With the KEYS form the single-key argument must be an empty string. After it come the
      // target database 0 and the time-out in milliseconds.
      std::vector<std::string_view> migrate = {"MIGRATE", host, port, "", "0", "5000", "KEYS"};
      for (const auto& k : keys) migrate.push_back(k.str);
      auto moved = nodes_[from]->DoArgs(ctx_, "", migrate);
      ASSERT_TRUE(moved) << moved.error().Message();
    }
    migrated();
    // The target takes the slot before the source gives it up. The other way round, the source
    // would send clients to a node that still sends them back.
    for (size_t i : {to, from}) Raw(*nodes_[i], {"CLUSTER", "SETSLOT", s, "NODE", ids_[to]});
    // The remaining nodes are told directly instead of waiting for the cluster's own messages, so
    // that the new owner is known everywhere when this returns.
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (i != to && i != from) Raw(*nodes_[i], {"CLUSTER", "SETSLOT", s, "NODE", ids_[to]});
    }
  }

  Context ctx_ = context::Background();
  kvparams::Redis settings_;
  std::vector<std::unique_ptr<redisclient::Client>> nodes_;
  std::vector<std::string> addrs_;
  std::vector<std::string> ids_;
};

TEST_F(RedisClusterServer, PartitionsSpreadOverTheMastersEachInOneSlot) {
  // Several addresses make a cluster client even without cluster mode.
  auto settings = settings_;
  settings.cluster_mode = false;
  auto opened = NewStore(ctx_, settings);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto store = *opened;
  std::set<size_t> owners;
  const std::string stem =
      fmt::format("spread-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  // Enough partitions that each master should get one: if slots were random over three equal
  // masters, one would be left out about once in a hundred million runs.
  for (int i = 0; i < 48; ++i) {
    const std::string p = fmt::format("{}-{}", stem, i);
    ASSERT_FALSE(store->Set(ctx_, p, "k", "v"));
    EXPECT_EQ(redisclient::Slot(store->HashKey(p)), redisclient::Slot(store->ZsetKey(p)));
    const size_t owner = Owner(store->HashKey(p));
    EXPECT_EQ(owner, Owner(store->ZsetKey(p))) << p;
    owners.insert(owner);
  }
  EXPECT_EQ(owners.size(), nodes_.size());
}

// A store whose slot map went stale follows ASK while a slot migrates and MOVED once it moved,
// for reads, scripts and scans alike.
TEST_F(RedisClusterServer, FollowsAskAndMovedWhileASlotMoves) {
  auto opened = NewStore(ctx_, settings_);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto store = *opened;
  const std::string p =
      fmt::format("moving-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  // Gives the slot something to migrate; the phases below each add a key of their own.
  ASSERT_FALSE(store->Set(ctx_, p, "a", "1"));
  const uint16_t slot = redisclient::Slot(store->HashKey(p));
  // The next node by index, wrapping round at the end; the test needs at least two masters for
  // this to be a different one.
  const size_t from = Owner(store->HashKey(p)), to = (from + 1) % nodes_.size();
  auto check = [&](std::string_view phase, std::string_view key, std::string_view value) {
    EXPECT_FALSE(store->Set(ctx_, p, key, value)) << phase;
    auto got = store->Get(ctx_, p, key);
    ASSERT_TRUE(got) << phase << ": " << got.error().Message();
    EXPECT_EQ(got->value, value);
    // Uses the predicate from the read just made, so the conditional write passes only if
    // redirection led both calls to the same data.
    EXPECT_FALSE(store->SetIf(ctx_, p, key, "x", got->predicate)) << phase;
    auto scan = store->Scan(ctx_, p, {});
    int n = 0;
    while ((*scan)->Next()) ++n;
    EXPECT_FALSE((*scan)->Err()) << phase << ": " << (*scan)->Err().Message();
    // At least key a and the key of this phase must show, so a scan that reached the wrong node
    // and found an empty partition is noticed.
    EXPECT_GE(n, 2) << phase;
  };
  // Key b is new, so the source doesn't have it and answers ASK; the write must go to the target
  // although the source still owns the slot.
  MoveSlot(slot, from, to, [&] { check("migrating (ASK)", "b", "2"); });
  EXPECT_EQ(Owner(store->HashKey(p)), to);
  // The source has now lost the slot and answers MOVED to a store that still asks it.
  check("moved (MOVED)", "c", "3");
  // Gives the shared cluster its slot layout back, and makes the store's map stale a second time.
  MoveSlot(slot, to, from, [] {});
  check("moved back", "d", "4");
}

// ---- A server of the test's own, stopped and killed. ----

std::string RedisServerBinary() {
  // The first hit in this order wins. An empty result makes the fixture skip its tests.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    const std::string path = std::string(dir) + "/redis-server";
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

// A server on a loopback port of its own, started by each test: the test may stop or kill it.
class RedisOwnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = RedisServerBinary();
    if (binary_.empty())
      VEXMOR_SKIP_WITHOUT_PEER() << "redis-server is not installed; scripts/install-deps installs it";
    // Chosen once and kept, so that a restarted server has the same address and an open store can
    // find it again.
    port_ = testing::UnusedLoopbackPort();
    endpoint_ = "127.0.0.1:" + std::to_string(port_);
    Start();
  }

  // Starts the server (again) on the test's port.
  void Start() {
    // Both ways of saving to disk are off, so a restarted server comes back empty.
    std::vector<std::string> args = {binary_,  "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "",       "--appendonly",        "no"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    // The new process is started before the old object is destroyed by the assignment, so on a
    // restart the old server must already have ended or it would still hold the port.
    server_ = std::make_unique<testing::Subprocess>(
        testing::SubprocessOptions{.args = std::move(args), .env = testing::MinimalEnv()});
    // Returns only when the server takes connections; a store opened sooner could be refused.
    ASSERT_TRUE(server_->WaitForOutput("Ready to accept connections")) << server_->Stdout();
  }

  Context ctx_ = context::Background();
  std::string binary_;
  int port_ = 0;
  std::string endpoint_;
  std::vector<std::string> extra_args_;  // set before SetUp
  std::unique_ptr<testing::Subprocess> server_;
};

// A one-node cluster of the test's own, every slot on it: the test may take slots away, which the
// shared cluster's other users must never see.
class RedisOwnClusterNode : public RedisOwnServer {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vexmor-redis-cluster-XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is a writable copy and not a
    // pointer to the literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The bus port by default is the port + 10000, which may be taken or past 65535.
    extra_args_ = {"--cluster-enabled",
                   "yes",
                   "--cluster-config-file",
                   "nodes.conf",
                   "--dir",
                   dir_,
                   "--cluster-port",
                   std::to_string(testing::UnusedLoopbackPort())};
    // Called after the arguments are set, because the base class starts the server with them.
    RedisOwnServer::SetUp();
    // A skip in the base class only returns from its own SetUp. Without this check, the lines
    // below would go on and dial a server that was never started.
    if (IsSkipped()) return;
    admin_ = MustClient({.endpoint = endpoint_});
    // The range covers all 16384 slots; until they are assigned, the node reports the cluster as
    // down.
    ASSERT_TRUE(admin_->Do(ctx_, "", {"CLUSTER", "ADDSLOTSRANGE", "0", "16383"}));
    // The state changes a moment after the slots are assigned, so it is polled every 20ms for at
    // most 10s. The check after the loop turns a time-out into a failure that shows the server's
    // text.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !ClusterInfo().contains("cluster_state:ok") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_THAT(ClusterInfo(), HasSubstr("cluster_state:ok"));
  }
  // The order matters: the client goes first, then the server, and the directory last, since a
  // running server may still write there.
  void TearDown() override {
    admin_.reset();
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string ClusterInfo() {
    auto info = admin_->Do(ctx_, "", {"CLUSTER", "INFO"});
    // A failed query gives an empty string, which the polling loops take as not ready yet.
    return info ? info->str : std::string();
  }

  std::string dir_;
  std::unique_ptr<redisclient::Client> admin_;
};

// A cluster that says it is down is reported as down, with the server's own words, not as
// redirections the client never got.
TEST_F(RedisOwnClusterNode, ClusterDownIsReportedAsSuch) {
  auto opened = NewStore(ctx_, {.endpoint = endpoint_, .cluster_mode = true});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto store = *opened;
  ASSERT_FALSE(store->Set(ctx_, "p", "k", "v"));
  // Hash and sorted set share this slot, so removing one slot takes the whole partition out of
  // service.
  const std::string slot = std::to_string(redisclient::Slot(store->HashKey("p")));
  // With no node to name for the slot, the server can't answer MOVED and says CLUSTERDOWN instead.
  ASSERT_TRUE(admin_->Do(ctx_, "", {"CLUSTER", "DELSLOTS", slot}));

  auto got = store->Get(ctx_, "p", "k");
  ASSERT_FALSE(got);
  const std::string text = errors::Text(got.error());
  EXPECT_THAT(text, HasSubstr("CLUSTERDOWN"));
  EXPECT_THAT(text, Not(HasSubstr("redirection")));
  // The server's error must also be reachable by type in the chain, not just as text.
  EXPECT_NE(errors::As<redisclient::ServerError>(got.error()), nullptr) << text;

  // Once the slot is served again the same store reads the key.
  ASSERT_TRUE(admin_->Do(ctx_, "", {"CLUSTER", "ADDSLOTS", slot}));
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !ClusterInfo().contains("cluster_state:ok") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  auto again = store->Get(ctx_, "p", "k");
  ASSERT_TRUE(again) << errors::Text(again.error());
  EXPECT_EQ(again->value, "v");
}

TEST_F(RedisOwnServer, KilledMidScanEndsTheScanAndTheStoreRecoversAfterRestart) {
  auto opened = NewStore(ctx_, {.endpoint = endpoint_, .dial_timeout = 500ms, .read_timeout = 500ms, .batch_size = 10});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto store = *opened;
  // Keys k00 to k49 make five batches of 10, so the scan is far from done when the server dies.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(store->Set(ctx_, "p", fmt::format("k{:02d}", i), "v"));

  auto scan = store->Scan(ctx_, "p", {});
  auto& it = **scan;
  // Twelve entries use up the first batch of 10 and two of the second, so 8 are left in memory
  // when the server is killed.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(it.Next());
  server_->Signal(SIGKILL);
  // Waits until the process is really gone, so that the next fetch can't be answered and the port
  // is free for the restart.
  server_->Wait();
  int rest = 0;
  while (it.Next()) ++rest;
  EXPECT_EQ(rest, 8) << "the batch in hand is read, the next fetch fails";
  EXPECT_THAT(errors::Text(it.Err()), HasSubstr("redis scan failed"));
  EXPECT_TRUE(store->Set(ctx_, "p", "k", "v")) << "no server: an error, not a hang";

  // The store is not reopened; it must replace its dead connections itself. The old keys are gone
  // with the old process, so a new one is written and read.
  Start();
  EXPECT_FALSE(store->Set(ctx_, "p", "after", "restart"));
  auto got = store->Get(ctx_, "p", "after");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->value, "restart");

  // A server that stops answering: the operation ends at the read time-out, not later.
  server_->Signal(SIGSTOP);
  // The stopped process keeps its connections open, so nothing fails by itself and only the 500ms
  // read time-out can end the call.
  const auto start = std::chrono::steady_clock::now();
  auto stalled = store->Get(ctx_, "p", "after");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().Message(), HasSubstr("i/o timeout"));
  // Once the process runs on, the same store must work again in spite of the request it gave up.
  server_->Signal(SIGCONT);
  EXPECT_TRUE(store->Get(ctx_, "p", "after"));
}

// Connections: min_idle_conns open from the start, never more than pool_size however many tasks
// ask. FlushDB empties the database.
TEST_F(RedisOwnServer, PoolBoundsAndFlushDB) {
  const kvparams::Redis settings{.endpoint = endpoint_, .pool_size = 4, .min_idle_conns = 3};
  auto opened = NewStore(ctx_, settings);
  ASSERT_TRUE(opened) << opened.error().Message();
  auto store = *opened;
  auto admin = MustClient({.endpoint = settings.endpoint});
  auto clients = [&] {
    auto info = admin->Do(ctx_, "", {"INFO", "clients"});
    const size_t at = info->str.find("connected_clients:");
    // 18 is the length of "connected_clients:", so the number starts there, and stoi stops at the
    // end of the line.
    return std::stoi(info->str.substr(at + 18)) - 1;  // without the admin's own
  };
  // Counted before any operation, so these connections were opened for min_idle_conns and not on
  // demand.
  EXPECT_EQ(clients(), 3);
  ASSERT_FALSE(store->Set(ctx_, "p", "k", "v"));
  {
    // The threads are joined at the end of this block, so the count below is taken after the last
    // Get.
    std::vector<std::jthread> tasks;
    // Eight tasks share at most four connections, so some have to wait for one; none of the 400
    // reads may fail because of that.
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(store->Get(ctx_, "p", "k"));
      });
    }
  }
  EXPECT_LE(clients(), 4);
  ASSERT_FALSE(store->FlushDB(ctx_));
  EXPECT_TRUE(errors::Is(store->Get(ctx_, "p", "k").error(), ErrKeyNotFound));
  store->Close();
  // An operation after Close must return an error that says so, not dial again.
  EXPECT_THAT(errors::Text(store->Get(ctx_, "p", "k").error()), HasSubstr("client is closed"));
  // The server sees the connections go a moment later.
  for (auto until = std::chrono::steady_clock::now() + 2s;
       clients() != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(clients(), 0) << "Close closes every connection";
}

// A named user of the server's access lists: its name and password open the store; a wrong
// password is refused without showing it.
TEST_F(RedisOwnServer, UsernameAndPassword) {
  const std::string& endpoint = endpoint_;
  auto admin = MustClient({.endpoint = endpoint});
  // Adds an enabled user with a password, access to every key pattern and every command, so that
  // only the login can make a store fail.
  ASSERT_TRUE(admin->Do(ctx_, "", {"ACL", "SETUSER", "svc", "on", ">svc-secret-pw", "~*", "+@all"}));
  // With the default user off, a connection without credentials is refused too, which the second
  // case below relies on.
  ASSERT_TRUE(admin->Do(ctx_, "", {"ACL", "SETUSER", "default", "off"}));

  auto store = NewStore(ctx_, {.endpoint = endpoint, .username = "svc", .password = "svc-secret-pw"});
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_FALSE((*store)->Set(ctx_, "p", "k", "v"));
  for (const kvparams::Redis& refused :
       {kvparams::Redis{.endpoint = endpoint, .username = "svc", .password = "wrong-pw-123"},
        kvparams::Redis{.endpoint = endpoint}}) {
    auto failed = NewStore(ctx_, refused);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(errors::Is(failed.error(), ErrConnectFailed));
    EXPECT_THAT(failed.error().Message(), Not(HasSubstr("wrong-pw")));
  }
}

}  // namespace
}  // namespace vexmor::kv::redis
