#include "services/vexmorapi/vexmorapi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/api/helpers/errors.h"
#include "pkg/version/version.h"
#include "test/fakevexmor/fake_vexmor.h"
#include "test/httptest/recording_server.h"

namespace vexmor::vexmorapi {
namespace {

using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;
using Json = nlohmann::json;

const std::string kVersion(version::Version);

std::shared_ptr<APIVexmorClient> ClientOf(const std::string& url, const std::string& key, const std::string& secret,
                                          std::vector<apigen::ClientOption> options = {}) {
  auto endpoint = api::apiruntime::ParseURL(url);
  EXPECT_TRUE(endpoint);
  auto generated = GetClient(key, secret, ClientParams{}, *endpoint, std::move(options));
  EXPECT_TRUE(generated) << generated.error().Message();
  return NewAPIVexmorClient(*generated, {});
}

int StatusOf(const Error& err) {
  auto api_err = errors::As<api::helpers::UserVisibleAPIError>(err);
  return api_err ? api_err->StatusCode : 0;
}

class APIVexmorClientTest : public ::testing::Test {
 protected:
  APIVexmorClientTest() : fake_(FakeVexmor::Options{"AKIAKEY", "s3cr3t"}) {
    head_ = fake_.AddRepository("repo", "mem://repo");
    client_ = ClientOf(fake_.URL(), "AKIAKEY", "s3cr3t");
  }

  test::fakevexmor::RecordedRequest Last() const {
    auto all = fake_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? test::fakevexmor::RecordedRequest{} : all.back();
  }

  FakeVexmor fake_;
  std::string head_;
  std::shared_ptr<APIVexmorClient> client_;
  Context ctx_ = context::Background();
};

TEST_F(APIVexmorClientTest, AuthenticatesAndNamesItselfOnEveryRequest) {
  ASSERT_TRUE(client_->GetRepository(ctx_, "repo"));
  const auto req = Last();
  EXPECT_EQ(req.Header("Authorization"), "Basic QUtJQUtFWTpzM2NyM3Q=");
  EXPECT_EQ(req.Header("User-Agent"), "tovrel/" + kVersion);

  auto own = ClientOf(fake_.URL(), "AKIAKEY", "s3cr3t", {WithUserAgentPrefixOption("vexmor-mirroring")});
  ASSERT_TRUE(own->GetBranch(ctx_, "repo", "main"));
  EXPECT_EQ(Last().Header("User-Agent"), "vexmor-mirroring/" + kVersion);

  // Wrong credentials are refused by the server, and the refusal is an API error.
  auto stranger = ClientOf(fake_.URL(), "", "");
  auto got = stranger->GetRepository(ctx_, "repo");
  ASSERT_FALSE(got);
  EXPECT_EQ(StatusOf(got.error()), 401);
  EXPECT_EQ(Last().Header("Authorization"), "Basic Og==");
}

TEST_F(APIVexmorClientTest, SendsTheParametersTheServerExpects) {
  ASSERT_TRUE(client_->ListBranches(ctx_, "repo", "", 1000));
  EXPECT_EQ(Last().target, "/api/v1/repositories/repo/branches?after=&amount=1000");

  auto log = client_->LogCommits(ctx_, "repo", "main", std::nullopt, "", 1000, true);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(Last().target, "/api/v1/repositories/repo/refs/main/commits?after=&amount=1000&first_parent=true");
  ASSERT_EQ(log->Results.value_or(std::vector<apigen::Commit>{}).size(), 1u);

  ASSERT_TRUE(client_->LogCommits(ctx_, "repo", "main", head_, "x", 5, false));
  EXPECT_EQ(Last().Query(), "after=x&amount=5&first_parent=false&stop_at=" + head_);

  const std::string c = fake_.Commit("repo", "main", "second");
  EXPECT_FALSE(client_->HardResetBranch(ctx_, "repo", "main", head_));
  EXPECT_EQ(Last().method, "PUT");
  EXPECT_EQ(Last().target, "/api/v1/repositories/repo/branches/main/hard_reset?force=true&ref=" + head_);
  EXPECT_EQ(fake_.BranchHead("repo", "main"), head_);

  fake_.SetBranch("repo", "old", head_);
  EXPECT_FALSE(client_->DeleteBranch(ctx_, "repo", "old", false));
  EXPECT_EQ(Last().target, "/api/v1/repositories/repo/branches/old?force=false");
  EXPECT_EQ(fake_.Branches("repo"), std::vector<std::string>{"main"});

  EXPECT_FALSE(client_->CreateBranch(ctx_, "repo", "feat/x", c, false, true));
  EXPECT_EQ(Last().target, "/api/v1/repositories/repo/branches");
  EXPECT_EQ(Json::parse(Last().body),
            Json::parse(R"({"force":false,"hidden":true,"name":"feat/x","source":")" + c + "\"}"));
  auto branch = client_->GetBranch(ctx_, "repo", "feat/x");
  ASSERT_TRUE(branch) << branch.error().Message();
  EXPECT_EQ(Last().target, "/api/v1/repositories/repo/branches/feat%252Fx");
  EXPECT_EQ(branch->CommitId, c);
}

TEST_F(APIVexmorClientTest, CreatesRepositoriesWithEveryFlagSpelledOut) {
  EXPECT_FALSE(
      client_->CreateRepository(ctx_, {.name = "mirror", .storage_namespace = "mem://mirror", .read_only = true}));
  const auto req = Last();
  EXPECT_EQ(req.target, "/api/v1/repositories?bare=false");
  EXPECT_EQ(
      Json::parse(req.body),
      Json::parse(R"({"default_branch":"","name":"mirror","read_only":true,"storage_namespace":"mem://mirror"})"));

  auto repo = client_->GetRepository(ctx_, "repo");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->StorageNamespace, "mem://repo");

  apigen::RepositoryMetadata md;
  md.Set("::vexmor::mirror::id", "m1");
  EXPECT_FALSE(client_->SetRepositoryMetadata(ctx_, "repo", md));
  EXPECT_EQ(Json::parse(Last().body), Json::parse(R"({"metadata":{"::vexmor::mirror::id":"m1"}})"));
  auto got = client_->GetRepositoryMetadata(ctx_, "repo");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Get("::vexmor::mirror::id"), std::optional<std::string>("m1"));

  EXPECT_FALSE(client_->DeleteRepository(ctx_, "repo", true));
  EXPECT_EQ(Last().target, "/api/v1/repositories/repo?force=true");
  EXPECT_FALSE(fake_.HasRepository("repo"));
  // Gone already: still a success.
  EXPECT_FALSE(client_->DeleteRepository(ctx_, "repo", false));

  fake_.AddFault(Fault::Status(403, "not yours").On("DELETE", "/api/v1/repositories/mirror"));
  EXPECT_EQ(StatusOf(client_->DeleteRepository(ctx_, "mirror", false)), 403);
}

TEST_F(APIVexmorClientTest, CopiesCommitRecordsAsTheyWereRead) {
  fake_.AddRepository("mirror", "mem://mirror", "main", /*bare=*/true);
  apigen::Commit commit;
  commit.Id = "c1";
  commit.Committer = "ann";
  commit.Message = "first";
  commit.MetaRangeId = "mr1";
  commit.CreationDate = 1700000000;
  commit.Parents = std::vector<std::string>{"p1", "p2"};

  auto created = client_->CreateCommitRecord(ctx_, "mirror", commit, false);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(*created);
  EXPECT_EQ(Json::parse(Last().body), Json::parse(R"({"commit_id":"c1","committer":"ann","creation_date":1700000000,
      "force":false,"generation":0,"message":"first","metarange_id":"mr1","parents":["p1","p2"],"version":0})"));
  auto stored = client_->GetCommit(ctx_, "mirror", "c1");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->Parents, commit.Parents);
  EXPECT_EQ(stored->MetaRangeId, "mr1");

