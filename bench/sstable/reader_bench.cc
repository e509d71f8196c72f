// Iterating and seeking a 200,000-record Snappy range file with our reader and with RocksDB's
// SstFileReader, block cache 0 and 64 MiB, in one run. Prints records per second for both and the
// ratio ours / RocksDB (the target is >= 1.0), from the medians of repetitions run in random order.

#include <unistd.h>

#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include "bench/support/ratio_reporter.h"
#include "platform/sstable/iterator.h"
#include "platform/sstable/reader.h"

namespace {

using namespace vexmor::sstable;

constexpr int kRecords = 200000;
constexpr int kSeeksPerIteration = 1000;
constexpr size_t kBigCache = size_t{64} << 20;

std::string Key(int i) { return fmt::format("data/repository/main/tables/events/part-{:08}.parquet", i); }

// An object entry's worth of bytes: address, checksum, size, time; compressible like the real ones.
std::string Value(std::mt19937& rng) {
  std::string v = fmt::format("s3://bucket/data/{:016x}/object", rng());
  v += fmt::format("{:032x}{:08}", rng(), rng() % 100000000);
  v.append(40, 'm');
  return v;
}

const std::string& TablePath() {
  static const std::string path = [] {
    std::string p = (std::filesystem::temp_directory_path() / fmt::format("sstable-bench-{}.sst", ::getpid())).string();
    rocksdb::BlockBasedTableOptions t;
    t.format_version = 2;
    t.checksum = rocksdb::kCRC32c;  // RocksDB's default, XXH3, is not one range files use
    rocksdb::Options o;
    o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
    o.compression = rocksdb::kSnappyCompression;
    rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), o);
    std::mt19937 rng(3);
    if (!writer.Open(p).ok()) std::abort();
    for (int i = 0; i < kRecords; ++i) {
      if (!writer.Put(Key(i), Value(rng)).ok()) std::abort();
    }
    if (!writer.Finish().ok()) std::abort();
    return p;
  }();
  return path;
}

std::vector<std::string> SeekTargets() {
  std::mt19937 rng(5);
  std::vector<std::string> out;
  for (int i = 0; i < kSeeksPerIteration; ++i) out.push_back(Key(static_cast<int>(rng() % kRecords)));
  return out;
}

// The table, named for the block cache by its path as the range manager names range files.
std::unique_ptr<Reader> OpenOurs(const std::shared_ptr<BlockCache>& cache) {
  auto file = OpenLocalFile(TablePath());
  if (!file) std::abort();
  auto reader = Reader::Open(std::move(*file), cache, TablePath());
  if (!reader) {
    fmt::print(stderr, "open: {}\n", reader.error());
    std::abort();
  }
  return std::move(*reader);
}

rocksdb::Options RocksOptions(size_t cache) {
  rocksdb::BlockBasedTableOptions t;
  if (cache == 0) {
    t.no_block_cache = true;
  } else {
    t.block_cache = rocksdb::NewLRUCache(cache);
  }
  rocksdb::Options o;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

size_t WalkOurs(Reader& reader) {
  auto it = std::move(*reader.NewIterator());
  size_t bytes = 0;
  int n = 0;
  while (it->Next()) {
    bytes += it->UserKey().size() + it->Value()->size();
    ++n;
  }
  if (n != kRecords || it->Close()) std::abort();
  return bytes;
}

size_t WalkRocksDB(rocksdb::SstFileReader& reader) {
  std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(rocksdb::ReadOptions()));
  size_t bytes = 0;
  int n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    bytes += it->key().size() + it->value().size();
    ++n;
  }
  if (n != kRecords || !it->status().ok()) std::abort();
  return bytes;
}

// Walks every record of one open table, once per iteration: after the first walk a cache large
// enough serves every block.
void BM_IterateOurs(benchmark::State& state) {
  auto cache = BlockCache::New(static_cast<size_t>(state.range(0)));
  auto reader = OpenOurs(cache);
  for (auto _ : state) benchmark::DoNotOptimize(WalkOurs(*reader));
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_IterateRocksDB(benchmark::State& state) {
  rocksdb::SstFileReader reader(RocksOptions(static_cast<size_t>(state.range(0))));
  if (!reader.Open(TablePath()).ok()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(WalkRocksDB(reader));
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Opens the table anew for every walk, as the range manager does. Both readers key their block
// cache by the file, so with a cache large enough every walk after the first finds its blocks.
void BM_OpenIterateOurs(benchmark::State& state) {
  auto cache = BlockCache::New(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto reader = OpenOurs(cache);
    benchmark::DoNotOptimize(WalkOurs(*reader));
    if (reader->Close()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_OpenIterateRocksDB(benchmark::State& state) {
  const rocksdb::Options options = RocksOptions(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    rocksdb::SstFileReader reader(options);
    if (!reader.Open(TablePath()).ok()) std::abort();
    benchmark::DoNotOptimize(WalkRocksDB(reader));
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Seeks to random present keys on one open table, reading each record found.
void BM_SeekOurs(benchmark::State& state) {
  const auto targets = SeekTargets();
  auto cache = BlockCache::New(static_cast<size_t>(state.range(0)));
  auto reader = OpenOurs(cache);
  auto it = std::move(*reader->NewIterator());
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& t : targets) {
      if (!it->SeekGE(t)) std::abort();
      bytes += it->Value()->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kSeeksPerIteration);
}

void BM_SeekRocksDB(benchmark::State& state) {
  const auto targets = SeekTargets();
  rocksdb::SstFileReader reader(RocksOptions(static_cast<size_t>(state.range(0))));
  if (!reader.Open(TablePath()).ok()) std::abort();
  std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(rocksdb::ReadOptions()));
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& t : targets) {
      it->Seek(t);
      if (!it->Valid()) std::abort();
      bytes += it->value().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kSeeksPerIteration);
}

BENCHMARK(BM_IterateOurs)->Arg(0)->Arg(kBigCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateRocksDB)->Arg(0)->Arg(kBigCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenIterateOurs)->Arg(0)->Arg(kBigCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenIterateRocksDB)->Arg(0)->Arg(kBigCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeekOurs)->Arg(0)->Arg(kBigCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SeekRocksDB)->Arg(0)->Arg(kBigCache)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<vexmor::bench::RatioReporter::Pair> pairs;
  for (const char* op : {"Iterate", "OpenIterate", "Seek"}) {
    for (const char* arg : {"0", "67108864"}) {
      pairs.push_back({fmt::format("{} cache {}: ours / RocksDB", op, arg), fmt::format("BM_{}Ours/{}", op, arg),
                       fmt::format("BM_{}RocksDB/{}", op, arg)});
    }
  }
  // Written before any timing starts: made lazily, the table would be built inside the timed loop
  // of whichever benchmark a filter or the interleaving runs first.
  const std::string& table = TablePath();
  const int rc =
      vexmor::bench::RunWithRatios(argc, argv, std::move(pairs), "records",
                                   {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
  std::filesystem::remove(table);
  return rc;
}
