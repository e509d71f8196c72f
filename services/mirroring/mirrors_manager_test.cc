/*
 * Runs the mirrors manager one cycle at a time against in-memory repositories, checking what each
 * combination of registry entry and repository leads to. A test registers mirrors through the real
 * registry service, puts repositories straight into the fake for the own region, and calls
 * `ProcessMirrors` on its own thread. It then reads back the registry status, the writes the fake
 * recorded and the pending promotion requests. The registry and the promotion requests share one
 * key-value store, which some tests read or write directly. Only the loop test starts a thread,
 * and it paces that thread with the manual clock.
 */
#include "services/mirroring/mirrors_manager.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/api/helpers/errors.h"
#include "pkg/kv/mem/mem.h"
#include "pkg/logging/capture_test_util.h"

namespace vexmor::mirroring {
namespace {

using namespace std::chrono_literals;
namespace model = repoman::model;

// Carries a 404 status wrapped around `ErrRequestFailed`, unlike the plain errors the fake's
// failure flags give. The difference matters to the manager: a deleted mirror whose repository
// answers 404 loses its entry, while one whose metadata read fails with a plain error keeps it.
Error NotFound() {
  return api::helpers::UserVisibleAPIError{{404, "404 Not Found", "repository not found"},
                                           api::helpers::ErrRequestFailed}
      .AsError();
}

// A vexmor server's repositories, in memory, with failures to order.
class FakeRepositories final : public RepositoriesVexmorClient {
 public:
  // An unset `metadata` means nothing was ever written. Reading through the client turns that into
  // an empty map, so the two cases differ only when a test looks at `repos` directly.
  struct Repo {
    std::string default_branch{"main"};
    std::string storage_namespace{};
    bool bare{false};
    bool read_only{false};
    std::optional<std::map<std::string, std::string>> metadata{};
  };

  // The attempt is recorded before the failure flag is checked, here as in the other two writes,
  // so `calls` also holds refused attempts.
  Error CreateRepository(const Context&, const RepositorySettings& r) override {
    calls.push_back("create " + std::string(r.name));
    if (fail_create) return errors::New("create refused");
    // The new repository starts without metadata, so marking it takes a second call that can fail
    // by itself. An existing repository of the same name is replaced without an error.
    repos[std::string(r.name)] =
        Repo{std::string(r.default_branch), std::string(r.storage_namespace), r.bare, r.read_only, std::nullopt};
    return {};
  }
  // Deleting a name that is absent succeeds, since erasing a missing key does nothing. The force
  // argument is ignored.
  Error DeleteRepository(const Context&, std::string_view name, bool) override {
    calls.push_back("delete " + std::string(name));
    if (fail_delete) return errors::New("delete refused");
    repos.erase(std::string(name));
    return {};
  }
  // Reads are not added to `calls`, so an empty list means that no write was attempted, not that
  // the fake was left unasked.
  Result<apigen::Repository> GetRepository(const Context&, std::string_view name) override {
    auto it = repos.find(std::string(name));
    if (it == repos.end()) return Fail(NotFound());
    apigen::Repository r;
    r.Id = std::string(name);
    r.DefaultBranch = it->second.default_branch;
    r.StorageNamespace = it->second.storage_namespace;
    return r;
  }
  // Both flags are checked before the lookup, so they apply to every name, including names that
  // have no repository and would otherwise answer 404.
  Result<std::optional<apigen::RepositoryMetadata>> GetRepositoryMetadata(const Context&,
                                                                          std::string_view name) override {
    if (fail_metadata_read) return Fail(errors::New("server unavailable"));
    if (metadata_without_record) return std::optional<apigen::RepositoryMetadata>();
    auto it = repos.find(std::string(name));
    if (it == repos.end()) return Fail(NotFound());
    apigen::RepositoryMetadata md;
    // A repository without metadata answers with an empty map inside a filled optional. The empty
    // optional is kept for `metadata_without_record`, which the manager must not confuse with an
    // unmarked repository.
    md.AdditionalProperties = it->second.metadata.value_or(std::map<std::string, std::string>{});
    return std::optional<apigen::RepositoryMetadata>(md);
  }
  Error SetRepositoryMetadata(const Context&, std::string_view name, const apigen::RepositoryMetadata& md) override {
    calls.push_back("set-metadata " + std::string(name));
    if (fail_set_metadata) return errors::New("metadata refused");
    // The whole map is replaced, not merged with what was there.
    repos[std::string(name)].metadata = md.AdditionalProperties.value_or(std::map<std::string, std::string>{});
    return {};
  }

