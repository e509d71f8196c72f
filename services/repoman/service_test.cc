/*
 * Exercises the registry through its service interface and, where the stored form matters,
 * compares the raw JSON behind it. The RegistryTest cases each start from an empty in-memory store
 * and cover missing records, uniqueness, deletion, paging and refused input. RegistryRace runs two
 * writers against one service on each driver in its list and checks that all their mirrors arrive.
 * Since ids are random, expected values are built from what the calls return.
 */
#include "services/repoman/service.h"

#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "pkg/kv/local/local.h"
#include "pkg/kv/local/test_util.h"
#include "pkg/kv/mem/mem.h"

namespace vexmor::repoman {
namespace {

using model::MirrorCreation;

MirrorCreation Creation(std::string name, std::string dst, std::string src_repo = "src",
                        std::string src_region = "us") {
  // The initialisers run in the order written, so the namespace is built before dst is moved away.
  // The date carries 500 ms, which shows whether a step cuts it to whole seconds.
  return MirrorCreation{
      .Name = std::move(name),
      .StorageNamespace = "s3://bucket/" + dst,
      .DestinationRegion = std::move(dst),
      .SourceRegion = std::move(src_region),
      .SourceRepository = std::move(src_repo),
      .CreationDate = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500))};
}

class RegistryTest : public ::testing::Test {
 protected:
  // Reads past the service to check the exact stored bytes; any failed read gives "<missing>",
  // which no JSON record equals.
  std::string Stored() {
    auto got = store_->Get(ctx_, "org-1", kRegistryKey);
    return got ? got->value : "<missing>";
  }
  std::vector<std::string> Ids(const MirrorsPage& page) {
    std::vector<std::string> ids;
    for (const auto& m : page.Mirrors) ids.push_back(m.ID);
    return ids;
  }

  Context ctx_;
  std::shared_ptr<kv::Store> store_ = std::make_shared<kv::mem::Store>();
  KVService service_{store_, "org-1"};
};

TEST_F(RegistryTest, MissingRecordReadsAsEnabledAndEmpty) {
  EXPECT_EQ(service_.IsMirroringEnabled(ctx_), true);
  auto page = service_.ListRegionMirrors(ctx_, "eu", {});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->Mirrors.empty());
  EXPECT_EQ(page->Paginator.NextPageToken, "");
  auto missing = service_.GetMirror(ctx_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(errors::Is(missing.error(), ErrMirrorNotFound));

  // No CreateDB has run: the first creation writes the record itself, on the condition that the
  // key is still absent.
  auto created = service_.CreateMirror(ctx_, Creation("mir", "eu"));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->ID.size(), 21u);
  EXPECT_EQ(created->Status, "Initial");
  EXPECT_EQ(created->CreationDate, Creation("mir", "eu").CreationDate);  // not rounded
  // The stored date is 1700000000: the 500 ms remain in the returned mirror but not in the record.
  // The comparison fixes field names and their order as well.
  EXPECT_EQ(Stored(),
            R"({"Enabled":true,"Mirrors":[{"ID":")" + created->ID +
                R"(","Status":"Initial","Name":"mir","DestinationRegion":"eu","StorageNamespace":"s3://bucket/eu",)"
                R"("SourceRegion":"us","SourceRepository":"src","CreationDateSecs":1700000000}]})");
}

TEST_F(RegistryTest, CreateDBOnlyOnce) {
  ASSERT_FALSE(service_.CreateDB(ctx_));
  EXPECT_EQ(Stored(), R"({"Enabled":true,"Mirrors":null})");
  Error again = service_.CreateDB(ctx_);
  EXPECT_TRUE(errors::Is(again, kv::ErrPredicateFailed));
  EXPECT_EQ(again.Message().rfind("create mirroring DB: ", 0), 0u) << again.Message();
}

