// The real vexmor-replication binary end to end: a fake vexmor server for its own region and one
// for the source region, real stores (local ones, or containers of the local Cosmos DB server) and
// real local storage. A mirror registered in the
// store travels the road of a mirror (its repository is created and marked) and its source commits
// the road of a commit (records copied, a promotion requested, the data found, the branch moved).

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "pkg/block/local/adapter.h"
#include "pkg/config/config.h"
#include "pkg/kv/cosmosdb/cosmosdb.h"
#include "pkg/kv/cosmosdb/cosmosdb_test_util.h"
#include "pkg/kv/driver.h"
#include "pkg/kv/kvparams/kvparams.h"
#include "pkg/kv/local/local.h"
#include "services/mirroring/storage/range_files_test_util.h"
#include "services/repoman/service.h"
#include "test/fakevexmor/fake_vexmor.h"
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

class ReplicationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fmt::format("replication-e2e-{}-{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    storage_ = *block::local::NewAdapter((root_ / "storage").string());
    source_.AddRepository("src", "local://src");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Keeps both stores of the service in containers of the local Cosmos DB server.
  void UseCosmosDB() {
    cosmos_database_ = kv::cosmosdb::testutil::Unique("e2e");
    cosmos_key_ = kv::cosmosdb::testutil::TestKey();
  }

  static kv::DriverRegistry& Drivers() {
    static kv::DriverRegistry registry;
    static const bool registered = (kv::local::RegisterDriver(registry), kv::cosmosdb::RegisterDriver(registry), true);
    (void)registered;
    return registry;
  }

  // The settings of the service's two stores, as it reads them from its environment.
  std::map<std::string, std::string> StoreEnv() const {
    std::map<std::string, std::string> env;
    for (const std::string db : {"mirrors", "refstore"}) {
      const std::string prefix = "REPLICATION_" + std::string(db == "mirrors" ? "MIRRORS" : "REFSTORE") + "_DATABASE_";
      if (cosmos_database_.empty()) {
        env[prefix + "TYPE"] = "local";
        env[prefix + "LOCAL_PATH"] = (root_ / db).string();
      } else {
        env[prefix + "TYPE"] = "cosmosdb";
        env[prefix + "COSMOSDB_ENDPOINT"] = kv::cosmosdb::testutil::Endpoint();
        env[prefix + "COSMOSDB_KEY"] = cosmos_key_;
        env[prefix + "COSMOSDB_DATABASE"] = cosmos_database_;
        env[prefix + "COSMOSDB_CONTAINER"] = db;
        env["SSL_CERT_FILE"] = kv::cosmosdb::testutil::CAFile();
      }
    }
    return env;
  }

  // Registers the mirror "mirror" of "us"/"src" into region "eu" in the store the service will open.
  void RegisterMirror() {
    config::Database db;
    if (cosmos_database_.empty()) {
      db.Type = "local";
      db.Local = config::DatabaseLocal{.Path = (root_ / "mirrors").string()};
    } else {
      db.Type = "cosmosdb";
      db.CosmosDB = config::DatabaseCosmosDB{.Key = config::SecureString(cosmos_key_),
                                             .Endpoint = kv::cosmosdb::testutil::Endpoint(),
                                             .Database = cosmos_database_,
                                             .Container = "mirrors"};
    }
    auto params = kv::kvparams::NewConfig(db);
    ASSERT_TRUE(params) << params.error().Message();
    if (params->cosmosdb) params->cosmosdb->client = kv::cosmosdb::testutil::TrustingClient();
    auto store = Drivers().Open(ctx_, *params);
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
        {"REPLICATION_MIRRORS_MANAGER_PROCESS_MIRRORS_INTERVAL_DURATION", "100ms"},
        {"REPLICATION_COMMIT_SENSOR_PROCESS_BRANCHES_DURATION", "100ms"},
        {"REPLICATION_VALIDATOR_RUN_INTERVAL", "100ms"},
        {"HOME", root_.string()},
    };
    env.merge(StoreEnv());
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
  std::string cosmos_database_;  // empty: local stores
  std::string cosmos_key_;
  std::shared_ptr<block::local::Adapter> storage_;
  FakeVexmor own_{FakeVexmor::Options{kKey, kSecret}};
  FakeVexmor source_{FakeVexmor::Options{kKey, kSecret}};

  void MirrorAndCommitTravelTheirRoads();
};

void ReplicationEndToEndTest::MirrorAndCommitTravelTheirRoads() {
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
  EXPECT_NE((service->Stdout() + service->Stderr()).find("Shutting down..."), std::string::npos);
}

TEST_F(ReplicationEndToEndTest, MirrorAndCommitTravelTheirRoads) { MirrorAndCommitTravelTheirRoads(); }

TEST_F(ReplicationEndToEndTest, RunsOnTwoCosmosDBStores) {
  if (kv::cosmosdb::testutil::Endpoint().empty()) GTEST_SKIP() << kv::cosmosdb::testutil::SkipReason().Message();
  UseCosmosDB();
  MirrorAndCommitTravelTheirRoads();
}

}  // namespace
}  // namespace vexmor::e2e