  std::map<std::string, Repo> repos;
  std::vector<std::string> calls;
  // A flag stays in force for every repository until the test clears it.
  bool fail_create = false, fail_delete = false, fail_metadata_read = false, fail_set_metadata = false;
  bool metadata_without_record = false;  // a success answer that carried no metadata
};

class MirrorsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Region = "eu";
    cfg_.ListMirrorsPageSize = 2;  // several pages with a handful of mirrors
    cfg_.MirrorsManager.ProcessMirrorsIntervalDuration = "20s";
    // "trunk" differs from the default "main" of `Repo`, so a mirror created with "trunk" must
    // have taken the branch from its source.
    source_->repos["src"] = FakeRepositories::Repo{.default_branch = "trunk"};
  }

  // Builds a new manager on each call, so whatever carries over between two cycles of a test lives
  // in the registry, the store or the fakes. Only "us" has a client, which makes any other source
  // region fail. `ctx_` is read at the time of the call.
  std::unique_ptr<MirrorsManager> Manager() {
    return NewMirrorsManager(ctx_, logging::DummyLogger(), promotions_, registry_, {{"us", source_}}, cfg_, own_,
                             clock_);
  }

  // Mirrors are created as "Initial" and then moved to the wanted status. The returned copy
  // predates that move, so its own `Status` is stale; ask `Status(id)` instead.
  model::Mirror Add(std::string name, std::string status = model::MirrorStatusInitial, std::string src_region = "us") {
    auto m = registry_->CreateMirror(ctx_, {.Name = std::move(name),
                                            .StorageNamespace = "s3://b/x",
                                            .DestinationRegion = "eu",
                                            .SourceRegion = std::move(src_region),
                                            .SourceRepository = "src",
                                            .CreationDate = {}});
    EXPECT_TRUE(m.has_value());
    if (status != model::MirrorStatusInitial) {
      EXPECT_FALSE(registry_->ChangeMirrorStatus(ctx_, m->ID, status));
    }
    return *m;
  }
  // Any failed read gives "<gone>", not only a missing entry.
  std::string Status(const std::string& id) {
    auto m = registry_->GetMirror(ctx_, id);
    return m ? m->Status : "<gone>";
  }
  std::map<std::string, std::string> Markers(const model::Mirror& m) { return m.GetMetadata(); }

