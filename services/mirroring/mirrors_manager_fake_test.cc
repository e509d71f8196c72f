// The mirrors manager against two fake vexmor servers over HTTP, the region's own and a source
// region's, through the service's real client; the registry and the promotion store on the
// in-memory key-value driver, and cycles paced by a manual clock. What this adds to the tests with
// interface fakes: the requests on the wire, and real answers (404, 403, empty metadata objects)
// going through the client's error mapping into the manager's decisions.

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/kv/mem/mem.h"
#include "services/mirroring/mirrors_manager.h"
#include "services/vexmorapi/vexmorapi.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::mirroring {
namespace {

using namespace std::chrono_literals;
using test::fakevexmor::FakeVexmor;
using test::fakevexmor::Fault;
using Json = nlohmann::json;
namespace model = repoman::model;

constexpr auto kInterval = 20s;
const std::string kGone = "<gone>";

// The process logger's lines, each parsed from the JSON format.
class LogLines final : public logging::LineWriter {
 public:
  Error WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.push_back(Json::parse(line));
    return {};
  }
  std::vector<Json> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Json> lines_;
};

std::shared_ptr<vexmorapi::APIVexmorClient> ClientOf(const FakeVexmor& server, const std::string& key,
                                                     const std::string& secret) {
  auto endpoint = api::apiruntime::ParseURL(server.URL());
  EXPECT_TRUE(endpoint);
  auto generated = vexmorapi::GetClient(key, secret, vexmorapi::ClientParams{}, *endpoint);
  EXPECT_TRUE(generated) << generated.error().Message();
  return vexmorapi::NewAPIVexmorClient(*generated, {});
}

// "METHOD target" of every request about one repository, its creation (named in the body) included.
std::vector<std::string> RequestsAbout(const FakeVexmor& server, const std::string& repository) {
  const std::string path = "/api/v1/repositories/" + repository;
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) {
    bool about = r.target == path || r.target.starts_with(path + "/") || r.target.starts_with(path + "?");
    if (!about && r.target.starts_with("/api/v1/repositories?")) {
      Json body = Json::parse(r.body, nullptr, false);
      about = body.is_object() && body.value("name", "") == repository;
    }
    if (about) out.push_back(r.method + " " + r.target);
  }
  return out;
}

// What is on the own region's server under a mirror's name before the cycle.
enum class Own { kAbsent, kPlain, kMine, kOther };

class MirrorsManagerOverHTTP : public ::testing::Test {
 protected:
  MirrorsManagerOverHTTP() { std::tie(ctx_, cancel_) = context::WithCancel(context::Background()); }

