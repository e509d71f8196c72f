// The validator as the run command assembles it, end to end: the own region is a fake vexmor
// server reached through the real client, promotion requests live in the in-memory store, and the
// commit's files and objects lie in local storage that the validator's presence chain reads.

#include "services/mirroring/cmd/make_validator.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/block/local/adapter.h"
#include "pkg/kv/mem/mem.h"
#include "platform/settings/decode.h"
#include "services/mirroring/storage/range_files_test_util.h"
#include "services/vexmorapi/vexmorapi.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::mirroring::cmd {
namespace {

namespace fs = std::filesystem;
using storage::testutil::Object;
using test::fakevexmor::FakeVexmor;
using namespace std::chrono_literals;

const std::string kRepo = "mirror-repo";
// With the local adapter this namespace lies in the directory storage/mirror-repo under the test's
// root, which is where a test can delete an object by hand.
const std::string kNamespace = "local://mirror-repo";

// A configuration as the service reads it: defaults, then the given YAML.
Configuration Load(const std::string& yaml) {
  settings::Loader loader("VALIDATOR_END_TO_END_TEST");
  settings::RegisterKeys<Configuration>(loader);
  EXPECT_FALSE(loader.ReadYAML(yaml));
  SetConfigDefaults(loader);
  Configuration cfg;
  Error err = settings::DecodeStrict(loader, cfg);
  EXPECT_FALSE(err) << err.Message();
  return cfg;
}

// Every part runs on one manual clock and one in-memory store: the promotion controller writes
// requests there, the validator works on them, and Request reads them back. Time moves only when a
// test advances the clock.
class ValidatorEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories. Anything left by an earlier run under the same name is removed first.
    root_ = fs::temp_directory_path() / fmt::format("validator-e2e-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // A second adapter over the directory that the configuration below names as the blockstore
    // path, so what the test writes here is what the validator's own adapter finds.
    storage_ = *block::local::NewAdapter((root_ / "storage").string());
    // The head the repository starts with. StoreCommit uses it as the parent, and the tests
    // compare against it to see that a branch has not moved.
    head_ = fake_.AddRepository(kRepo, kNamespace);

    const Configuration cfg = Load(fmt::format(R"(
blockstore:
  type: local
  local:
    path: {0}/storage
committed:
  local_cache:
    dir: {0}/cache
)",
                                               root_.string()));
    auto endpoint = api::apiruntime::ParseURL(fake_.URL());
    ASSERT_TRUE(endpoint);
    // The key pair has to match the one given to the fake server in fake_.
    auto generated = vexmorapi::GetClient("AKIAOWN", "own-secret", vexmorapi::ClientParams{}, *endpoint,
                                          {vexmorapi::WithUserAgentPrefixOption("vexmor-mirroring")});
    ASSERT_TRUE(generated) << generated.error().Message();
    auto client = vexmorapi::NewAPIVexmorClient(*generated, {});
    auto parts = MakeValidator(ctx_, cfg, client, client, promotions_, registry_);
    ASSERT_TRUE(parts) << parts.error().Message();
    parts_ = std::move(*parts);
    // Replaces the validator's clock with the one promotions_ already uses, so both judge a
    // cooldown by the same time.
    parts_.Validator->Clock = clock_;
  }
  void TearDown() override {
    // The validator goes first because its presence chain reads through the caches, and the
    // directory goes last because the caches keep their files in it. If SetUp stopped early,
    // parts_ is empty and the first two steps do nothing.
    parts_.Validator.reset();
    for (auto& cache : parts_.Caches) (void)cache->Close();
    fs::remove_all(root_);
  }

  // A commit on the fake server whose metarange lists two ranges, with its files in storage.
  storage::testutil::CommitFiles StoreCommit(const std::string& id) {
    // For the id "c-partial" the objects are data/c-partial-1 and -2 in the first range and
    // data/c-partial-3 in the second. The id in each address keeps the objects of different
    // commits apart.
    auto commit = storage::testutil::BuildCommit({
        {{.path = "a/1", .address = "data/" + id + "-1"}, {.path = "a/2", .address = "data/" + id + "-2"}},
        {{.path = "b/1", .address = "data/" + id + "-3"}},
    });
    // The prefix must be the one the validator reads commit files from. The YAML in SetUp does not
    // set it, so it has to agree with the configured default.
    EXPECT_FALSE(storage::testutil::PutCommitFiles(ctx_, *storage_, kNamespace, "_vexmor/", commit));
    EXPECT_FALSE(storage::testutil::PutObjects(ctx_, *storage_, kNamespace, commit));
    test::fakevexmor::CommitData data;
    data.id = id;
    data.parents = {head_};
    data.message = "replicated";
    data.creation_date = 1700000000;
    // Ties the commit on the server to the files in storage: the metarange id is how the validator
    // gets from one to the other.
    data.meta_range_id = commit.metarange.id;
    fake_.PutCommit(kRepo, data);
    return commit;
  }
  std::optional<db::PromotionRecord> Request(const std::string& branch) {
    // Reads the store directly rather than through the controller, so the test sees the record as
    // it was saved. A failed read of any kind counts as no request.
    auto got = store_->Get(ctx_, db::kPromotionsPartition, db::PromotionKey(kRepo, branch));
    if (!got) return std::nullopt;
    return *db::DecodePromotion(got->value);
  }
  // The requests that would change a branch on the server.
  std::vector<std::string> BranchChanges() {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  // Whole seconds, to compare with the record's CooldownSecs.
  int64_t Now() { return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count(); }

  Context ctx_ = context::Background();
  FakeVexmor fake_{FakeVexmor::Options{"AKIAOWN", "own-secret"}};
  fs::path root_;
  std::shared_ptr<block::local::Adapter> storage_;
  std::string head_;
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<kv::Store> store_ = std::make_shared<kv::mem::Store>();
  // Uses store_ and clock_, so it must stay declared after them: members are initialised in order
  // of declaration.
  std::shared_ptr<db::KVPromotionController> promotions_ = std::make_shared<db::KVPromotionController>(store_, clock_);
  std::shared_ptr<repoman::KVService> registry_ = std::make_shared<repoman::KVService>(store_, "org-test");
  ValidatorParts parts_;
};