  Context ctx_;
  Configuration cfg_;
  // Shared by the registry and the promotion requests, which lets a test plant or inspect raw
  // records of both.
  std::shared_ptr<kv::Store> store_ = std::make_shared<kv::mem::Store>();
  std::shared_ptr<repoman::KVService> registry_ = std::make_shared<repoman::KVService>(store_, "org-1");
  std::shared_ptr<db::KVPromotionController> promotions_ = std::make_shared<db::KVPromotionController>(store_);
  std::shared_ptr<FakeRepositories> own_ = std::make_shared<FakeRepositories>();
  std::shared_ptr<FakeRepositories> source_ = std::make_shared<FakeRepositories>();
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

// Five mirrors do not fit in one page of two, so the cycle has to go past the first page to reach
// them all. The starting statuses differ from the expected ones, so each row shows a transition,
// except that the result depends on the repository found rather than on the old status: "mine"
// goes from "Failed" to "Created", "other" from "Created" to "Initial".
TEST_F(MirrorsManagerTest, StatusTable) {
  auto fresh = Add("fresh");                                        // absent: created now
  auto failing = Add("failing", model::MirrorStatusCreated, "ap");  // no client for its source region
  auto foreign = Add("foreign");                                    // present without markers
  auto mine = Add("mine", model::MirrorStatusFailed);               // present with this mirror's id
  auto other = Add("other", model::MirrorStatusCreated);            // present with another mirror's id
  own_->repos["foreign"] = {.metadata = std::map<std::string, std::string>{{"owner", "someone"}}};
  own_->repos["mine"] = {.metadata = Markers(mine)};
  own_->repos["other"] = {.metadata = std::map<std::string, std::string>{{"::vexmor::mirror::id", "elsewhere"}}};
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "fresh", "main", "stale"));

  Manager()->ProcessMirrors();

  EXPECT_EQ(Status(fresh.ID), "Created");
  EXPECT_EQ(Status(failing.ID), "Failed");
  EXPECT_EQ(Status(foreign.ID), "Failed");
  EXPECT_EQ(Status(mine.ID), "Created");
  EXPECT_EQ(Status(other.ID), "Initial");

  const auto& repo = own_->repos.at("fresh");
  EXPECT_EQ(repo.default_branch, "trunk");  // the source repository's
  EXPECT_EQ(repo.storage_namespace, "s3://b/x");
  EXPECT_TRUE(repo.bare);
  EXPECT_TRUE(repo.read_only);
  EXPECT_EQ(repo.metadata, Markers(registry_->GetMirror(ctx_, fresh.ID).value()));
  EXPECT_EQ(promotions_->InProgress(ctx_, "fresh", "main"), false);  // stale requests removed first
  // Repositories without this mirror's markers are never changed.
  EXPECT_EQ(own_->repos.at("foreign").metadata->size(), 1u);
  // The search is by substring, which works because none of the other mirror names here contains
  // "foreign" or "other".
  for (const auto& call : own_->calls) {
    EXPECT_EQ(call.find("foreign"), std::string::npos) << call;
    EXPECT_EQ(call.find("other"), std::string::npos) << call;
  }
}

TEST_F(MirrorsManagerTest, SteadyStateWritesNothing) {
  auto m = Add("mir");
  Manager()->ProcessMirrors();
  ASSERT_EQ(Status(m.ID), "Created");
  // Comparing the stored text shows a change to any field of the record, not just to the status.
  auto before = store_->Get(ctx_, "org-1", repoman::kRegistryKey)->value;
  own_->calls.clear();
  Manager()->ProcessMirrors();
  EXPECT_TRUE(own_->calls.empty());
  EXPECT_EQ(store_->Get(ctx_, "org-1", repoman::kRegistryKey)->value, before);

  // Removed behind the service's back: made again, still "Created".
  own_->repos.erase("mir");
  Manager()->ProcessMirrors();
  EXPECT_TRUE(own_->repos.contains("mir"));
  EXPECT_EQ(Status(m.ID), "Created");
}

// Creation succeeds, marking is refused and the removal that follows goes through, because
// `fail_delete` stays off. The second cycle shows that "Failed" does not stop a new attempt.
TEST_F(MirrorsManagerTest, MarkerFailureRemovesTheFreshRepository) {
  auto m = Add("mir");
  own_->fail_set_metadata = true;
  Manager()->ProcessMirrors();
  EXPECT_EQ(Status(m.ID), "Failed");
  EXPECT_FALSE(own_->repos.contains("mir"));  // not left behind unmarked

  own_->fail_set_metadata = false;
  Manager()->ProcessMirrors();
  EXPECT_EQ(Status(m.ID), "Created");
}

// The entry goes in all four cases; what differs is the fate of the repository and of its
// requests. Requests under "other" belong to the mirror that owns the name, so they must survive.
TEST_F(MirrorsManagerTest, DeletedMirrors) {
  auto gone = Add("gone", model::MirrorStatusDeleted);    // repository already absent
  auto mine = Add("mine", model::MirrorStatusDeleted);    // carries its id: deleted
  auto other = Add("other", model::MirrorStatusDeleted);  // another mirror's: kept with its requests
  auto plain = Add("plain", model::MirrorStatusDeleted);  // no markers: kept, requests removed
  own_->repos["mine"] = {.metadata = Markers(mine)};
  own_->repos["other"] = {.metadata = std::map<std::string, std::string>{{"::vexmor::mirror::id", "elsewhere"}}};
  own_->repos["plain"] = {.metadata = std::map<std::string, std::string>{}};
  for (const char* repo : {"gone", "mine", "other", "plain"})
    ASSERT_FALSE(promotions_->StartRequest(ctx_, repo, "main", "c"));

  Manager()->ProcessMirrors();

  for (const auto& m : {gone, mine, other, plain}) EXPECT_EQ(Status(m.ID), "<gone>") << m.Name;
  EXPECT_FALSE(own_->repos.contains("mine"));
  EXPECT_TRUE(own_->repos.contains("other"));
  EXPECT_TRUE(own_->repos.contains("plain"));
  EXPECT_EQ(promotions_->InProgress(ctx_, "gone", "main"), false);
  EXPECT_EQ(promotions_->InProgress(ctx_, "mine", "main"), false);
  EXPECT_EQ(promotions_->InProgress(ctx_, "other", "main"), true);
  EXPECT_EQ(promotions_->InProgress(ctx_, "plain", "main"), false);
}