  void SetUp() override {
    logging::SetOutputFormat("json");
    logging::SetLevel("info");
    logging::SetOutputWriters({lines_});
    source_.AddRepository("src", "s3://source/src", "trunk");
    cfg_.Region = "eu";
    cfg_.ListMirrorsPageSize = 5;
    cfg_.MirrorsManager.ProcessMirrorsIntervalDuration = "20s";
  }
  void TearDown() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
    logging::SetOutputWriters({});
  }

  // Starts the loop on its thread; the first cycle runs one interval later.
  void Start() {
    manager_ = NewMirrorsManager(ctx_, logging::ContextUnavailable(), promotions_, registry_,
                                 {{"us", ClientOf(source_, "us-key", "us-secret")}}, cfg_,
                                 ClientOf(own_, "eu-key", "eu-secret"), clock_);
    loop_ = std::jthread([this] { manager_->StartSyncChanges(); });
  }
  // Lets one interval pass and waits until the cycle it releases has ended.
  void Cycle() {
    ASSERT_TRUE(clock_->AwaitSleepers(1));
    const int64_t sleeps = clock_->Sleeps();
    clock_->Advance(kInterval);
    ASSERT_TRUE(clock_->AwaitSleeps(sleeps + 1));
  }

  model::Mirror Add(const std::string& name, const model::MirrorStatus& status, const std::string& source_region = "us",
                    const std::string& source_repository = "src") {
    auto m = registry_->CreateMirror(ctx_, {.Name = name,
                                            .StorageNamespace = "s3://eu-bucket/" + name,
                                            .DestinationRegion = "eu",
                                            .SourceRegion = source_region,
                                            .SourceRepository = source_repository,
                                            .CreationDate = {}});
    EXPECT_TRUE(m.has_value());
    if (status != model::MirrorStatusInitial) {
      EXPECT_FALSE(registry_->ChangeMirrorStatus(ctx_, m->ID, status));
    }
    m->Status = status;
    return *m;
  }
  void Place(const model::Mirror& m, Own own) {
    if (own == Own::kAbsent) return;
    own_.AddRepository(m.Name, "s3://eu-bucket/" + m.Name, "trunk", /*bare=*/true, /*read_only=*/true);
    if (own == Own::kPlain) own_.SetRepositoryMetadata(m.Name, {{"owner", "someone"}});
    if (own == Own::kMine) own_.SetRepositoryMetadata(m.Name, m.GetMetadata());
    if (own == Own::kOther) {
      own_.SetRepositoryMetadata(m.Name, {{"::vexmor::mirror", "true"}, {"::vexmor::mirror::id", "elsewhere"}});
    }
  }
  std::string Status(const std::string& id) {
    auto m = registry_->GetMirror(ctx_, id);
    return m ? m->Status : kGone;
  }
  bool Pending(const std::string& repository) { return promotions_->InProgress(ctx_, repository, "main").value(); }
  // The "error" field of the line with that message about that repository, or "<none>".
  std::string LoggedError(const std::vector<Json>& lines, std::string_view msg, const std::string& repository) {
    for (const auto& line : lines) {
      if (line.value("msg", "") == msg && line.value("repository", "") == repository) return line.value("error", "");
    }
    return "<none>";
  }

  Context ctx_;
  CancelFunc cancel_;
  Configuration cfg_;
  FakeVexmor own_{FakeVexmor::Options{"eu-key", "eu-secret"}};
  FakeVexmor source_{FakeVexmor::Options{"us-key", "us-secret"}};
  std::shared_ptr<kv::Store> mirrors_store_ = std::make_shared<kv::mem::Store>();
  std::shared_ptr<repoman::KVService> registry_ = std::make_shared<repoman::KVService>(mirrors_store_, "org-1");
  std::shared_ptr<db::KVPromotionController> promotions_ =
      std::make_shared<db::KVPromotionController>(std::make_shared<kv::mem::Store>());
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  std::unique_ptr<MirrorsManager> manager_;
  std::jthread loop_;
};

// Requests on the own server, "{}" standing for the mirror's name.
const std::string kReadMetadata = "GET /api/v1/repositories/{}/metadata";
const std::string kCreate = "POST /api/v1/repositories?bare=true";
const std::string kMark = "POST /api/v1/repositories/{}/metadata";
const std::string kDelete = "DELETE /api/v1/repositories/{}?force=true";

std::vector<std::string> Expand(const std::vector<std::string>& patterns, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& p : patterns) out.push_back(fmt::format(fmt::runtime(p), name));
  return out;
}