TEST_F(RegistryTest, NameAndRegionAreUniqueEvenWhileDeleted) {
  auto first = service_.CreateMirror(ctx_, Creation("mir", "eu"));
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(service_.DeleteMirror(ctx_, first->ID));
  auto dup = service_.CreateMirror(ctx_, Creation("mir", "eu"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(errors::Is(dup.error(), ErrMirrorAlreadyExists));
  EXPECT_EQ(dup.error().Message(), "mir: mirror already exists in destination region eu");
  // The name is taken per region, so "ap" accepts it while "eu" still refuses.
  EXPECT_TRUE(service_.CreateMirror(ctx_, Creation("mir", "ap")).has_value());

  Error deleted = service_.DeleteMirror(ctx_, first->ID);
  EXPECT_TRUE(errors::Is(deleted, ErrMirrorAlreadyDeleted));
  EXPECT_EQ(deleted.Message(), "mirror already deleted " + first->ID);
  Error unknown = service_.DeleteMirror(ctx_, "xyz");
  EXPECT_EQ(unknown.Message(), "mirror not found xyz");
  EXPECT_EQ(service_.ChangeMirrorStatus(ctx_, "xyz", "Created").Message(), "xyz: mirror not found");
  EXPECT_EQ(service_.DeleteMirrorPermanently(ctx_, "xyz").Message(), "mirror not found id xyz");
}

TEST_F(RegistryTest, StatusChangesAndPermanentDeletionKeepOrder) {
  std::vector<std::string> ids;
  for (const char* name : {"mir-a", "mir-b", "mir-c"})
    ids.push_back(service_.CreateMirror(ctx_, Creation(name, "eu"))->ID);
  ASSERT_FALSE(service_.ChangeMirrorStatus(ctx_, ids[1], "Created"));
  EXPECT_EQ(service_.GetMirror(ctx_, ids[1])->Status, "Created");
  for (const auto& id : ids) ASSERT_FALSE(service_.DeleteMirrorPermanently(ctx_, id));
  // An emptied list stays a list: [] here, where a record that has had no mirrors yet holds null.
  EXPECT_EQ(Stored(), R"({"Enabled":true,"Mirrors":[]})");
  EXPECT_TRUE(service_.ListRegionMirrors(ctx_, "eu", {})->Mirrors.empty());
}

TEST_F(RegistryTest, ListingFiltersAndPages) {
  // Ids are random, so expectations are built from the sorted ids of what was created.
  std::vector<std::string> repo_ids;
  // Three live mirrors of "src" in "us"; the deleted one and the one from another source region
  // that follow must stay out of the repository listing.
  for (const char* name : {"mir-a", "mir-b", "mir-c"})
    repo_ids.push_back(service_.CreateMirror(ctx_, Creation(name, "eu"))->ID);
  auto deleted = service_.CreateMirror(ctx_, Creation("mir-d", "eu"))->ID;
  ASSERT_FALSE(service_.DeleteMirror(ctx_, deleted));
  service_.CreateMirror(ctx_,
                        Creation("mir-e", "ap", "src", "other-region"));  // same repository name, other source region
  std::sort(repo_ids.begin(), repo_ids.end());

  auto all = service_.ListRepositoryMirrors(ctx_, "us", "src", {.Prefix = "", .ContinuationToken = "", .Amount = 3});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(Ids(*all), repo_ids);
  EXPECT_EQ(all->Paginator.NextPageToken, repo_ids[2]);  // a full page carries a token
  auto after =
      service_.ListRepositoryMirrors(ctx_, "us", "src", {.Prefix = "", .ContinuationToken = repo_ids[2], .Amount = 3});
  EXPECT_TRUE(after->Mirrors.empty());
  EXPECT_EQ(after->Paginator.NextPageToken, "");

  auto two = service_.ListRepositoryMirrors(ctx_, "us", "src", {.Prefix = "", .ContinuationToken = "", .Amount = 2});
  EXPECT_EQ(Ids(*two), (std::vector<std::string>{repo_ids[0], repo_ids[1]}));
  auto rest = service_.ListRepositoryMirrors(
      ctx_, "us", "src", {.Prefix = "", .ContinuationToken = two->Paginator.NextPageToken, .Amount = 2});
  EXPECT_EQ(Ids(*rest), (std::vector<std::string>{repo_ids[2]}));
  EXPECT_EQ(rest->Paginator.NextPageToken, "");

  // A token that is no id starts at the first greater id; no limit gives everything and no token.
  auto from = service_.ListRepositoryMirrors(ctx_, "us", "src",
                                             {.Prefix = "", .ContinuationToken = repo_ids[0] + "~", .Amount = 0});
  EXPECT_EQ(from->Mirrors.size(), 2u);
  EXPECT_EQ(from->Paginator.NextPageToken, "");

  // A negative amount is no limit either. The four are the three live mirrors and the deleted one;
  // mir-e goes to "ap".
  auto region = service_.ListRegionMirrors(ctx_, "eu", {.Prefix = "", .ContinuationToken = "", .Amount = -1});
  EXPECT_EQ(region->Mirrors.size(), 4u);  // "Deleted" included
}

TEST_F(RegistryTest, RefusesMirrorsItCouldNotKeepApart) {
  // The store's own check, for every caller; the API's table of cases covers each rule.
  for (auto [name, region, ns] : {std::tuple{"..", "eu", "s3://b"}, std::tuple{"a/b", "eu", "s3://b"},
                                  std::tuple{"mir", "", "s3://b"}, std::tuple{"mir", "eu", ""}}) {
    // ".." is too short and has dots, "a/b" is long enough but has a slash; the last two cases
    // leave the region and the namespace empty.
    MirrorCreation creation = Creation(name, region);
    creation.StorageNamespace = ns;
    auto refused = service_.CreateMirror(ctx_, creation);
    ASSERT_FALSE(refused.has_value()) << name << " " << region << " " << ns;
    EXPECT_TRUE(errors::Is(refused.error(), ErrInvalidMirror));
  }
  // Validation comes before the first store access, so not even an empty record was created.
  EXPECT_EQ(Stored(), "<missing>");
}

// The race rests on the driver's conditional write, so it runs on every driver the registry is
// deployed on.
class RegistryRace : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "local") {
      auto opened = kv::local::Driver().Open(ctx_, kv::local::LocalConfig(dir_.path()));
      ASSERT_TRUE(opened) << opened.error().Message();
      store_ = *opened;
    } else {
      store_ = std::make_shared<kv::mem::Store>();
    }
  }
  void TearDown() override {
    // store_ is still null when SetUp stopped at its assertion, and TearDown runs even then.
    if (store_) store_->Close();
  }

  Context ctx_;
  // Declared before store_, so it outlives this fixture's hold on the store opened in it.
  kv::local::TempDir dir_;
  std::shared_ptr<kv::Store> store_;
};

