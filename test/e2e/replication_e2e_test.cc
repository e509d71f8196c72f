// The real vexmor-replication binary end to end: a fake vexmor server for its own region and one
// for the source region, real stores (local ones, the mirrors on a Redis server and the refstore on
// a Redis cluster, or containers of the local Cosmos DB server) and real local storage. A mirror registered in the
// store travels the road of a mirror (its repository is created and marked) and its source commits
// the road of a commit (records copied, a promotion requested, the data found, the branch moved).

#include <unistd.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/block/local/adapter.h"
#include "pkg/config/config.h"
#include "pkg/kv/cosmosdb/cosmosdb.h"
#include "pkg/kv/cosmosdb/cosmosdb_test_util.h"
#include "pkg/kv/driver.h"
#include "pkg/kv/kvparams/kvparams.h"
#include "pkg/kv/local/local.h"
#include "pkg/kv/redis/redis.h"
#include "pkg/kv/redis/test_servers.h"
#include "services/mirroring/storage/range_files_test_util.h"
#include "services/repoman/service.h"
#include "test/fakevexmor/fake_vexmor.h"
#include "test/peer/peer.h"
#include "test/support/subprocess.h"

namespace vexmor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::fakevexmor::CommitData;
using test::fakevexmor::FakeVexmor;
namespace testutil = mirroring::storage::testutil;

constexpr const char* kKey = "AKIAE2EKEY";
constexpr const char* kSecret = "e2e-secret";
const std::string kNamespace = "local://mirror";

// Where the service keeps its two stores: the settings as environment variables, and the mirrors
// database as the test opens it to register a mirror.
struct Stores {
  std::map<std::string, std::string> env;
  config::Database mirrors;
  std::string secret;  // never in the service's output
};

Result<Stores> LocalStores(const fs::path& root) {
  Stores stores;
  stores.env = {
      {"REPLICATION_MIRRORS_DATABASE_TYPE", "local"},
      {"REPLICATION_MIRRORS_DATABASE_LOCAL_PATH", (root / "mirrors").string()},
      {"REPLICATION_REFSTORE_DATABASE_TYPE", "local"},
      {"REPLICATION_REFSTORE_DATABASE_LOCAL_PATH", (root / "refstore").string()},
  };
  stores.mirrors.Type = "local";
  stores.mirrors.Local = config::DatabaseLocal{.Path = (root / "mirrors").string()};
  return stores;
}

