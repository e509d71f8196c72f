// A Lua hook run by the hooks engine exports several Delta tables of a repository (the fake server,
// called in process) to s3rver through the "aws" module, and the Delta library replays each
// exported log to the state of its source: data files and deletion vectors named by their
// physical addresses, a Parquet checkpoint written by the library itself rewritten and read back.
// A table that needs a refused feature is skipped before anything is written.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deltorn/action/action.h"
#include "deltorn/blob/mux.h"
#include "deltorn/checkpoint/checkpoint_reader.h"
#include "deltorn/checkpoint/checkpoint_writer.h"
#include "deltorn/checkpoints.h"
#include "deltorn/internal/util/path/path.h"
#include "deltorn/log.h"
#include "deltorn/logtest/log_dir.h"
#include "deltorn/logtest/servers.h"
#include "deltorn/store/store.h"
#include "pkg/actions/hook_test_util.h"
#include "pkg/actions/lua_hook.h"
#include "pkg/auth/context.h"
#include "pkg/auth/model/model.h"
#include "pkg/block/reader.h"
#include "platform/parquet/io.h"
#include "platform/parquet/reader.h"
#include "test/fakevexmor/fake_vexmor.h"
#include "test/fakevexmor/in_process.h"
#include "test/peer/peer.h"

namespace vexmor::test::deltaexport {
namespace {

namespace fs = std::filesystem;
using fakevexmor::FakeVexmor;
using fakevexmor::ObjectData;

using deltorn::logtest::Env;
using deltorn::logtest::kNoS3;

std::string Commit(int64_t v) { return fmt::format("{:020d}.json", v); }

std::string Protocol(const std::string& features) {
  return fmt::format(
      R"({{"protocol":{{"minReaderVersion":3,"minWriterVersion":7,"readerFeatures":[{0}],"writerFeatures":[{0}]}}}})",
      features);
}

std::string Metadata(const std::string& id) {
  return fmt::format(
      R"({{"metaData":{{"id":"{}","format":{{"provider":"parquet","options":{{}}}},"schemaString":"{{\"type\":\"struct\",\"fields\":[{{\"name\":\"v\",\"type\":\"long\",\"nullable\":true,\"metadata\":{{}}}}]}}","partitionColumns":[],"configuration":{{}},"createdTime":1}}}})",
      id);
}

std::string Add(const std::string& path, const std::string& dv = "") {
  return fmt::format(
      R"({{"add":{{"path":"{}","partitionValues":{{}},"size":10,"modificationTime":1,"dataChange":true,"stats":"{{\"numRecords\":3,\"x\":\"<\"}}"{}}}}})",
      path, dv.empty() ? "" : ",\"deletionVector\":" + dv);
}

std::string Remove(const std::string& path) {
  return fmt::format(R"({{"remove":{{"path":"{}","deletionTimestamp":5,"dataChange":true}}}})", path);
}

struct Table {
  std::string name;
  std::string dir;  // in the repository
  std::vector<std::vector<std::string>> commits;
  std::vector<std::string> data;  // relative paths (unescaped) of the objects it names
  bool refused = false;
  // A Parquet checkpoint of the state after this commit, written by the Delta library; -1: none.
  int64_t checkpoint_after = -1;
  std::vector<std::string> checkpoint = {};  // the state's actions, as log lines
};

