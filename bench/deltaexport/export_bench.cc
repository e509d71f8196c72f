// The export of a 2,000-commit Delta log through the in-process client (discovery, the feature
// scan, every path of every commit resolved and the rewritten files written), next to a reference
// measured in the same run: the same 2,000 commit files fetched through the same client, without
// rewriting. The repository is the fake server's, served in process.

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/ratio_reporter.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/client.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/export.h"
#include "pkg/actions/lua/vexmor/catalogexport/deltaexport/log_file.h"
#include "test/fakevexmor/fake_vexmor.h"
#include "test/fakevexmor/in_process.h"

namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport {
namespace {

using ::vexmor::test::fakevexmor::FakeVexmor;
using ::vexmor::test::fakevexmor::ObjectData;

// Compares a full export of a Delta log with merely fetching its commit files. A fixture fills a
// fake repository once with data files and log entries and commits them; both benchmarks then read
// through its client at that commit id. Both count commits as items, so the ratio is the cost per
// commit of everything the export does beyond a fetch. Errors are thrown and not caught, which
// ends the run.
constexpr int kCommits = 2000;
constexpr int kAddsPerCommit = 2;

// Drops what the export writes and keeps only the byte count, so no storage cost enters the
// timing; the empty Error means success.
struct NullWriter final : ExportWriter {
  size_t bytes = 0;
  Error WriteFile(std::string_view, std::string_view data) override {
    bytes += data.size();
    return {};
  }
};

// A table of kCommits commits, each adding kAddsPerCommit files and carrying commit information.
struct Fixture {
  // Must be declared before client: members are initialised in order of declaration, and client's
  // initialiser uses it.
  FakeVexmor fake;
  std::string commit;
  vexmorClient client{context::Background(), nullptr, test::fakevexmor::InProcessHandler(fake)};

  Fixture() {
    fake.AddRepository("repo", "s3://bucket/ns");
    auto put = [&](const std::string& path, std::string content) {
      ObjectData o;
      o.physical_address = "s3://bucket/ns/data/" + path;
      // Has to come before the move on the next line, which leaves content without a dependable
      // size.
      o.checksum = std::to_string(content.size());
      o.content = std::move(content);
      fake.PutObject("repo", "main", path, std::move(o));
    };
    for (int v = 0; v < kCommits; ++v) {
      std::string lines = fmt::format(
          R"({{"commitInfo":{{"timestamp":{},"operation":"WRITE","operationParameters":{{"mode":"Append"}},"isBlindAppend":true}}}})",
          1700000000000 + v);
      // A Delta table's protocol and metadata must be in place from its first commit, so version 0
      // carries them.
      if (v == 0) {
        lines +=
            "\n"
            R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})";
        lines +=
            "\n"
            R"({"metaData":{"id":"t","format":{"provider":"parquet","options":{}},"schemaString":"{\"type\":\"struct\",\"fields\":[]}","partitionColumns":[],"configuration":{}}})";
      }
      for (int a = 0; a < kAddsPerCommit; ++a) {
        // The log holds the path percent-encoded, while the object below is stored under the
        // decoded name, so the export has to decode it to find the file. For v = 30 and a = 1 the
        // day is 30 % 28 + 1 = 3: "date%3D2024-01-03/part-00030-1.parquet" in the log,
        // "date=2024-01-03/part-00030-1.parquet" in the repository. The remainder keeps days
        // within 1 to 28.
        const std::string file = fmt::format("date%3D2024-01-{:02}/part-{:05}-{}.parquet", v % 28 + 1, v, a);
        lines +=
            "\n" +
            fmt::format(
                R"({{"add":{{"path":"{}","partitionValues":{{"date":"2024-01-{:02}"}},"size":1024,"modificationTime":{},"dataChange":true,"stats":"{{\"numRecords\":10,\"minValues\":{{\"v\":1}},\"maxValues\":{{\"v\":9}}}}"}}}})",
                file, v % 28 + 1, 1700000000000 + v);
        put(fmt::format("tables/t/date=2024-01-{:02}/part-{:05}-{}.parquet", v % 28 + 1, v, a), "data");
      }
      // Zero-padding to 20 digits makes the order of names the order of versions.
      put(fmt::format("tables/t/_delta_log/{:020d}.json", v), lines + "\n");
    }
    commit = fake.Commit("repo", "main", "table");
  }
};

Fixture& Shared() {
  // Allocated and never deleted, so no destructor runs for it at exit.
  static Fixture* fixture = new Fixture();
  return *fixture;
}

void BM_Export(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    NullWriter writer;
    auto result = Export(context::Background(), "repo", f.commit, "tables/t", nullptr, f.client, writer,
                         "s3://bucket/ns/_vexmor/exported/main/t");
    if (!result) throw std::runtime_error(result.error().Message());
    // An export that covered fewer commits would look faster than it is.
    if (result->JSONVersions != kCommits) throw std::runtime_error("not every commit was exported");
    benchmark::DoNotOptimize(writer.bytes);
    // Cleared in every iteration, here and in the reference, so that recorded requests don't pile
    // up over the run.
    f.fake.ClearRequests();
  }
  state.SetItemsProcessed(state.iterations() * kCommits);
}

// The same commit files, fetched once each through the same client.
void BM_FetchCommits(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    size_t bytes = 0;
    for (int v = 0; v < kCommits; ++v) {
      // Builds the names with the same format as the fixture, so each of the 2,000 log files is
      // found.
      auto content = fetchDeltaLogFile(f.client, "repo", f.commit, "tables/t", fmt::format("{:020d}.json", v));
      if (!content) throw std::runtime_error(content.error().Message());
      bytes += content->size();
    }
    benchmark::DoNotOptimize(bytes);
    f.fake.ClearRequests();
  }
  state.SetItemsProcessed(state.iterations() * kCommits);
}

BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchCommits)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexmor::actions::lua::vexmor::catalogexport::deltaexport

int main(int argc, char** argv) {
  return vexmor::bench::RunWithRatios(
      argc, argv, {{"export of a 2,000-commit log vs fetching its commits", "BM_Export", "BM_FetchCommits"}}, "commits",
      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
