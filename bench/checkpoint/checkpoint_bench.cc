// Writing and reading a checkpoint of 100,000 adds (plus its metaData and protocol rows) through
// the checkpoint writer and reader, in memory, and hyparquet reading the same file in the same run.
// Prints rows per second and the ratio of our read to hyparquet's.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/delta_files.h"
#include "bench/support/hyparquet_read.h"
#include "bench/support/ratio_reporter.h"
#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/checkpoint/checkpoint_reader.h"
#include "deltorn/checkpoint/checkpoint_writer.h"
#include "platform/parquet/reader.h"

namespace {

using namespace deltorn;
using vexmor::Result;

constexpr int kAdds = 100000;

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
    for (int i = 0; i < kAdds; ++i) out.push_back(action::Wrap(vexmor::bench::SampleAddFile(i)));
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
  auto reader = checkpoint::newCheckpointReader("mem://log/",
                                                [&](std::string_view) -> Result<std::shared_ptr<checkpoint::Bucket>> {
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

// hyparquet reading the same file.
void BM_ReadHyparquet(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("checkpoint-bench-{}.parquet", ::getpid())).string();
  std::ofstream(path, std::ios::binary) << Written().objects_.at(kName);
  vexmor::bench::ReadWithHyparquet(state, path, static_cast<int64_t>(Actions().size()));
  std::filesystem::remove(path);
}

BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHyparquet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vexmor::bench::RunWithRatios(
      argc, argv, {{"Read checkpoint rows: ours / hyparquet", "BM_ReadOurs", "BM_ReadHyparquet"}}, "rows");
}
