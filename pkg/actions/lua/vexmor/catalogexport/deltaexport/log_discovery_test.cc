/*
 * Checks how names in a table's "_delta_log" directory are told apart as commits, checksums,
 * compacted logs and checkpoints, and which of them an export keeps. The name parsers are tried on
 * bare strings first. A discovery object is then fed names in a chosen order and finished once, so
 * that sorting and the choice of checkpoint can be seen without any client. The last two tests go
 * through a client, one over a fake repository and one over a handler whose pages never move on.
 */
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_discovery.h"

#include <gtest/gtest.h>

#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/changed_tables.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/errors.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/fake_repo_test_util.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::log_discovery_test {
namespace {

TEST(LogDiscoveryTest, NameRules) {
  struct Case {
    std::string name;
    int64_t version;
    checkpointKind kind;
    bool unsupported;
  };
  // Version and error are separate answers. A numbered checkpoint name of unknown shape, such as
  // "10.checkpoint.crc", gives both version 10 and the error, so the caller can still tell whether
  // it concerns the version it wants. A name that is no numbered checkpoint gives -1 and no error,
  // which lets it be passed over.
  const Case cases[] = {
      {"10.checkpoint.parquet", 10, checkpointKind::Classic, false},
      {"+10.checkpoint.parquet", 10, checkpointKind::Classic, false},
      {"10.checkpoint.80a083e8-7026.parquet", 10, checkpointKind::UUIDParquet, false},
      {"10.checkpoint.80a083e8-7026.json", 10, checkpointKind::UUIDJSON, false},
      {"10.checkpoint.1.3.parquet", 10, checkpointKind::MultiPart, false},
      {"10.checkpoint.a.b.c.parquet", 10, checkpointKind::None, true},
      {"10.checkpoint.crc", 10, checkpointKind::None, true},
      {"x.checkpoint.parquet", -1, checkpointKind::None, false},
      {"10.json", -1, checkpointKind::None, false},
      {"10.checkpoint", -1, checkpointKind::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = classifyCheckpointFile(c.name);
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(static_cast<bool>(got.err), c.unsupported);
    if (c.unsupported) {
      EXPECT_TRUE(errors::Is(got.err, ErrUnsupportedCheckpointFormat));
      // The whole message is compared, because it must name the offending file in quotes.
      EXPECT_EQ(got.err.Message(), "unsupported checkpoint format: checkpoint file \"" + c.name + "\"");
    }
  }
  EXPECT_EQ(compactedLogRange("11.13.compacted.json")->end, 13);
  EXPECT_FALSE(compactedLogRange("11.13.compacted.json.tmp"));
  // Both ends of the range must be numbers; one bad end gives no range at all.
  EXPECT_FALSE(compactedLogRange("11.x.compacted.json"));
  // The sign is read as part of the number, so a negative version comes back as it stands and not
  // as a failed parse.
  EXPECT_EQ(*versionChecksumVersion("-2.crc"), -2);
  EXPECT_FALSE(versionChecksumVersion("2.crc.tmp"));
  EXPECT_EQ(parseVersionFromFileName("00000000000000000012.json"), 12);
  // What stands before the first dot is the version, so a commit name with a unique id in the
  // middle still counts as version 12.
  EXPECT_EQ(parseVersionFromFileName("12.abc.json"), 12);
  EXPECT_EQ(parseVersionFromFileName("abc.json"), -1);
  EXPECT_EQ(parseVersionFromFileName("99999999999999999999.json"), -1);  // beyond int64
  // An empty path gives "." and a closing slash is dropped, so the result is never an empty string
  // in these cases.
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName("t/_delta_log/1.json/"), "1.json");
}

// Files every listed path against V and reports what an export copies.
Result<deltaLogContents> Discover(int64_t v, const std::vector<std::string>& names, std::string v2_path = "") {
  deltaLogDiscovery discovery(v, std::move(v2_path));
  // The order of names matters: it stands for the listing order, which decides between checkpoints
  // of the same version.
  for (const auto& name : names) discovery.classify("tables/t/_delta_log/" + name);
  // The discovery is given up by the move, so finish comes last. Its argument stands for the text
  // of "_last_checkpoint" and comes back unchanged as lastCheckpoint.
  return std::move(discovery).finish("{}");
}

TEST(LogDiscoveryTest, Classify) {
  // Without "_last_checkpoint" nothing is a checkpoint and every numbered commit is kept.
  auto none = Discover(-1, {"00000000000000000001.json", "00000000000000000000.json", "0.checkpoint.parquet",
                            "-1.checkpoint.parquet", "abc.json", "1.crc", "0.1.compacted.json"});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->checkpoint);
  // Versions come out ascending although 1 was filed before 0.
  EXPECT_EQ(none->jsonVersions, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(none->crcFiles, std::vector<std::string>{"1.crc"});
  EXPECT_EQ(none->compactedFiles, std::vector<std::string>{"0.1.compacted.json"});

  auto ten = Discover(10, {"9.json", "10.json", "12.json", "11.json", "9.crc", "10.crc", "10.12.compacted.json",
                           "11.13.compacted.json", "10.checkpoint.parquet", "8.checkpoint.parquet"});
  ASSERT_TRUE(ten) << ten.error().Message();
  // With the checkpoint at 10, commits and checksums from 10 on stay and those at 9 go. A
  // compacted log must start after the checkpoint: 10.12 begins at 10 and is dropped, while 11.13
  // is kept.
  EXPECT_EQ(ten->jsonVersions, (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(ten->crcFiles, std::vector<std::string>{"10.crc"});
  EXPECT_EQ(ten->compactedFiles, std::vector<std::string>{"11.13.compacted.json"});
  ASSERT_TRUE(ten->checkpoint);
  EXPECT_EQ(ten->checkpoint->fileNames, std::vector<std::string>{"10.checkpoint.parquet"});
  EXPECT_EQ(ten->checkpoint->lastCheckpoint, "{}");

  // A version found twice (a unique-id commit name) is kept twice.
  auto twice = Discover(-1, {"3.json", "3.80a0.json"});
  EXPECT_EQ(twice->jsonVersions, (std::vector<int64_t>{3, 3}));
}

TEST(LogDiscoveryTest, CheckpointChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string v2_path;
    checkpointKind kind;
    std::vector<std::string> files;
  };
  // The order of preference at version 5 is the file that v2_path names, then the first single
  // file listed, then the parts. Parts are not checked for completeness: 1 and 2 of 3 are taken
  // without the third, in the order they were listed.
  const Case cases[] = {
      {"first single file wins",
       {"5.checkpoint.parquet", "5.checkpoint.u1.parquet"},
       "",
       checkpointKind::Classic,
       {"5.checkpoint.parquet"}},
      {"v2Checkpoint names the later one",
       {"5.checkpoint.parquet", "5.checkpoint.u1.json"},
       "5.checkpoint.u1.json",
       checkpointKind::UUIDJSON,
       {"5.checkpoint.u1.json"}},
      {"parts in listing order, one missing",
       {"5.checkpoint.2.3.parquet", "5.checkpoint.1.3.parquet"},
       "",
       checkpointKind::MultiPart,
       {"5.checkpoint.2.3.parquet", "5.checkpoint.1.3.parquet"}},
      {"single file beats parts",
       {"5.checkpoint.1.2.parquet", "5.checkpoint.2.2.parquet", "5.checkpoint.u.parquet"},
       "",
       checkpointKind::UUIDParquet,
       {"5.checkpoint.u.parquet"}},
      {"a bad name beside a good one",
       {"5.checkpoint.a.b.c.parquet", "5.checkpoint.parquet"},
       "",
       checkpointKind::Classic,
       {"5.checkpoint.parquet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Discover(5, c.names, c.v2_path);
    ASSERT_TRUE(got) << got.error().Message();
    // A fatal check, since the lines below dereference the checkpoint.
    ASSERT_TRUE(got->checkpoint);
    EXPECT_EQ(got->checkpoint->version, 5);
    EXPECT_EQ(got->checkpoint->kind, c.kind);
    EXPECT_EQ(got->checkpoint->fileNames, c.files);
  }

  // The error names the file at version 10, the one asked for; the equally odd name at version 11
  // plays no part in it.
  auto bad = Discover(10, {"10.checkpoint.a.b.c.parquet", "11.checkpoint.x.y.z.parquet"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported checkpoint format: checkpoint file \"10.checkpoint.a.b.c.parquet\"");
  // A checkpoint at 9 does not stand in for the one at 10, and a commit at 10 does not make up for
  // it either.
  auto missing = Discover(10, {"9.checkpoint.parquet", "10.json"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrUnsupportedCheckpointFormat));
  EXPECT_EQ(missing.error().Message(), "unsupported checkpoint format: no supported checkpoint at version 10");
}

TEST(LogDiscoveryTest, DiscoverThroughTheClient) {
  test_util::FakeRepo repo;
  repo.Put("tables/t/_delta_log/_last_checkpoint", R"({"version":2,"size":3,"parts":null})");
  for (int v = 0; v <= 3; ++v) repo.Put(fmt::format("tables/t/_delta_log/{:020}.json", v), "{}");
  repo.Put("tables/t/_delta_log/00000000000000000002.checkpoint.parquet", "PAR1");
  repo.Put("tables/t/_delta_log/_sidecars/x.parquet", "PAR1");
  repo.Put("tables/t2/_delta_log/00000000000000000009.json", "{}");  // a sibling table, outside the prefix
  // The client is made before the remaining commits are put, yet the count below includes them, so
  // it reads the repository as it is at each call.
  auto client = repo.Client();
  // Pages of 1000: a log longer than a page is listed whole.
  for (int v = 4; v < 1500; ++v) repo.Put(fmt::format("tables/t/_delta_log/{:020}.json", v), "{}");

  // The leading slash is deliberate: the objects are stored under "tables/t" and must still be
  // found.
  auto got = discoverDeltaLog("/tables/t", client, "repo", "c0ffee");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->checkpoint);
  EXPECT_EQ(got->checkpoint->version, 2);
  EXPECT_EQ(got->checkpoint->lastCheckpoint, R"({"version":2,"size":3,"parts":null})");
  // Commits 2 to 1499 remain, which is 1499 - 2 + 1 = 1498; versions 0 and 1 lie before the
  // checkpoint.
  ASSERT_EQ(got->jsonVersions.size(), 1498u);
  EXPECT_EQ(got->jsonVersions.front(), 2);
  EXPECT_EQ(got->jsonVersions.back(), 1499);

  struct Case {
    const char* what;
    std::string last_checkpoint;
    int status;
    std::string error;
  };
  const Case failures[] = {
      {"stat fails", "{}", 500, "unexpected status: get last checkpoint status 500"},
      {"not JSON", "{", 0, "parse error"},
      {"version of another type", R"({"version":"2"})", 0, "checkpointInfo.version"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    repo.Put("tables/t/_delta_log/_last_checkpoint", c.last_checkpoint);
    // A status of 0 means no override, so the stored text itself is what has to fail.
    if (c.status != 0) repo.status_overrides["tables/t/_delta_log/_last_checkpoint"] = c.status;
    auto failed = discoverDeltaLog("tables/t", client, "repo", "c0ffee");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().Message().find(c.error), std::string::npos) << failed.error().Message();
    // Without this the 500 of the first case would also answer the later ones, and their texts
    // would never be parsed.
    repo.status_overrides.clear();
  }
}

// A server whose pages claim more but never move on would keep a listing going for ever.
TEST(LogDiscoveryTest, PagesThatDoNotAdvanceEndTheListing) {
  int requests = 0;
  vexmorClient client(context::Background(), nullptr, [&](httputil::ResponseWriter& w, const httputil::Request& r) {
    ++requests;
    if (r.target.find("_last_checkpoint") != std::string::npos) {
      // A 404 here means the table has no checkpoint, not that discovery failed, so the listing
      // still follows.
      w.WriteHeader(404);
      return;
    }
    (void)w.Write(R"({"results":[{"path":"t/_delta_log/0.json"}],"pagination":{"has_more":true,"next_offset":""}})");
  });
  auto listed = discoverDeltaLog("t", client, "repo", "c1");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "list delta log objects: next_offset \"\" does not advance");
  auto diffed = collectChangedDirs(client, "repo", "a", "b");
  ASSERT_FALSE(diffed);
  EXPECT_EQ(diffed.error().Message(), "diff refs: next_offset \"\" does not advance");
  // One request for "_last_checkpoint", one listing page and one diff page: both loops stop after
  // their first page.
  EXPECT_EQ(requests, 3);
}

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport::log_discovery_test