// The fixture: a partitioned table whose deletion vectors are stored by path and by unique id,
// one whose remove names a file deleted since, and one that needs a refused feature.
std::vector<Table> Tables() {
  const std::string uuid_dv =
      R"({"storageType":"u","pathOrInlineDv":"ab00000000000000000000","offset":1,"sizeInBytes":36,"cardinality":2})";
  const std::string path_dv =
      R"({"storageType":"p","pathOrInlineDv":"dv/deletion_vector_p.bin","offset":1,"sizeInBytes":36,"cardinality":1})";
  const std::string inline_dv =
      R"({"storageType":"i","pathOrInlineDv":"wi5b=000010000siXQKl0rr91000f55c8Xg0@@D72lkbi5=-{L","sizeInBytes":40,"cardinality":6})";
  return {
      {"orders",
       "tables/orders",
       {{Protocol(R"("deletionVectors")"), Metadata("orders"), Add("date%3D2024-01-01/part-0.parquet"),
         Add("part-1.parquet")},
        {Add("part-2.parquet", uuid_dv), Remove("part-1.parquet")},
        {R"({"commitInfo":{"operation":"DELETE"}})", Add("part-3.parquet", path_dv), Add("part-4.parquet", inline_dv)}},
       {"date=2024-01-01/part-0.parquet", "part-1.parquet", "part-2.parquet", "part-3.parquet", "part-4.parquet",
        "ab/deletion_vector_00000000-0000-0000-0000-000000000000.bin", "dv/deletion_vector_p.bin"}},
      {"events",
       "tables/events",
       {{Protocol(""), Metadata("events"), Add("a.parquet"), Add("gone.parquet")},
        {Remove("gone.parquet"), Add("b.parquet")},
        {Metadata("events-2")}},
       {"a.parquet", "b.parquet", "gone.parquet"}},
      {"ledger",
       "tables/ledger",
       {{Protocol(R"("deletionVectors")"), Metadata("ledger"), Add("l0.parquet"), Add("l1.parquet")},
        {Remove("l0.parquet"), Add("l2.parquet", path_dv)},
        {Add("l3.parquet")},
        {Add("l4.parquet")}},
       // l0 was vacuumed: the checkpoint's tombstone keeps naming it by its relative path.
       {"l1.parquet", "l2.parquet", "l3.parquet", "l4.parquet", "dv/deletion_vector_p.bin"},
       false,
       2,
       {Protocol(R"("deletionVectors")"), Metadata("ledger"), Add("l1.parquet"), Add("l2.parquet", path_dv),
        Add("l3.parquet"), Remove("l0.parquet")}},
      {"iceberg",
       "tables/iceberg",
       {{Protocol(R"("icebergCompatV2")"), Metadata("iceberg"), Add("x.parquet")}},
       {"x.parquet"},
       true},
  };
}

// The state a checkpoint records, given as log lines.
class FixedSnapshot final : public deltorn::checkpoint::CheckpointSnapshot {
 public:
  FixedSnapshot(int64_t version, const std::vector<std::string>& lines) : version_(version) {
    for (const auto& line : lines) {
      auto action = deltorn::action::FromJson(line);
      if (!action || !*action) throw std::runtime_error("bad fixture line: " + line);
      std::visit(
          [this](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, deltorn::action::Protocol>)
              protocol_ = a;
            else if constexpr (std::is_same_v<T, deltorn::action::Metadata>)
              metadata_ = a;
            else if constexpr (std::is_same_v<T, deltorn::action::AddFile>)
              adds_.push_back(a);
            else if constexpr (std::is_same_v<T, deltorn::action::RemoveFile>)
              removes_.push_back(a);
          },
          **action);
    }
  }
  int64_t Version() const override { return version_; }
  Result<deltorn::action::Protocol> GetProtocol() override { return protocol_; }
  Result<deltorn::action::Metadata> GetMetadata() override { return metadata_; }
  Result<std::vector<deltorn::action::SetTransaction>> SetTransactions() override {
    return std::vector<deltorn::action::SetTransaction>{};
  }
  Result<std::vector<deltorn::action::AddFile>> AllFiles() override { return adds_; }
  Result<std::vector<deltorn::action::RemoveFile>> Tombstones() override { return removes_; }
  Result<int64_t> NumOfFiles() override { return static_cast<int64_t>(adds_.size()); }

 private:
  int64_t version_;
  deltorn::action::Protocol protocol_;
  deltorn::action::Metadata metadata_;
  std::vector<deltorn::action::AddFile> adds_;
  std::vector<deltorn::action::RemoveFile> removes_;
};

// "_last_checkpoint" of a local log directory.
struct LocalLines final : deltorn::checkpoint::LineWriter {
  fs::path dir;
  Error Write(std::string_view name, const std::vector<std::string>& lines, bool) override {
    std::ofstream out(dir / name, std::ios::binary);
    for (const auto& line : lines) out << line << "\n";
    return {};
  }
};

struct State {
  int64_t version = -1;
  std::string metadata_id;
  std::map<std::string, std::string> files;  // path to deletion vector "type:path" ("" without)
};

