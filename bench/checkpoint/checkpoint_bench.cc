// Writing and reading a checkpoint of 100,000 adds (plus its metaData and protocol rows) through
// the checkpoint writer and reader, in memory, and hyparquet reading the same file in the same run.
// Prints rows per second and the ratio of our read to hyparquet's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/support/ratio_reporter.h"
#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/checkpoint/checkpoint_reader.h"
#include "deltorn/checkpoint/checkpoint_writer.h"
#include "platform/parquet/reader.h"

namespace {

using namespace deltorn;
using vexmor::Result;

constexpr int kAdds = 100000;
const std::filesystem::path kRoot = VEXMOR_SOURCE_ROOT;

// Objects held in memory; a writer's object appears when it closes.
class MemBucket final : public checkpoint::Bucket {
 public:
  Result<bool> Exists(std::string_view key) override { return objects_.contains(std::string(key)); }
  Result<std::unique_ptr<vexmor::parquet::Source>> NewReader(std::string_view key) override {
    return std::make_unique<vexmor::parquet::MemorySource>(objects_.at(std::string(key)));
  }
  Result<std::unique_ptr<checkpoint::BlobWriter>> NewWriter(std::string_view key) override {
    struct Writer final : checkpoint::BlobWriter {
      MemBucket* bucket;
      std::string key, data;
      vexmor::Error Write(std::string_view d) override {
        data.append(d);
        return {};
      }
      vexmor::Error Close() override {
        bucket->objects_[key] = std::move(data);
        return {};
      }
    };
    auto w = std::make_unique<Writer>();
    w->bucket = this;
    w->key = key;
    return std::unique_ptr<checkpoint::BlobWriter>(std::move(w));
  }
  std::map<std::string, std::string> objects_;
};

const std::vector<action::SingleAction>& Actions() {
  static const std::vector<action::SingleAction> actions = [] {
    std::vector<action::SingleAction> out;
    action::Metadata meta;
    meta.ID = "bench";
    meta.Format.Proviver = "parquet";
    meta.SchemaString = R"({"type":"struct","fields":[{"name":"date","type":"string","nullable":true,"metadata":{}}]})";
    meta.PartitionColumns = std::vector<std::string>{"date"};
    out.push_back(action::Wrap(meta));
    out.push_back(action::Wrap(action::Protocol{1, 2, std::nullopt, std::nullopt}));
    for (int i = 0; i < kAdds; ++i) {
      action::AddFile add;
      add.Path = fmt::format("date=2026-{:02}-{:02}/part-{:05}-{:08x}.snappy.parquet", i % 12 + 1, i % 28 + 1, i, i * 2654435761u);
      add.PartitionValues = action::StringMap{{"date", fmt::format("2026-{:02}-{:02}", i % 12 + 1, i % 28 + 1)}};
      add.Size = 1000000 + i;
      add.ModificationTime = 1700000000000 + i;
      add.DataChange = true;
      add.Stats = fmt::format(R"({{"numRecords":{},"minValues":{{"id":{}}},"maxValues":{{"id":{}}},"nullCount":{{"id":0}}}})",
                              i % 1000, i, i + 999);
      out.push_back(action::Wrap(add));
    }
    return out;
  }();
  return actions;
}

constexpr const char* kName = "00000000000000000100.checkpoint.parquet";

void Write(MemBucket& bucket) {
  checkpoint::defaultParquetActionWriter writer(std::shared_ptr<checkpoint::Bucket>(&bucket, [](auto*) {}));
  if (writer.Open(kName, checkpoint::kSingleActionSchema)) std::abort();
  for (const auto& a : Actions()) {
    if (writer.Write(a)) std::abort();
  }
  if (writer.Close()) std::abort();
}

MemBucket& Written() {
  static MemBucket bucket = [] {
    MemBucket b;
    Write(b);
    return b;
  }();
  return bucket;
}

void BM_WriteOurs(benchmark::State& state) {
  Actions();  // built before the clock starts
  for (auto _ : state) {
    MemBucket bucket;
    Write(bucket);
    benchmark::DoNotOptimize(bucket.objects_);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Actions().size()));
}

void BM_ReadOurs(benchmark::State& state) {
  auto* bucket = &Written();
  auto reader = checkpoint::newCheckpointReader("mem://log/", [&](std::string_view) -> Result<std::shared_ptr<checkpoint::Bucket>> {
    return std::shared_ptr<checkpoint::Bucket>(bucket, [](auto*) {});
  });
  if (!reader) std::abort();
  for (auto _ : state) {
    auto it = (*reader)->Read(kName);
    if (!it) std::abort();
    int64_t rows = 0;
    while (auto a = (*it)->Next()) {
      benchmark::DoNotOptimize(*a);
      ++rows;
    }
    if (rows != static_cast<int64_t>(Actions().size())) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Actions().size()));
}

// hyparquet's own timing of reading the same file, without node's start-up.
void BM_ReadHyparquet(benchmark::State& state) {
  if (!std::filesystem::exists(kRoot / "test/parquet/node_modules/hyparquet")) {
    state.SkipWithError("hyparquet is not installed: (cd test/parquet && npm ci)");
    return;
  }
  std::string path = (std::filesystem::temp_directory_path() / fmt::format("checkpoint-bench-{}.parquet", ::getpid())).string();
  std::ofstream(path, std::ios::binary) << Written().objects_.at(kName);
  std::string cmd = fmt::format("node {} {} 1", (kRoot / "test/parquet/bench_read.mjs").string(), path);
  for (auto _ : state) {
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; pipe != nullptr && (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    if (pipe == nullptr || pclose(pipe) != 0) std::abort();
    auto result = nlohmann::json::parse(out);
    if (result["rows"].get<size_t>() != Actions().size()) std::abort();
    state.SetIterationTime(result["seconds"].get<double>());
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Actions().size()));
}

BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHyparquet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vexmor::bench::RunWithRatios(argc, argv, {{"Read checkpoint rows: ours / hyparquet", "BM_ReadOurs", "BM_ReadHyparquet"}},
                                      "rows");
}
