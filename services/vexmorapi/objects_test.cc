// The client's object, metadata-object, diff, commit, merge, configuration and garbage-collection
// operations against the fake vexmor server, and their record checks against canned answers.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/api/helpers/errors.h"
#include "services/vexmorapi/vexmorapi.h"
#include "test/fakevexmor/fake_vexmor.h"
#include "test/httptest/recording_server.h"
#include "test/httptest/scripted_server.h"

namespace vexmor::vexmorapi {
namespace {

namespace fs = std::filesystem;
using api::helpers::ErrNotFound;
using api::helpers::ErrRequestFailed;
using api::helpers::ErrUnsupportedProtocol;
using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;
using test::fakevexmor::ObjectData;

// Goes through the same steps as a real caller (parse the URL, build the generated client, wrap
// it), so a test sees both the requests sent and the wrapper's record checks.
std::shared_ptr<APIVexmorClient> ClientOf(const std::string& url) {
  auto endpoint = api::apiruntime::ParseURL(url);
  EXPECT_TRUE(endpoint);
  // No retries: a canned failure is the answer, at once.
  auto generated = GetClient("k", "s", ClientParams{.RetryMax = 0}, *endpoint);
  EXPECT_TRUE(generated) << generated.error().Message();
  return NewAPIVexmorClient(*generated, {});
}

// An error of the call itself passes through unchanged, so a caller can treat a failed request and
// a failed read alike. GetObject's body arrives unread, hence the read and close here.
Result<std::string> ReadAll(Result<std::shared_ptr<httpclient::BodyReader>> body) {
  if (!body) return Fail(body.error());
  return httpclient::ReadAllAndClose(body->get());
}

// Gives each test a fresh fake server with one repository, "repo", whose branch "main" the tests
// use without creating it. The server is declared before the client, so it is destroyed after it.
class ObjectOperationsTest : public ::testing::Test {
 protected:
  ObjectOperationsTest() {
    fake_.AddRepository("repo", "mem://repo");
    client_ = ClientOf(fake_.URL());
  }

  // Path and query of the newest request, still percent-encoded. It needs at least one recorded
  // request and must be read before another operation sends its own.
  std::string LastTarget() const { return fake_.Requests().back().target; }