Result<State> Replay(const std::string& url, const std::string& store_type) {
  auto log = deltorn::ForTableWithMux(url, store_type, deltorn::NewSystemClock(), nullptr);
  if (!log) return Fail(log.error());
  auto snapshot = (*log)->Update();
  if (!snapshot) return Fail(snapshot.error());
  State state;
  state.version = (*snapshot)->Version();
  if (state.version < 0) return state;  // no log there
  auto metadata = (*snapshot)->Metadata();
  if (!metadata) return Fail(metadata.error());
  state.metadata_id = metadata->ID;
  auto files = (*snapshot)->AllFiles();
  if (!files) return Fail(files.error());
  for (const auto& f : *files) {
    state.files[f.Path] =
        f.DeletionVector ? f.DeletionVector->StorageType + ":" + f.DeletionVector->PathOrInlineDv : "";
  }
  return state;
}

class DeltaExportE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("VEXMOR_TEST_S3_ENDPOINT").empty()) VEXMOR_SKIP_WITHOUT_PEER() << kNoS3;
    bucket_ = Env("VEXMOR_TEST_S3_BUCKET");
    ns_ = fmt::format("s3://{}/deltaexport-{}-{}", bucket_, ::getpid(),
                      std::chrono::steady_clock::now().time_since_epoch().count());
    local_ = fs::temp_directory_path() / fmt::format("deltaexport-e2e-{}", ::getpid());
    fs::remove_all(local_);
    setenv("AWS_ACCESS_KEY_ID", "S3RVER", 1);
    setenv("AWS_SECRET_ACCESS_KEY", "S3RVER", 1);
    setenv("AWS_ENDPOINT_URL", Env("VEXMOR_TEST_S3_ENDPOINT").c_str(), 1);
    setenv("AWS_S3_FORCE_PATH_STYLE", "true", 1);
  }
  void TearDown() override {
    if (!local_.empty()) fs::remove_all(local_);
    unsetenv("AWS_ENDPOINT_URL");
    unsetenv("AWS_S3_FORCE_PATH_STYLE");
  }

  // Puts each table in the repository (and a copy of its log on the local disk, for the source
  // state), commits, and returns the commit id.
  std::string Seed(const std::vector<Table>& tables) {
    fake_.AddRepository("repo", ns_);
    int n = 0;
    for (const auto& t : tables) {
      for (size_t v = 0; v < t.commits.size(); ++v) {
        std::string content;
        for (const auto& line : t.commits[v]) content += line + "\n";
        Put(t.dir + "/_delta_log/" + Commit(static_cast<int64_t>(v)), content);
        fs::create_directories(local_ / t.name / "_delta_log");
        std::ofstream(local_ / t.name / "_delta_log" / Commit(static_cast<int64_t>(v))) << content;
      }
      if (t.checkpoint_after >= 0) WriteCheckpoint(t);
      for (const auto& data : t.data) {
        const std::string address = fmt::format("{}/data/obj-{}", ns_, ++n);
        addresses_[t.dir + "/" + data] = address;
        Put(t.dir + "/" + data, "data", address);
      }
      Put("_vexmor_tables/" + t.name + ".yaml", fmt::format("name: {}\npath: {}\n", t.name, t.dir));
    }
    return fake_.Commit("repo", "main", "tables");
  }

  // The Delta library writes the table's checkpoint on the local disk; the repository gets a copy.
  void WriteCheckpoint(const Table& t) {
    const fs::path dir = local_ / t.name / "_delta_log";
    FixedSnapshot snapshot(t.checkpoint_after, t.checkpoint);
    LocalLines lines;
    lines.dir = dir;
    Error err = deltorn::checkpoint::checkpoint("file://" + dir.string() + "/", lines, snapshot,
                                                deltorn::CheckpointBucketOpener(nullptr));
    ASSERT_FALSE(err) << err.Message();
    for (const auto& name :
         {fmt::format("{:020d}.checkpoint.parquet", t.checkpoint_after), std::string("_last_checkpoint")}) {
      std::ifstream in(dir / name, std::ios::binary);
      Put(t.dir + "/_delta_log/" + name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }

  void Put(const std::string& path, std::string content, std::string address = "") {
    ObjectData o;
    o.physical_address = address.empty() ? ns_ + "/data/log-" + path : address;
    o.size = static_cast<int64_t>(content.size());
    o.checksum = std::to_string(std::hash<std::string>{}(content));
    o.content = std::move(content);
    fake_.PutObject("repo", "main", path, std::move(o));
  }

  // Runs the script as a Lua hook of the hooks engine, for a post-commit event of commit_id.
  Error RunHook(const std::string& commit_id, const std::string& script, std::string& out) {
    actions::ActionHook hook{"export", std::string(actions::kHookTypeLua), "", "",
                             actions::Properties{{"script", script}}};
    actions::Action action{"export tables", "", {}, {hook}};
    auto endpoint = std::make_shared<const actions::Endpoint>(fakevexmor::InProcessHandler(fake_));
    auto built = actions::NewLuaHook(hook, action, actions::Config{}, endpoint, "", nullptr);
    if (!built) return built.error();
    actions::TestEvent event;
    event.repository.StorageNamespace = ns_;
    event.repository_record.RepositoryID = "repo";
    event.record.CommitID = commit_id;
    event.record.BranchID = "main";
    auto user = std::make_shared<auth::model::User>();
    user->Username = "exporter";
    return (*built)->Run(auth::WithUser(context::Background(), user), event.record, out);
  }

  FakeVexmor fake_;
  std::string bucket_;
  std::string ns_;
  fs::path local_;
  std::map<std::string, std::string> addresses_;  // repository path to physical address
};

constexpr const char* kScript = R"(
local exporter = require("vexmor/catalogexport/delta_exporter_v2")
local s3 = require("aws").s3_client("S3RVER", "S3RVER", "us-east-1", args.endpoint)
local written = 0
local results = exporter.export_delta_log(action, {"iceberg", "orders", "events", "ledger"},
  function(bucket, key, data) s3.put_object(bucket, key, data); written = written + 1 end,
  nil, "_vexmor_tables")
local names = {}
for name, r in pairs(results) do table.insert(names, name .. "=" .. r.path .. " " .. r.metadata.id) end
table.sort(names)
print("written " .. written)
for _, line in ipairs(names) do print(line) end
)";