  // Already there: a conflict says so, whatever the answer's body.
  auto again = client_->CreateCommitRecord(ctx_, "mirror", commit, false);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(*again);

  fake_.AddFault(Fault::Status(400, "bad commit").On("POST", "/api/v1/repositories/mirror/commits"));
  auto refused = client_->CreateCommitRecord(ctx_, "mirror", commit, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 400);
}

TEST_F(APIVexmorClientTest, ErrorAnswersBecomeAPIErrors) {
  auto got = client_->GetCommit(ctx_, "repo", "nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(StatusOf(got.error()), 404);
  EXPECT_TRUE(errors::Is(got.error(), api::helpers::ErrRequestFailed));
  EXPECT_EQ(got.error().Message(), "[404 Not Found]: commit not found request failed");

  EXPECT_EQ(StatusOf(client_->GetRepositoryMetadata(ctx_, "nope").error()), 404);
  EXPECT_EQ(StatusOf(client_->ListBranches(ctx_, "nope", "", 10).error()), 404);

  // Not retried: the answer itself comes back as the error.
  fake_.AddFault(Fault::Status(501).On("GET", "/api/v1/repositories/repo"));
  EXPECT_EQ(StatusOf(client_->GetRepository(ctx_, "repo").error()), 501);
}

// A success answer without the promised JSON record.
TEST(APIVexmorClientProtocol, SuccessWithoutTheRecord) {
  test::httptest::RecordingServer server;
  server.Respond({200, "OK", {{"Content-Type", "text/plain"}}, "hello"});
  auto client = ClientOf(server.URL(), "k", "s");
  const auto ctx = context::Background();
  const auto unsupported = [](const Error& err) { return errors::Is(err, api::helpers::ErrUnsupportedProtocol); };
  EXPECT_TRUE(unsupported(client->GetBranch(ctx, "r", "b").error()));
  EXPECT_TRUE(unsupported(client->GetCommit(ctx, "r", "c").error()));
  EXPECT_TRUE(unsupported(client->GetRepository(ctx, "r").error()));
  EXPECT_TRUE(unsupported(client->ListBranches(ctx, "r", "", 1).error()));
  EXPECT_TRUE(unsupported(client->LogCommits(ctx, "r", "main", std::nullopt, "", 1, true).error()));
  EXPECT_EQ(client->GetCommit(ctx, "r", "c").error().Message(), "unsupported protocol");
  auto md = client->GetRepositoryMetadata(ctx, "r");
  ASSERT_TRUE(md);
  EXPECT_FALSE(md->has_value());
}

TEST(GetClient, RefusesAnEndpointThatDoesNotNormalise) {
  api::apiruntime::URL bad;
  bad.scheme = "http";
  bad.host = "host:port";
  EXPECT_FALSE(GetClient("k", "s", ClientParams{}, bad));
}

}  // namespace
}  // namespace vexmor::vexmorapi