TEST_P(RegistryRace, ConcurrentWritersNeverLoseAnUpdate) {
  // Both threads share one service; it keeps the record in locals, so they meet in the store's
  // conditional write.
  KVService service(store_, "org-1");
  // Each writer retries on "predicate failed", as the loops do on their next cycle.
  constexpr int kPerThread = 20;
  auto writer = [&](std::string prefix) {
    for (int i = 0; i < kPerThread; ++i) {
      for (;;) {
        // A retry starts over with a fresh read and predicate. A refused write stored nothing, so
        // the name is still free and ErrMirrorAlreadyExists does not come up.
        auto r = service.CreateMirror(ctx_, Creation(prefix + std::to_string(i), "eu"));
        if (r.has_value()) break;
        ASSERT_TRUE(errors::Is(r.error(), kv::ErrPredicateFailed)) << r.error().Message();
      }
    }
  };
  { std::jthread a(writer, "mir-a"), b(writer, "mir-b"); }
  // The threads joined at the end of the block above, so the listing comes after all their writes.
  auto all = service.ListRegionMirrors(ctx_, "eu", {});
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  std::set<std::string> names;
  for (const auto& m : all->Mirrors) names.insert(m.Name);
  // 2 * 20 = 40 distinct names show that none was lost; the count of entries shows that none was
  // stored twice.
  EXPECT_EQ(names.size(), 2u * kPerThread);
  EXPECT_EQ(all->Mirrors.size(), 2u * kPerThread);
}

// The parameter picks the driver in SetUp and doubles as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Drivers, RegistryRace, ::testing::Values("mem", "local"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexmor::repoman