TEST_F(MirrorsManagerOverHTTP, StatusTableOfLiveMirrors) {
  struct Row {
    std::string situation;
    Own own;
    std::string source_repository;      // "gone" is not on the source server
    std::string source_region;          // "ap" has no client
    std::optional<Fault> fault;         // on the own server, its path prefix "{}"-formatted with the name
    std::string want;                   // status after the first cycle; "" keeps the status it had
    std::string want_next;              // after the second cycle
    bool stale_request_kept;            // the request filed before the cycle survives it
    std::vector<std::string> requests;  // on the own server in the first cycle
    std::string error;                  // "error" of the line "Failed to create repository or repository metadata"
  };
  const std::vector<Row> rows = {
      {"fresh", Own::kAbsent, "src", "us", {}, "Created", "Created", false, {kReadMetadata, kCreate, kMark}, "<none>"},
      {"nosource",
       Own::kAbsent,
       "gone",
       "us",
       {},
       "Failed",
       "Failed",
       true,
       {kReadMetadata},
       "[404 Not Found]: repository not found request failed couldn't get source repository: gone"},
      {"noclient",
       Own::kAbsent,
       "src",
       "ap",
       {},
       "Failed",
       "Failed",
       true,
       {kReadMetadata},
       "not found couldn't find client for reagion ap"},
      // The repository made by the failed attempt is removed, so the next cycle starts afresh.
      {"unmarked",
       Own::kAbsent,
       "src",
       "us",
       Fault::Status(403, "markers refused").On("POST", "/api/v1/repositories/{}/metadata"),
       "Failed",
       "Created",
       false,
       {kReadMetadata, kCreate, kMark, kDelete},
       "[403 Forbidden]: markers refused request failed couldn't set repository metadata: {}"},
      // A read that fails other than with 404 decides nothing.
      {"unreadable",
       Own::kAbsent,
       "src",
       "us",
       Fault::Status(403, "no access").On("GET", "/api/v1/repositories/{}/metadata"),
       "",
       "Created",
       true,
       {kReadMetadata},
       "<none>"},
      {"plain", Own::kPlain, "src", "us", {}, "Failed", "Failed", true, {kReadMetadata}, "<none>"},
      {"mine", Own::kMine, "src", "us", {}, "Created", "Created", true, {kReadMetadata}, "<none>"},
      {"other", Own::kOther, "src", "us", {}, "Initial", "Initial", true, {kReadMetadata}, "<none>"},
  };
  struct Case {
    const Row* row;
    model::Mirror mirror;
  };
  std::vector<Case> cases;
  for (const auto& row : rows) {
    for (const auto& [from, suffix] :
         std::vector<std::pair<std::string, std::string>>{{model::MirrorStatusInitial, "initial"},
                                                          {model::MirrorStatusCreated, "created"},
                                                          {model::MirrorStatusFailed, "failed"}}) {
      std::string name = row.situation + "-" + suffix;
      cases.push_back({&row, Add(name, from, row.source_region, row.source_repository)});
      Place(cases.back().mirror, row.own);
      if (row.fault) {
        own_.AddFault(row.fault->On(row.fault->method, fmt::format(fmt::runtime(row.fault->path_prefix), name)));
      }
      ASSERT_FALSE(promotions_->StartRequest(ctx_, name, "main", "stale"));
    }
  }

  Start();
  Cycle();
  const auto lines = lines_->Take();
  for (const auto& [row, m] : cases) {
    SCOPED_TRACE(m.Name);
    EXPECT_EQ(Status(m.ID), row->want.empty() ? m.Status : row->want);
    EXPECT_EQ(RequestsAbout(own_, m.Name), Expand(row->requests, m.Name));
    EXPECT_EQ(Pending(m.Name), row->stale_request_kept);
    EXPECT_EQ(LoggedError(lines, "Failed to create repository or repository metadata", m.Name),
              fmt::format(fmt::runtime(row->error), m.Name));
    // Repositories that are not this mirror's keep what they had.
    if (row->own == Own::kPlain) {
      EXPECT_EQ(own_.RepositoryMetadata(m.Name), (std::map<std::string, std::string>{{"owner", "someone"}}));
    }
    if (row->own == Own::kOther) {
      EXPECT_EQ(own_.RepositoryMetadata(m.Name).at("::vexmor::mirror::id"), "elsewhere");
    }
    EXPECT_EQ(own_.HasRepository(m.Name), row->own != Own::kAbsent || row->situation == "fresh");
  }
  // The source repository is read from the source region's server only.
  EXPECT_EQ(RequestsAbout(own_, "src"), std::vector<std::string>{});
  EXPECT_EQ(RequestsAbout(source_, "gone"), std::vector<std::string>(3, "GET /api/v1/repositories/gone"));

  own_.ClearRequests();
  Cycle();
  for (const auto& [row, m] : cases) {
    SCOPED_TRACE(m.Name);
    EXPECT_EQ(Status(m.ID), row->want_next);
    // Mirrors already in their state are only read again.
    if (row->want_next == row->want && row->situation != "nosource" && row->situation != "noclient") {
      EXPECT_EQ(RequestsAbout(own_, m.Name), Expand({kReadMetadata}, m.Name));
    }
  }
}

