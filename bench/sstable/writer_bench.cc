// Writing a 1,000,000-record Snappy range file with our table writer, with the range writer (the
// table plus the content hash that names the file, stored through a local file system), and with
// RocksDB's SstFileWriter under the same table options, in one run. Prints records per second for
// each and the ratios ours / RocksDB (the target is >= 1.0), from the medians of repetitions run in
// random order.

#include <unistd.h>

#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include "bench/support/ratio_reporter.h"
#include "pkg/graveler/sstable/local_fs_test_util.h"
#include "pkg/graveler/sstable/range_manager.h"
#include "platform/sstable/writer.h"

namespace {

namespace fs = std::filesystem;
using Records = std::vector<vexmor::graveler::committed::Record>;

constexpr int kRecords = 1000000;

// Object paths and entry-sized values, compressible like the real ones.
const Records& Input() {
  static const Records records = [] {
    std::mt19937 rng(3);
    Records out;
    out.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      std::string v = fmt::format("s3://bucket/data/{:016x}/object{:032x}{:08}", rng(), rng(), rng() % 100000000);
      v.append(40, 'm');
      out.push_back({fmt::format("data/repository/main/tables/events/part-{:08}.parquet", i), std::move(v)});
    }
    return out;
  }();
  return records;
}

const fs::path& Dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("sstable-writer-bench-{}", ::getpid());
    fs::create_directories(d / "workspace");
    return d;
  }();
  return dir;
}

void BM_WriteOurs(benchmark::State& state) {
  const std::string path = (Dir() / "ours.sst").string();
  for (auto _ : state) {
    auto file = vexmor::sstable::CreateLocalFile(path);
    if (!file) std::abort();
    vexmor::sstable::TableWriter w(**file, {});
    for (const auto& [k, v] : Input()) {
      if (w.Set(k, v)) std::abort();
    }
    if (w.Close()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_WriteRange(benchmark::State& state) {
  using namespace vexmor::graveler;
  auto local = std::make_shared<sstable::testutil::LocalFS>(Dir());
  auto manager = sstable::NewSSTableRangeManager(nullptr, local, vexmor::block::HashAlgorithm::kSHA256, "");
  const auto ctx = vexmor::context::Background();
  for (auto _ : state) {
    auto w = manager->GetWriter(ctx, "ns", {{"type", "ranges"}});
    if (!w) std::abort();
    for (const auto& r : Input()) {
      if ((*w)->WriteRecord(r)) std::abort();
    }
    auto res = (*w)->Close();
    if (!res) std::abort();
    fs::remove(local->PathOf("ns", res->RangeID));
  }
  if (manager->Close()) std::abort();
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_WriteRocksDB(benchmark::State& state) {
  const std::string path = (Dir() / "rocksdb.sst").string();
  rocksdb::BlockBasedTableOptions t;
  t.format_version = 2;
  t.checksum = rocksdb::kCRC32c;
  t.block_size = 4096;
  rocksdb::Options o;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  o.compression = rocksdb::kSnappyCompression;
  for (auto _ : state) {
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), o);
    if (!writer.Open(path).ok()) std::abort();
    for (const auto& [k, v] : Input()) {
      if (!writer.Put(k, v).ok()) std::abort();
    }
    if (!writer.Finish().ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRocksDB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  Input();  // built before any timing
  std::vector<vexmor::bench::RatioReporter::Pair> pairs = {
      {"table writer / RocksDB SstFileWriter", "BM_WriteOurs", "BM_WriteRocksDB"},
      {"range writer (with content hash) / RocksDB SstFileWriter", "BM_WriteRange", "BM_WriteRocksDB"},
  };
  const int rc =
      vexmor::bench::RunWithRatios(argc, argv, std::move(pairs), "records",
                                   {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
  fs::remove_all(Dir());
  return rc;
}