// Namespaces of the run's own, so that runs sharing the servers never meet.
Result<Stores> RedisStores(const fs::path&) {
  auto standalone = kv::redis::StandaloneSettings();
  if (!standalone) return Fail(standalone.error());
  auto cluster = kv::redis::ClusterSettings();
  if (!cluster) return Fail(cluster.error());
  const std::string ns =
      fmt::format("e2e-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  Stores stores;
  stores.env = {
      {"REPLICATION_MIRRORS_DATABASE_TYPE", "redis"},
      {"REPLICATION_MIRRORS_DATABASE_REDIS_ENDPOINT", standalone->endpoint},
      {"REPLICATION_MIRRORS_DATABASE_REDIS_PASSWORD", standalone->password},
      {"REPLICATION_MIRRORS_DATABASE_REDIS_DATABASE", std::to_string(standalone->database)},
      {"REPLICATION_MIRRORS_DATABASE_REDIS_NAMESPACE", ns + "-mirrors"},
      {"REPLICATION_REFSTORE_DATABASE_TYPE", "redis"},
      {"REPLICATION_REFSTORE_DATABASE_REDIS_ENDPOINT", cluster->endpoint},
      {"REPLICATION_REFSTORE_DATABASE_REDIS_CLUSTER_MODE", "true"},
      {"REPLICATION_REFSTORE_DATABASE_REDIS_NAMESPACE", ns + "-refstore"},
  };
  stores.mirrors.Type = "redis";
  auto& redis = stores.mirrors.Redis.emplace();
  redis.Endpoint = standalone->endpoint;
  redis.Password = config::SecureString(standalone->password);
  redis.Database = standalone->database;
  redis.Namespace = ns + "-mirrors";
  stores.secret = standalone->password;
  return stores;
}

// Both stores in containers of one database of the local Cosmos DB server, trusted through its CA.
Result<Stores> CosmosDBStores(const fs::path&) {
  if (kv::cosmosdb::testutil::Endpoint().empty()) return Fail(kv::cosmosdb::testutil::SkipReason());
  const std::string database = kv::cosmosdb::testutil::Unique("e2e");
  const std::string key = kv::cosmosdb::testutil::TestKey();
  Stores stores;
  stores.env["SSL_CERT_FILE"] = kv::cosmosdb::testutil::CAFile();
  for (const std::string db : {"mirrors", "refstore"}) {
    const std::string prefix = "REPLICATION_" + std::string(db == "mirrors" ? "MIRRORS" : "REFSTORE") + "_DATABASE_";
    stores.env[prefix + "TYPE"] = "cosmosdb";
    stores.env[prefix + "COSMOSDB_ENDPOINT"] = kv::cosmosdb::testutil::Endpoint();
    stores.env[prefix + "COSMOSDB_KEY"] = key;
    stores.env[prefix + "COSMOSDB_DATABASE"] = database;
    stores.env[prefix + "COSMOSDB_CONTAINER"] = db;
  }
  stores.mirrors.Type = "cosmosdb";
  stores.mirrors.CosmosDB = config::DatabaseCosmosDB{.Key = config::SecureString(key),
                                                     .Endpoint = kv::cosmosdb::testutil::Endpoint(),
                                                     .Database = database,
                                                     .Container = "mirrors"};
  stores.secret = key;
  return stores;
}

class ReplicationEndToEndTest : public ::testing::TestWithParam<Result<Stores> (*)(const fs::path&)> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("replication-e2e-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    storage_ = *block::local::NewAdapter((root_ / "storage").string());
    source_.AddRepository("src", "local://src");
    auto stores = GetParam()(root_);
    if (!stores) VEXMOR_SKIP_WITHOUT_PEER() << stores.error().Message();
    stores_ = *std::move(stores);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Registers the mirror "mirror" of "us"/"src" into region "eu" in the store the service will open.
  void RegisterMirror() {
    kv::DriverRegistry drivers;
    kv::local::RegisterDriver(drivers);
    kv::redis::RegisterDriver(drivers);
    kv::cosmosdb::RegisterDriver(drivers);
    auto params = kv::kvparams::NewConfig(stores_.mirrors);
    ASSERT_TRUE(params) << params.error().Message();
    if (params->cosmosdb) params->cosmosdb->client = kv::cosmosdb::testutil::TrustingClient();
    auto store = drivers.Open(ctx_, *params);
    ASSERT_TRUE(store) << store.error().Message();
    {
      repoman::KVService registry(*store, "org-e2e");
      ASSERT_FALSE(registry.CreateDB(ctx_));
      ASSERT_FALSE(registry.SetMirroringEnabled(ctx_, true));
      auto mirror = registry.CreateMirror(ctx_, {.Name = "mirror",
                                                 .StorageNamespace = kNamespace,
                                                 .DestinationRegion = "eu",
                                                 .SourceRegion = "us",
                                                 .SourceRepository = "src",
                                                 .CreationDate = {}});
      ASSERT_TRUE(mirror) << mirror.error().Message();
    }
    (*store)->Close();
  }

  // A commit on the source's branch whose metarange, ranges and objects are in the mirror's
  // storage unless the object at drop is left out.
  std::string SourceCommit(const std::string& branch, const std::string& id, std::optional<size_t> drop = {}) {
    auto files = testutil::BuildCommit({
        {{.path = "a/1", .address = "data/" + id + "-1"}, {.path = "a/2", .address = "data/" + id + "-2"}},
        {{.path = "b/1", .address = "data/" + id + "-3"}},
    });
    EXPECT_FALSE(testutil::PutCommitFiles(ctx_, *storage_, kNamespace, "_vexmor/", files));
    EXPECT_FALSE(testutil::PutObjects(ctx_, *storage_, kNamespace, files));
    if (drop) fs::remove(root_ / "storage" / "mirror" / files.objects.at(*drop).address);
    CommitData data;
    data.id = id;
    if (auto head = source_.BranchHead("src", branch)) data.parents = {*head};
    data.committer = "e2e";
    data.message = "commit " + id;
    data.creation_date = 1700000000;
    data.meta_range_id = files.metarange.id;
    source_.PutCommit("src", data);
    source_.SetBranch("src", branch, id);
    return id;
  }

  std::unique_ptr<testing::Subprocess> StartService() {
    std::map<std::string, std::string> env = {
        {"REPLICATION_REGION", "eu"},
        {"REPLICATION_ORGANIZATION_ID", "e2e"},
        {"REPLICATION_LISTEN_ADDRESS", "127.0.0.1:0"},
        {"REPLICATION_BLOCKSTORE_TYPE", "local"},
        {"REPLICATION_BLOCKSTORE_LOCAL_PATH", (root_ / "storage").string()},
        {"REPLICATION_COMMITTED_LOCAL_CACHE_DIR", (root_ / "cache").string()},
        {"REPLICATION_REGIONAL_ENDPOINT", own_.URL()},
        {"REPLICATION_DST_ENDPOINTS", "us=" + source_.URL()},
        {"REPLICATION_VEXMOR_ACCESS_KEY_ID", kKey},
        {"REPLICATION_VEXMOR_SECRET_ACCESS_KEY", kSecret},
        {"REPLICATION_AUTH_ENCRYPT_SECRET_KEY", "e2e-sealing-key"},
        {"REPLICATION_MIRRORS_MANAGER_PROCESS_MIRRORS_INTERVAL_DURATION", "100ms"},
        {"REPLICATION_COMMIT_SENSOR_PROCESS_BRANCHES_DURATION", "100ms"},
        {"REPLICATION_VALIDATOR_RUN_INTERVAL", "100ms"},
        {"HOME", root_.string()},
    };
    env.insert(stores_.env.begin(), stores_.env.end());
    return std::make_unique<testing::Subprocess>(
        testing::SubprocessOptions{{VEXMOR_REPLICATION_BINARY, "run"}, testing::MinimalEnv(env), root_.string()});
  }

  // Polls until done holds or the service has had time enough for several cycles of each loop.
  template <typename F>
  bool Eventually(F done) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  Context ctx_ = context::Background();
  fs::path root_;
  Stores stores_;
  std::shared_ptr<block::local::Adapter> storage_;
  FakeVexmor own_{FakeVexmor::Options{kKey, kSecret}};
  FakeVexmor source_{FakeVexmor::Options{kKey, kSecret}};
};

TEST_P(ReplicationEndToEndTest, MirrorAndCommitTravelTheirRoads) {
  RegisterMirror();
  const std::string c1 = SourceCommit("main", "c1");
  const std::string c2 = SourceCommit("main", "c2");
  const std::string d1 = SourceCommit("dev", "d1", /*drop=*/1);  // one object never arrives

  auto service = StartService();
  // The road of a mirror: a bare read-only repository, marked as this mirror's.
  ASSERT_TRUE(Eventually([&] { return own_.RepositoryMetadata("mirror").contains("::vexmor::mirror::id"); }))
      << service->Stdout() << service->Stderr();
  // The road of a commit: records copied with their history, then the branch moved once the data is there.
  ASSERT_TRUE(Eventually([&] { return own_.BranchHead("mirror", "main") == c2; }))
      << service->Stdout() << service->Stderr();
  auto copied = own_.GetCommit("mirror", c2);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->parents, std::vector<std::string>{c1});
  EXPECT_TRUE(own_.GetCommit("mirror", c1));
  // The branch whose data is incomplete is copied but never moved.
  ASSERT_TRUE(Eventually([&] { return own_.GetCommit("mirror", d1).has_value(); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(own_.BranchHead("mirror", "dev"));

  // Every request the service sent named it and carried its credentials.
  for (const auto& r : own_.Requests()) {
    EXPECT_TRUE(r.Header("User-Agent").starts_with("vexmor-mirroring/")) << r.method << " " << r.target;
  }
  for (const auto& r : source_.Requests()) {
    EXPECT_TRUE(r.Header("User-Agent").starts_with("tovrel/")) << r.method << " " << r.target;
  }

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Stderr();
  const std::string output = service->Stdout() + service->Stderr();
  EXPECT_NE(output.find("Shutting down..."), std::string::npos);
  if (!stores_.secret.empty()) {
    EXPECT_EQ(output.find(stores_.secret), std::string::npos) << "a store's password reached the output";
  }
}

constexpr std::array<const char*, 3> kStoreNames = {"Local", "Redis", "CosmosDB"};

INSTANTIATE_TEST_SUITE_P(Stores, ReplicationEndToEndTest,
                         ::testing::Values(&LocalStores, &RedisStores, &CosmosDBStores),
                         [](const auto& info) { return std::string(kStoreNames[info.index]); });

}  // namespace
}  // namespace vexmor::e2e