  FakeVexmor fake_;
  std::shared_ptr<APIVexmorClient> client_;
  Context ctx_;
};

TEST_F(ObjectOperationsTest, ReadsListsStatsAndDeletesObjects) {
  fake_.PutObject("repo", "main", "a/x.csv",
                  ObjectData{.physical_address = "mem://repo/1",
                             .checksum = "c1",
                             .size = 3,
                             .content_type = "text/csv",
                             .content = "x,y"});
  fake_.PutObject("repo", "main", "b", ObjectData{.physical_address = "mem://repo/2", .checksum = "c2", .content = ""});

  // The arguments after the ref are prefix, after, amount and delimiter. An absent prefix is left
  // out of the query, while an empty after or delimiter is still sent.
  auto page = client_->ListObjects(ctx_, "repo", "main", std::nullopt, "", 100, "");
  // Two levels to check: the outer result says whether the call worked, the inner optional whether
  // the answer carried a record.
  ASSERT_TRUE(page && *page) << (page ? "" : page.error().Message());
  EXPECT_EQ(LastTarget(), "/api/v1/repositories/repo/refs/main/objects/ls?after=&amount=100&delimiter=")
      << "after, amount and delimiter always sent, no prefix";
  ASSERT_EQ((*page)->Results->size(), 2u);
  EXPECT_EQ((*page)->Results->front().Path, "a/x.csv");
  // With all four values given, the query lists them in alphabetical order and escapes each slash
  // as %2F.
  page = client_->ListObjects(ctx_, "repo", "main", std::string("a/"), "", 1, "/");
  ASSERT_TRUE(page && *page);
  EXPECT_EQ(LastTarget(), "/api/v1/repositories/repo/refs/main/objects/ls?after=&amount=1&delimiter=%2F&prefix=a%2F");

  EXPECT_EQ(ReadAll(client_->GetObject(ctx_, "repo", "main", {.Path = "a/x.csv"})).value_or("?"), "x,y");
  auto missing = client_->GetObject(ctx_, "repo", "main", {.Path = "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotFound)) << "the raw path tells a 404 by its value";
  EXPECT_TRUE(missing.error().Message().ends_with("not found")) << missing.error().Message();

  auto stats = client_->StatObject(ctx_, "repo", "main", "a/x.csv");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Checksum, "c1");
  EXPECT_EQ(stats->ContentType, "text/csv");
  // Sent as a stat request with presign=true. The fake hands back the stored physical address,
  // which becomes the URL.
  auto url = client_->GetPresignedURL(ctx_, "repo", "main", "a/x.csv");
  ASSERT_TRUE(url);
  EXPECT_EQ(LastTarget(), "/api/v1/repositories/repo/refs/main/objects/stat?path=a%2Fx.csv&presign=true");
  EXPECT_EQ(url->URL, "mem://repo/1");
  EXPECT_EQ(url->Expiry, std::chrono::system_clock::time_point{}) << "no expiry given: the zero time";

  // An Error converts to true when it holds a failure, so ASSERT_FALSE on one means that the
  // operation succeeded.
  ASSERT_FALSE(client_->DeleteObject(ctx_, "repo", "main", "a/x.csv"));
  EXPECT_EQ(fake_.Requests().back().method + " " + LastTarget(),
            "DELETE /api/v1/repositories/repo/branches/main/objects?path=a%2Fx.csv");
  // The path was deleted just above, so a second delete fails. Unlike GetObject, this error can't
  // be told from other failures by matching ErrNotFound.
  const Error gone = client_->DeleteObject(ctx_, "repo", "main", "a/x.csv");
  EXPECT_TRUE(errors::Is(gone, ErrRequestFailed) && !errors::Is(gone, ErrNotFound)) << "the typed path: request failed";
}

TEST_F(ObjectOperationsTest, DownloadsAMetadataObjectIntoPlaceOrLeavesNothing) {
  fake_.PutMetadataObject("repo", "range", "r1", std::string(300000, 'x'));
  const fs::path dir = fs::path(::testing::TempDir()) / "metadata-download";
  // Leftovers of an interrupted run would upset the entry counts below, so the directory starts
  // empty.
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_FALSE(client_->DownloadMetadataObject(ctx_, "repo", "r1", "range", false, dir.string()));
  EXPECT_EQ(LastTarget(), "/api/v1/repositories/repo/metadata/object/range/r1?presign=false");
  EXPECT_EQ(fs::file_size(dir / "r1"), 300000u);
  // The file takes the object's id as its name, and one entry in the directory means that the
  // working file is gone too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";

  const Error missing = client_->DownloadMetadataObject(ctx_, "repo", "r2", "range", false, dir.string());
  EXPECT_TRUE(errors::Is(missing, ErrNotFound));
  // The download doesn't create its target directory; a missing one fails at the temporary file,
  // and the message names that step.
  const Error no_dir = client_->DownloadMetadataObject(ctx_, "repo", "r1", "range", false, (dir / "absent").string());
  EXPECT_TRUE(no_dir.Message().starts_with("create temporary file: ")) << no_dir.Message();
  // The id becomes a file name, so ids that are empty, name a directory or contain a separator
  // must be refused: "../r1" would land outside the target directory.
  for (const char* id : {"../r1", ".", "..", "a/b", ""}) {
    EXPECT_TRUE(client_->DownloadMetadataObject(ctx_, "repo", id, "range", false, dir.string())) << id;
  }
  // Still one entry, r1 from the first download, after all the failed ones.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(DownloadMetadataObject, ABodyCutShortLeavesNeitherFile) {
  // The head promises 1000 bytes but only 9 follow, so the client sees a good status and then
  // loses the connection 991 bytes short.
  test::httptest::ScriptedServer server([](int fd) {
    test::httptest::ScriptedServer::ReadHead(fd);
    test::httptest::ScriptedServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly part");
    // The break comes while the client copies the body, not with the answer's head.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  const fs::path dir = fs::path(::testing::TempDir()) / "metadata-cut";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto client = ClientOf(server.URL());
  const Error err = client->DownloadMetadataObject(Context(), "repo", "r1", "range", true, dir.string());
  // The message names the file being written: the final path plus a dot and a suffix. The working
  // file therefore sits beside its destination, and the check for an empty directory covers both.
  EXPECT_TRUE(err.Message().starts_with("write to '" + (dir / "r1").string() + ".")) << err.Message();
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST_F(ObjectOperationsTest, DiffWalksPageByPage) {
  // Zero-padded names make text order equal number order, so the page boundaries fall on known
  // paths: p/0999 and p/1999.
  for (int i = 0; i < 2500; ++i) {
    fake_.PutObject("repo", "main", fmt::format("p/{:04}", i), ObjectData{.checksum = "c", .content = ""});
  }
  // Objects written through PutObject are not staged; write them as a diff of two branches instead.
  fake_.SetBranch("repo", "empty", *fake_.BranchHead("repo", "main"));
  // Drops the requests made so far, so the indexes below count from the first diff request.
  fake_.ClearRequests();
  std::vector<size_t> pages;
  // The callback runs once for each page, and an empty Error asks for the next one. A page without
  // a result list would be recorded as 0.
  ASSERT_FALSE(client_->DiffRefsWithCallback(ctx_, "repo", "empty", "main", std::nullopt,
                                             [&](const std::optional<std::vector<apigen::Diff>>& results) {
                                               pages.push_back(results ? results->size() : 0);
                                               return Error();
                                             }));
  EXPECT_EQ(pages, (std::vector<size_t>{1000, 1000, 500}));
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string base = "/api/v1/repositories/repo/refs/empty/diff/main?";
  // Each cursor is the last path of the page before it, and the first is empty. The page of 500
  // ends the walk without a fourth request.
  EXPECT_EQ(reqs[0].target, base + "after=&amount=1000");
  EXPECT_EQ(reqs[1].target, base + "after=p%2F0999&amount=1000");
  EXPECT_EQ(reqs[2].target, base + "after=p%2F1999&amount=1000");

  fake_.ClearRequests();
  const Error stop = errors::New("stop");
  // The callback's error comes back as the very same error, not wrapped, so a caller can recognise
  // its own signal to stop.
  EXPECT_TRUE(
      client_->DiffRefsWithCallback(ctx_, "repo", "empty", "main", std::string("p/"), [&](const auto&) { return stop; })
          .SameAs(stop));
  ASSERT_EQ(fake_.Requests().size(), 1u) << "a callback error ends the walk";
  EXPECT_EQ(fake_.Requests()[0].target, base + "after=&amount=1000&prefix=p%2F");
}

TEST_F(ObjectOperationsTest, UploadCommitMergeAndDiffABranch) {
  // Starting dev at main's head leaves the upload as the one difference that the branch diff can
  // show.
  fake_.SetBranch("repo", "dev", *fake_.BranchHead("repo", "main"));
  StringSource data("hello");
  auto stats = client_->Upload(ctx_, "repo", "dev", "d/hello.txt", std::nullopt, "text/plain", data, false);
  ASSERT_TRUE(stats) << stats.error().Message();
  int pages = 0;
  // Runs before the commit because a branch diff shows uncommitted changes; afterwards there would
  // be nothing to list.
  ASSERT_FALSE(client_->DiffBranchWithCallback(ctx_, "repo", "dev", std::nullopt, [&](const auto& results) {
    ++pages;
    EXPECT_EQ(results->size(), 1u);
    EXPECT_EQ(results->front().Type, "added");
    return Error();
  }));
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(LastTarget(), "/api/v1/repositories/repo/branches/dev/diff?after=&amount=1000");

  apigen::CommitCreation creation{.Message = "add hello"};
  creation.Metadata.emplace().Set("k", "v");
  auto commit = client_->Commit(ctx_, "repo", "dev", creation);
  ASSERT_TRUE(commit) << commit.error().Message();
  EXPECT_EQ(commit->Message, "add hello");
  EXPECT_EQ(fake_.Requests().back().Query(), "") << "no source_metarange";
  // The first commit took up the single staged change, so this one has nothing to commit and the
  // server refuses it.
  auto empty = client_->Commit(ctx_, "repo", "dev", {.Message = "nothing"});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), ErrRequestFailed));

  auto merged = client_->Merge(ctx_, "repo", "dev", "main", {.Message = "m"});
  ASSERT_TRUE(merged) << merged.error().Message();
  // The merge moves main to the commit it reports, and the object uploaded to dev can then be read
  // from main.
  EXPECT_EQ(*fake_.BranchHead("repo", "main"), merged->Reference);
  EXPECT_TRUE(fake_.GetObject("repo", "main", "d/hello.txt"));
}

TEST_F(ObjectOperationsTest, ConfigurationAndGarbageCollectionPreparation) {
  auto config = client_->GetConfig(ctx_);
  ASSERT_TRUE(config && *config);
  EXPECT_TRUE((*config)->StorageConfig->PreSignSupport);
  auto commits = client_->PrepareGarbageCollectionCommits(ctx_, "repo");
  ASSERT_TRUE(commits && *commits);
  EXPECT_FALSE((*commits)->RunId.empty());
  // Without a token the body is an empty JSON object. The token from this answer goes into the
  // next call, and an answer without one ends the sequence.
  auto first = client_->PrepareGarbageCollectionUncommitted(ctx_, "repo", std::nullopt);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(fake_.Requests().back().body, "{}");
  auto second = client_->PrepareGarbageCollectionUncommitted(ctx_, "repo", (*first)->ContinuationToken);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(fake_.Requests().back().body, R"({"continuation_token":"page-2"})");
  EXPECT_FALSE((*second)->ContinuationToken);
  auto missing = client_->PrepareGarbageCollectionCommits(ctx_, "nope");
  EXPECT_FALSE(missing);
}

// A success that lacks the promised record: some operations call it a protocol failure, others
// answer no record.
TEST(RecordChecks, ASuccessWithoutItsRecord) {
  // This one answer serves the calls that follow until Respond replaces it.
  test::httptest::RecordingServer server;
  // A 200 whose content type isn't JSON: the status is a success, yet no record is decoded from
  // the body.
  server.Respond({200, "OK", {{"Content-Type", "text/plain"}}, "nothing"});
  auto client = ClientOf(server.URL());
  const Context ctx;
  EXPECT_TRUE(errors::Is(client->StatObject(ctx, "r", "m", "p").error(), ErrUnsupportedProtocol));
  EXPECT_TRUE(errors::Is(client->DiffBranch(ctx, "r", "b", {}).error(), ErrUnsupportedProtocol));
  EXPECT_TRUE(errors::Is(client->DiffRefs(ctx, "r", "a", "b", {}).error(), ErrUnsupportedProtocol));
  EXPECT_TRUE(errors::Is(client->Merge(ctx, "r", "a", "b", {}).error(), ErrUnsupportedProtocol));
  EXPECT_TRUE(errors::Is(client->GetPresignedURL(ctx, "r", "m", "p").error(), ErrUnsupportedProtocol));
  const Error login = client->ExternalPrincipalLogin(ctx, {}).error();
  EXPECT_EQ(login.Message(), "login from vexmor api got empty body: unsupported protocol");
  EXPECT_TRUE(errors::Is(login, ErrUnsupportedProtocol));
  // These four treat the missing record as a success, so value() must hold a result, and that
  // result is an empty optional.
  EXPECT_EQ(client->ListObjects(ctx, "r", "m", std::nullopt, "", 1, "").value(), std::nullopt);
  EXPECT_EQ(client->GetConfig(ctx).value(), std::nullopt);
  EXPECT_EQ(client->PrepareGarbageCollectionCommits(ctx, "r").value(), std::nullopt);
  EXPECT_EQ(client->PrepareGarbageCollectionUncommitted(ctx, "r", std::nullopt).value(), std::nullopt);
  // Commit is checked with a 201, the answer for something created, again with no JSON record.
  server.Respond({201, "Created", {{"Content-Type", "text/plain"}}, ""});
  EXPECT_TRUE(errors::Is(client->Commit(ctx, "r", "b", {}).error(), ErrUnsupportedProtocol));

  // The counterpart with a full record: the expiry arrives as Unix seconds and must come out as
  // the same instant on the system clock.
  server.Respond({200,
                  "OK",
                  {{"Content-Type", "application/json"}},
                  R"({"checksum":"c","mtime":1,"path":"p","path_type":"object","physical_address":"https://h/k?sig=1",)"
                  R"("physical_address_expiry":1700000000})"});
  auto url = client->GetPresignedURL(ctx, "r", "m", "p");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->Expiry, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
}

TEST(RecordChecks, AFailureBeforeAnAnswerNamesTheStep) {
  // Nothing is expected to listen on port 1, so the connection fails before there is any status to
  // judge. The message then has to say which step was under way.
  auto client = ClientOf("http://127.0.0.1:1");
  const Error err = client->GetPresignedURL(Context(), "r", "m", "p").error();
  EXPECT_TRUE(err.Message().starts_with("stat object for presigned URL: ")) << err.Message();
}

}  // namespace
}  // namespace vexmor::vexmorapi