TEST_F(ValidatorEndToEndTest, CompleteCommitMovesTheMirrorBranchesAndRemovesTheRequests) {
  StoreCommit("c-complete");
  ASSERT_FALSE(promotions_->StartRequest(ctx_, kRepo, "main", "c-complete"));
  ASSERT_FALSE(promotions_->StartRequest(ctx_, kRepo, "release", "c-complete"));  // not on the server yet

  // Runs a single cycle directly instead of the Run loop, so the results can be checked as soon as
  // it returns.
  parts_.Validator->Cycle(ctx_, logging::FromContext(ctx_));

  EXPECT_EQ(fake_.BranchHead(kRepo, "main"), "c-complete");
  EXPECT_EQ(fake_.BranchHead(kRepo, "release"), "c-complete");
  EXPECT_FALSE(Request("main"));
  EXPECT_FALSE(Request("release"));
  auto changes = BranchChanges();
  // Sorted so that the check does not depend on which branch was handled first. The one POST is
  // for release, which the server did not have; both branches are then reset to the commit.
  std::sort(changes.begin(), changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "POST /api/v1/repositories/mirror-repo/branches",
                         "PUT /api/v1/repositories/mirror-repo/branches/main/hard_reset?force=true&ref=c-complete",
                         "PUT /api/v1/repositories/mirror-repo/branches/release/hard_reset?force=true&ref=c-complete",
                     }));
}

TEST_F(ValidatorEndToEndTest, OneMissingObjectMovesNothingAndCoolsTheRequestDown) {
  auto commit = StoreCommit("c-partial");
  // Deletes a single object from storage while the commit, its metarange and its ranges stay in
  // place, so only the object level can notice the gap.
  fs::remove(root_ / "storage" / "mirror-repo" / commit.objects.back().address);
  ASSERT_FALSE(promotions_->StartRequest(ctx_, kRepo, "main", "c-partial"));

  parts_.Validator->Cycle(ctx_, logging::FromContext(ctx_));

  EXPECT_EQ(fake_.BranchHead(kRepo, "main"), head_);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(BranchChanges().empty()) << BranchChanges().front();
  auto request = Request("main");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->Commit, "c-partial");
  // The YAML sets no cooldown, so the 30 seconds are the default. The clock has not moved since
  // the cycle, which makes an exact comparison possible.
  EXPECT_EQ(request->CooldownSecs, Now() + 30) << "validator.metarange_cooldown_on_missing";

  // Cooling down: the next cycle leaves the request and the branch alone.
  clock_->Advance(10s);
  parts_.Validator->Cycle(ctx_, logging::FromContext(ctx_));
  // If the first cycle ran at T, the deadline is T+30 and this one runs at T+10. Another check of
  // the commit would have moved the deadline to T+40, so an unchanged value shows that the request
  // was skipped.
  EXPECT_EQ(Request("main")->CooldownSecs, request->CooldownSecs);
  EXPECT_EQ(fake_.BranchHead(kRepo, "main"), head_);
}

}  // namespace
}  // namespace vexmor::mirroring::cmd