TEST_F(MirrorsManagerOverHTTP, NewMirrorRepositoryIsBareReadOnlyAndMarked) {
  auto m = Add("fresh", model::MirrorStatusInitial);
  Start();
  Cycle();
  ASSERT_EQ(Status(m.ID), "Created");

  const auto requests = own_.Requests();
  const auto create = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
  ASSERT_NE(create, requests.end());
  EXPECT_EQ(Json::parse(create->body), Json({{"default_branch", "trunk"},  // the source repository's
                                             {"name", "fresh"},
                                             {"read_only", true},
                                             {"storage_namespace", "s3://eu-bucket/fresh"}}));
  EXPECT_EQ(Json::parse(std::next(create)->body),
            Json({{"metadata",
                   {{"::vexmor::mirror", "true"},
                    {"::vexmor::mirror::id", m.ID},
                    {"::vexmor::mirror::name", "fresh"},
                    {"::vexmor::mirror::source_region", "us"},
                    {"::vexmor::mirror::source_repository", "src"},
                    {"::vexmor::mirror::storage_namespace", "s3://eu-bucket/fresh"}}}}));

  auto repo = ClientOf(own_, "eu-key", "eu-secret")->GetRepository(ctx_, "fresh");
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(repo->DefaultBranch, "trunk");
  EXPECT_EQ(repo->ReadOnly, true);
  EXPECT_EQ(repo->StorageNamespace, "s3://eu-bucket/fresh");
  EXPECT_TRUE(own_.Branches("fresh").empty());  // bare: the commit sensor brings the commits
  EXPECT_EQ(own_.RepositoryMetadata("fresh"), m.GetMetadata());
}

TEST_F(MirrorsManagerOverHTTP, DeletedMirrorsLoseRepositoryAndRequestsBeforeTheirEntry) {
  struct Row {
    std::string name;
    Own own;
    std::optional<Fault> fault;         // on the own server
    bool entry_kept;                    // after the first cycle; every entry is gone after the second
    bool repository_kept;               // for good
    bool request_kept;                  // for good
    std::vector<std::string> requests;  // on the own server in the first cycle
  };
  const std::vector<Row> rows = {
      {"gone", Own::kAbsent, {}, false, false, false, {kReadMetadata}},
      {"mine", Own::kMine, {}, false, false, false, {kReadMetadata, kDelete}},
      {"plain", Own::kPlain, {}, false, true, false, {kReadMetadata}},
      {"other", Own::kOther, {}, false, true, true, {kReadMetadata}},
      // Kept until the repository is gone; the next cycle tries again.
      {"refused",
       Own::kMine,
       Fault::Status(403, "locked").On("DELETE", "/api/v1/repositories/refused"),
       true,
       false,
       false,
       {kReadMetadata, kDelete}},
      {"unreadable",
       Own::kMine,
       Fault::Status(403, "no access").On("GET", "/api/v1/repositories/unreadable/metadata"),
       true,
       false,
       false,
       {kReadMetadata}},
  };
  std::vector<model::Mirror> mirrors;
  for (const auto& row : rows) {
    mirrors.push_back(Add(row.name, model::MirrorStatusDeleted));
    Place(mirrors.back(), row.own);
    if (row.fault) own_.AddFault(*row.fault);
    ASSERT_FALSE(promotions_->StartRequest(ctx_, row.name, "main", "c1"));
  }

  Start();
  Cycle();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Status(mirrors[i].ID), row.entry_kept ? "Deleted" : kGone);
    EXPECT_EQ(RequestsAbout(own_, row.name), Expand(row.requests, row.name));
    if (row.entry_kept) {
      EXPECT_TRUE(own_.HasRepository(row.name));
      EXPECT_TRUE(Pending(row.name));
    } else {
      EXPECT_EQ(own_.HasRepository(row.name), row.repository_kept);
      EXPECT_EQ(Pending(row.name), row.request_kept);
    }
  }
  EXPECT_EQ(own_.RepositoryMetadata("plain"), (std::map<std::string, std::string>{{"owner", "someone"}}));

  Cycle();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(Status(mirrors[i].ID), kGone);
    EXPECT_EQ(own_.HasRepository(rows[i].name), rows[i].repository_kept);
    EXPECT_EQ(Pending(rows[i].name), rows[i].request_kept);
  }
}

