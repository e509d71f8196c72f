// Opening a Delta table of 100,000 active files, kept as one Parquet checkpoint and 100 commits
// after it, and loading its state (the checkpoint's rows and the commits' actions replayed), next
// to DuckDB on one thread and hyparquet reading the same checkpoint file in the same run. All count
// the checkpoint's rows, so each ratio is the time of a whole open and replay against a bare read
// of its checkpoint. Ours and DuckDB are timed in CPU seconds (DuckDB's inside its node process, so
// that a shared machine's load counts on neither side), hyparquet by its wall time.
//
// The table is built once per run under the temporary directory (TMPDIR) and removed at the end.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/delta_files.h"
#include "bench/support/duckdb_parquet.h"
#include "bench/support/hyparquet_read.h"
#include "bench/support/ratio_reporter.h"
#include "deltorn/checkpoints.h"
#include "deltorn/log.h"

namespace {

using namespace deltorn;

constexpr int kAdds = 100000;
constexpr int kCommits = 100;
constexpr int64_t kCheckpointVersion = 1;
// The checkpoint's rows: metaData, protocol and the adds.
constexpr int64_t kCheckpointRows = kAdds + 2;

void Check(const vexmor::Error& e, const char* what) {
  if (e) {
    fmt::print(stderr, "{}: {}\n", what, e.Message());
    std::abort();
  }
}
template <typename T>
T Must(vexmor::Result<T> r, const char* what) {
  if (!r) Check(r.error(), what);
  return *std::move(r);
}

action::AddFile File(int i) { return vexmor::bench::SampleAddFile(i); }

// The table: version 0 creates it, version 1 adds the files and is checkpointed, and each of the
// 100 commits after it replaces one file.
struct Table {
  Table() {
    dir = (std::filesystem::temp_directory_path() / fmt::format("delta-replay-bench-{}", ::getpid())).string();
    std::filesystem::remove_all(dir);
    url = "file://" + dir;
    auto log = Must(ForTableWithMux(url, "file", NewSystemClock(), nullptr), "open");
    const op::Operation write{*op::ParseName("WRITE"), {}, std::nullopt, std::nullopt};
    const auto commit = [&](std::vector<action::Action> actions) {
      auto txn = Must(log->StartTransaction(), "start");
      Must(txn->Commit(iter::NewSliceIter(std::move(actions)), write, "bench"), "commit");
    };
    action::Metadata meta;
    meta.ID = "bench";
    meta.Format.Proviver = "parquet";
    meta.SchemaString = R"({"type":"struct","fields":[{"name":"date","type":"string","nullable":true,"metadata":{}},)"
                        R"({"name":"id","type":"long","nullable":true,"metadata":{}}]})";
    meta.PartitionColumns = std::vector<std::string>{"date"};
    meta.Configuration = action::StringMap{{"checkpointInterval", "1000000"}};  // only the one below
    commit({meta});
    std::vector<action::Action> adds;
    for (int i = 0; i < kAdds; ++i) adds.push_back(File(i));
    commit(std::move(adds));
    auto snapshot = std::dynamic_pointer_cast<snapshotImp>(Must(log->Update(), "update"));
    auto store = Must(store::New(url + "/_delta_log/", nullptr), "store");
    Check(writeCheckpoint(url + "/_delta_log/", *store, *snapshot, nullptr), "checkpoint");
    for (int c = 0; c < kCommits; ++c) {
      action::RemoveFile removed = File(c).Remove();
      removed.DeletionTimestamp = 1700000000000;
      commit({removed, File(kAdds + c)});
    }
    checkpoint = fmt::format("{}/_delta_log/{:020d}.checkpoint.parquet", dir, kCheckpointVersion);
  }
  ~Table() { std::filesystem::remove_all(dir); }

  std::string dir, url, checkpoint;
};

const Table& TheTable() {
  static const Table table;
  return table;
}

void BM_OpenAndLoadState(benchmark::State& state) {
  const Table& table = TheTable();
  for (auto _ : state) {
    auto log = Must(ForTableWithMux(table.url, "file", NewSystemClock(), nullptr), "open");
    auto files = Must(log->Snapshot()->AllFiles(), "state");
    if (log->Snapshot()->Version() != kCheckpointVersion + kCommits || files.size() != kAdds) std::abort();
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * kCheckpointRows);
}

void BM_ReadCheckpointHyparquet(benchmark::State& state) {
  vexmor::bench::ReadWithHyparquet(state, TheTable().checkpoint, kCheckpointRows);
}

void BM_ReadCheckpointDuckDb(benchmark::State& state) {
  vexmor::bench::ReadWithDuckDb(state, TheTable().checkpoint, kCheckpointRows);
}

BENCHMARK(BM_OpenAndLoadState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCheckpointDuckDb)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCheckpointHyparquet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vexmor::bench::RunWithRatios(argc, argv,
                                      {{"Open + replay (checkpoint rows): ours / DuckDB reading the checkpoint",
                                        "BM_OpenAndLoadState", "BM_ReadCheckpointDuckDb"},
                                       {"Open + replay (checkpoint rows): ours / hyparquet reading the checkpoint",
                                        "BM_OpenAndLoadState", "BM_ReadCheckpointHyparquet"}},
                                      "rows");
}