TEST_F(DeltaExportE2ETest, HookExportsTablesThatTheDeltaLibraryReplays) {
  const auto tables = Tables();
  const std::string commit = Seed(tables);
  std::string script = kScript;
  script.replace(script.find("args.endpoint"), 13, "'" + Env("VEXMOR_TEST_S3_ENDPOINT") + "'");
  std::string out;
  Error err = RunHook(commit, script, out);
  ASSERT_FALSE(err) << err.Message() << "\n" << out;

  const std::string base = fmt::format("{}/_vexmor/exported/main/{}", ns_, commit.substr(0, 6));
  EXPECT_NE(out.find("skipping iceberg: export iceberg: unsupported table feature: [icebergCompatV2]"),
            std::string::npos)
      << out;
  // Three commits of orders and of events; of ledger its checkpoint, "_last_checkpoint" and the two
  // commits from the checkpoint's version on.
  EXPECT_NE(out.find("written 10\n"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format("events={}/events events-2\nledger={}/ledger ledger\norders={}/orders orders\n", base,
                                 base, base)),
            std::string::npos)
      << out;

  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    auto exported = Replay(base + "/" + t.name, "s3");
    if (t.refused) {
      // Nothing was written: the exported location holds no log.
      ASSERT_TRUE(exported) << exported.error().Message();
      EXPECT_EQ(exported->version, -1);
      continue;
    }
    ASSERT_TRUE(exported) << exported.error().Message();
    auto source = Replay("file://" + (local_ / t.name).string(), "file");
    ASSERT_TRUE(source) << source.error().Message();
    EXPECT_EQ(exported->version, source->version);
    EXPECT_EQ(exported->metadata_id, source->metadata_id);
    // The source's files, each by its physical address, with path and unique-id deletion vectors
    // named by theirs and inline ones as they were.
    std::map<std::string, std::string> want;
    for (const auto& [path, dv] : source->files) {
      std::string relative = path;
      if (auto at = relative.find("%3D"); at != std::string::npos) relative.replace(at, 3, "=");
      std::string want_dv = dv;
      if (dv.starts_with("p:")) want_dv = "p:" + addresses_.at(t.dir + "/" + dv.substr(2));
      if (dv.starts_with("u:")) {
        want_dv = "p:" + addresses_.at(t.dir + "/ab/deletion_vector_00000000-0000-0000-0000-000000000000.bin");
      }
      want[addresses_.at(t.dir + "/" + relative)] = want_dv;
    }
    EXPECT_EQ(exported->files, want);
  }
}

}  // namespace
}  // namespace vexmor::test::deltaexport