// The process ending between creating a repository and marking it is played by a marking that
// fails and a removal that fails with it: the repository is left unmarked, as after a crash.
TEST_F(MirrorsManagerOverHTTP, InterruptedCreationIsFinishedByTheNextCycle) {
  auto live = Add("halfmade", model::MirrorStatusInitial);
  auto deleted = Add("halfgone", model::MirrorStatusInitial);
  for (const auto& m : {live, deleted}) {
    own_.AddFault(Fault::Status(403, "gone away").On("POST", "/api/v1/repositories/" + m.Name + "/metadata"));
    own_.AddFault(Fault::Status(403, "gone away").On("DELETE", "/api/v1/repositories/" + m.Name));
  }
  // An unmarked repository this mirror never set out to create stays someone else's, as does one
  // in another storage namespace than the mirror's, whatever the note says.
  auto foreign = Add("foreign", model::MirrorStatusInitial);
  Place(foreign, Own::kPlain);
  auto moved = Add("moved", model::MirrorStatusInitial);
  own_.AddRepository(moved.Name, "s3://elsewhere/moved", "trunk", /*bare=*/true, /*read_only=*/true);
  ASSERT_FALSE(registry_->RecordCreationIntent(ctx_, moved.ID, moved.Name));

  Start();
  Cycle();
  for (const auto& m : {live, deleted}) {
    SCOPED_TRACE(m.Name);
    EXPECT_EQ(Status(m.ID), "Failed");
    EXPECT_TRUE(own_.HasRepository(m.Name));
    EXPECT_THAT(own_.RepositoryMetadata(m.Name), ::testing::IsEmpty());
  }
  EXPECT_EQ(Status(foreign.ID), "Failed");
  EXPECT_EQ(Status(moved.ID), "Failed");

  ASSERT_FALSE(registry_->DeleteMirror(ctx_, deleted.ID));
  own_.ClearRequests();
  Cycle();
  EXPECT_EQ(Status(live.ID), "Created");
  EXPECT_EQ(own_.RepositoryMetadata(live.Name), live.GetMetadata());
  EXPECT_EQ(RequestsAbout(own_, live.Name), Expand({kReadMetadata, "GET /api/v1/repositories/{}", kMark}, live.Name));
  EXPECT_FALSE(registry_->HasCreationIntent(ctx_, live.ID, live.Name).value());
  // Deleted before it was finished: its own unmarked repository goes with it.
  EXPECT_EQ(Status(deleted.ID), kGone);
  EXPECT_FALSE(own_.HasRepository(deleted.Name));
  EXPECT_EQ(Status(foreign.ID), "Failed");
  EXPECT_EQ(own_.RepositoryMetadata(foreign.Name), (std::map<std::string, std::string>{{"owner", "someone"}}));
  EXPECT_EQ(Status(moved.ID), "Failed");
  EXPECT_THAT(own_.RepositoryMetadata(moved.Name), ::testing::IsEmpty());

  // Nothing is written again once the mirror is whole.
  own_.ClearRequests();
  Cycle();
  EXPECT_EQ(Status(live.ID), "Created");
  EXPECT_EQ(RequestsAbout(own_, live.Name), Expand({kReadMetadata}, live.Name));
}

TEST_F(MirrorsManagerOverHTTP, ClosedGateOnlyLogsItsLine) {
  struct Row {
    std::string name;
    std::function<void()> close;
    std::string level, msg;
    bool with_error;
  };
  const std::vector<Row> rows = {
      {"disabled", [&] { ASSERT_FALSE(registry_->SetMirroringEnabled(ctx_, false)); }, "info",
       "Mirroring disabled, skipping cycle", false},
      {"unreadable", [&] { ASSERT_FALSE(mirrors_store_->Set(ctx_, "org-1", repoman::kRegistryKey, "{not json")); },
       "error", "Failed to read mirroring enabled flag, skipping cycle", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(mirrors_store_->Delete(ctx_, "org-1", repoman::kRegistryKey));
    Add("m-" + row.name, model::MirrorStatusInitial);
    row.close();
    const std::string stored = mirrors_store_->Get(ctx_, "org-1", repoman::kRegistryKey)->value;
    if (!manager_) Start();
    lines_->Take();

    Cycle();
    const auto lines = lines_->Take();
    ASSERT_EQ(lines.size(), 1u) << Json(lines).dump();
    EXPECT_EQ(lines[0].value("level", ""), row.level);
    EXPECT_EQ(lines[0].value("msg", ""), row.msg);
    EXPECT_EQ(lines[0].value("component", ""), "mirrors_manager");
    EXPECT_EQ(lines[0].value("region", ""), "eu");
    EXPECT_EQ(lines[0].contains("error"), row.with_error);
    EXPECT_THAT(own_.Requests(), ::testing::IsEmpty());
    EXPECT_THAT(source_.Requests(), ::testing::IsEmpty());
    EXPECT_EQ(mirrors_store_->Get(ctx_, "org-1", repoman::kRegistryKey)->value, stored);
  }
}

}  // namespace
}  // namespace vexmor::mirroring