TEST_F(MirrorsManagerTest, NamesStoredByOlderVersionsAreLeftAlone) {
  // Today's rules refuse these names; older versions stored them. Acted on, the deleted ".." would
  // remove the promotion requests of "../../etc" (its "promote/../" prefix holds them) and the live
  // one would create a repository of that name.
  auto dots = Add("dots", model::MirrorStatusDeleted);
  auto etc = Add("etc-mirror", model::MirrorStatusInitial);
  auto raw = store_->Get(ctx_, registry_->PartitionKey, repoman::kRegistryKey);
  ASSERT_TRUE(raw);
  std::string record = raw->value;
  // The mirrors are registered under acceptable names, which are then swapped in the stored text.
  // The quotes are part of the search, so only a complete JSON string matches: `"dots"` becomes
  // `".."`.
  for (auto [from, to] : {std::pair{R"("dots")", R"("..")"}, std::pair{R"("etc-mirror")", R"("../../etc")"}}) {
    ASSERT_NE(record.find(from), std::string::npos) << record;
    record.replace(record.find(from), std::string_view(from).size(), to);
  }
  ASSERT_FALSE(store_->Set(ctx_, registry_->PartitionKey, repoman::kRegistryKey, record));
  ASSERT_FALSE(store_->Set(ctx_, db::kPromotionsPartition, db::PromotionKey("../../etc", "main"), "{}"));

  logging::testutil::CapturedLines captured("info", "json");
  // Built by hand because `Manager()` passes a dummy logger, and this test needs the manager's log
  // lines to reach the capture.
  NewMirrorsManager(ctx_, logging::ContextUnavailable(), promotions_, registry_, {{"us", source_}}, cfg_, own_, clock_)
      ->ProcessMirrors();

  EXPECT_TRUE(own_->calls.empty()) << ::testing::PrintToString(own_->calls);
  EXPECT_EQ(Status(dots.ID), "Deleted");
  EXPECT_EQ(Status(etc.ID), "Initial");
  EXPECT_TRUE(store_->Get(ctx_, db::kPromotionsPartition, db::PromotionKey("../../etc", "main")).has_value());
  // A set, so the check is about which names were refused and not how often each was logged.
  std::set<std::string> refused;
  for (const auto& line : captured.Capture().Lines()) {
    auto doc = nlohmann::json::parse(line);
    if (doc.value("msg", "") != "Mirror name is not a valid repository name, leaving the mirror alone") continue;
    EXPECT_EQ(doc.value("level", ""), "error");
    refused.insert(doc.value("repository", ""));
  }
  EXPECT_EQ(refused, (std::set<std::string>{"..", "../../etc"}));
}

// The entry is what makes the next cycle try again, so it must outlive both a refused deletion and
// a metadata read that fails without saying the repository is missing.
TEST_F(MirrorsManagerTest, FailedDeletionKeepsTheEntryForTheNextCycle) {
  auto mine = Add("mine", model::MirrorStatusDeleted);
  own_->repos["mine"] = {.metadata = Markers(mine)};
  own_->fail_delete = true;
  Manager()->ProcessMirrors();
  EXPECT_EQ(Status(mine.ID), "Deleted");
  own_->fail_delete = false;
  Manager()->ProcessMirrors();
  EXPECT_EQ(Status(mine.ID), "<gone>");

  auto later = Add("later", model::MirrorStatusDeleted);
  own_->repos["later"] = {.metadata = Markers(later)};
  own_->fail_metadata_read = true;
  Manager()->ProcessMirrors();
  EXPECT_EQ(Status(later.ID), "Deleted");
}

TEST_F(MirrorsManagerTest, AnswerWithoutMetadataDecidesNothing) {
  // Were it taken for a missing repository, the live mirror would drop the requests of the mirror
  // that owns the name and fail to create it, and the deleted one would lose its entry while its
  // repository stays behind.
  auto live = Add("taken", model::MirrorStatusCreated);
  auto deleted = Add("mine", model::MirrorStatusDeleted);
  own_->repos["taken"] = {.metadata = std::map<std::string, std::string>{{"::vexmor::mirror::id", "elsewhere"}}};
  own_->repos["mine"] = {.metadata = Markers(deleted)};
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "taken", "main", "c"));
  ASSERT_FALSE(promotions_->StartRequest(ctx_, "mine", "main", "c"));
  own_->metadata_without_record = true;
  Manager()->ProcessMirrors();
  EXPECT_TRUE(own_->calls.empty());
  EXPECT_EQ(Status(live.ID), "Created");
  EXPECT_EQ(Status(deleted.ID), "Deleted");
  EXPECT_EQ(promotions_->InProgress(ctx_, "taken", "main"), true);
  EXPECT_EQ(promotions_->InProgress(ctx_, "mine", "main"), true);

  // With the same data and a proper answer, the cycle now decides: "taken" carries another
  // mirror's id and falls back to "Initial", while "mine" is removed along with its entry.
  own_->metadata_without_record = false;
  Manager()->ProcessMirrors();
  EXPECT_EQ(Status(live.ID), "Initial");
  EXPECT_EQ(Status(deleted.ID), "<gone>");
  EXPECT_FALSE(own_->repos.contains("mine"));
}

// An enabled registry would have this cycle create and mark "mir", so the empty call list shows
// that the cycle was skipped.
TEST_F(MirrorsManagerTest, DisabledRegistrySkipsTheCycle) {
  auto m = Add("mir");
  ASSERT_FALSE(registry_->SetMirroringEnabled(ctx_, false));
  Manager()->ProcessMirrors();
  EXPECT_TRUE(own_->calls.empty());
  EXPECT_EQ(Status(m.ID), "Initial");
}

TEST_F(MirrorsManagerTest, LoopTicksOnTheClockAndEndsWithTheContext) {
  auto m = Add("mir");
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Must come before `Manager()`, which hands `ctx_` to the manager; otherwise `cancel` would not
  // reach the loop.
  ctx_ = ctx;
  auto manager = Manager();
  std::jthread loop([&] { manager->StartSyncChanges(); });
  // Waits until the loop is asleep. Advancing the clock earlier could let the sleep begin after
  // the move, and the cycle would then never be released.
  ASSERT_TRUE(clock_->AwaitSleepers(1));
  EXPECT_EQ(Status(m.ID), "Initial");  // nothing before the first interval
  // Read before the clock moves. The loop sleeps again only after finishing its cycle, so one
  // sleep more than this count means the cycle is over and the status can be read.
  int64_t sleeps = clock_->Sleeps();
  clock_->Advance(20s);
  ASSERT_TRUE(clock_->AwaitSleeps(sleeps + 1));
  EXPECT_EQ(Status(m.ID), "Created");
  cancel();
  // Returns only if the loop ends on cancellation, with no further advance of the clock.
  loop.join();
}

// Text that does not parse, empty text, zero and negative durations all give the fallback of 20s.
// The valid "1m30s" gives 60 + 30 = 90s, which differs from the fallback and so shows that the
// text was used.
TEST(ParseInterval, FallsBackOnBadText) {
  for (const char* text : {"soon", "", "0s", "-5s"}) {
    EXPECT_EQ(ParseInterval(logging::DummyLogger(), text, 20s, "Invalid process mirrors duration"), 20s) << text;
  }
  EXPECT_EQ(ParseInterval(logging::DummyLogger(), "1m30s", 20s, "x"), 90s);
}

}  // namespace
}  // namespace vexmor::mirroring
