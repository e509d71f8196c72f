// Writing and reading a checkpoint of 100,000 adds (plus its metaData and protocol rows) through
// the checkpoint writer and reader, in memory, against DuckDB on one thread reading the same file
// and writing the same rows (COPY from a table loaded before the clock starts), and hyparquet
// reading it. Then the same for single columns of each kind the checkpoint holds (strings, int64,
// booleans, a struct holding a map) through the Parquet rows API. Prints rows per second of each,
// and each ratio ours / reference from the medians of repetitions run in random order. Ours and
// DuckDB are timed in CPU seconds (DuckDB's inside its node process): on a machine shared with
// other work the wall clock measures the load as much as the code. hyparquet's figure is its wall
// time, as before.
//
// Files for the references go to the temporary directory (TMPDIR) and are removed at the end.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/delta_files.h"
#include "bench/support/duckdb_parquet.h"
#include "bench/support/hyparquet_read.h"
#include "bench/support/ratio_reporter.h"
#include "deltorn/checkpoint/action_marshaller.h"
#include "deltorn/checkpoint/checkpoint_reader.h"
#include "deltorn/checkpoint/checkpoint_writer.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/writer.h"

namespace {

using namespace deltorn;
using vexmor::Result;

// Measures our checkpoint and Parquet code against other readers and writers on identical data.
// One list of actions is written once into an in-memory bucket; our reader reads it from there,
// and the same bytes are copied to a temporary file for the references. The column benchmarks
// repeat this pattern for each entry of kColumnKinds, whose index is the benchmark argument.
// Shared inputs are function-local statics, built on first use and destroyed at normal exit, which
// is also when the temporary files are removed. Any failure of our own code aborts the run, so a
// broken pass never yields a figure.
constexpr int kAdds = 100000;

// Objects held in memory; a writer's object appears when it closes.
class MemBucket final : public checkpoint::Bucket {
 public:
  Result<bool> Exists(std::string_view key) override { return objects_.contains(std::string(key)); }
  Result<std::unique_ptr<vexmor::parquet::Source>> NewReader(std::string_view key) override {
    // A key that no closed writer has stored makes at() throw; it does not come back as an error
    // Result.
    return std::make_unique<vexmor::parquet::MemorySource>(objects_.at(std::string(key)));
  }
  // The writer collects the data in itself and moves it into the map on Close, so a half-written
  // object can't be seen. It keeps a plain pointer to the bucket, which must therefore outlive it,
  // and its own copy of the key, since the view may not last beyond this call.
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

// Built once, in the order metaData, protocol, adds: 2 + 100,000 = 100,002 entries. The benchmarks
// take their expected row count from this size, so rows added here need no change elsewhere.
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

// Follows Delta's naming of checkpoints, the version padded to 20 digits, here version 100.
// Writing, reading and copying to disk all look the object up by this one key.
constexpr const char* kName = "00000000000000000100.checkpoint.parquet";

void Write(MemBucket& bucket) {
  // The shared_ptr has a deleter that does nothing, because the caller owns the bucket, which may
  // live on its stack. This holds as long as the writer, local to this function, is gone before
  // the bucket.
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
    // A new bucket for each iteration, so that every pass stores into an empty map and the
    // previous output is freed.
    MemBucket bucket;
    Write(bucket);
    benchmark::DoNotOptimize(bucket.objects_);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Actions().size()));
}

void BM_ReadOurs(benchmark::State& state) {
  auto* bucket = &Written();
  // The factory ignores the URL it is given and hands out the shared bucket, again without
  // ownership. The reader is made before the loop, so opening and reading the checkpoint is what
  // gets timed.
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
    // The loop above ends at the first empty result, whatever the cause. Comparing the count keeps
    // a read that stopped early from passing as a fast one.
    if (rows != static_cast<int64_t>(Actions().size())) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Actions().size()));
}

// The checkpoint as a file, for the references.
struct CheckpointFile {
  CheckpointFile()
      : path((std::filesystem::temp_directory_path() / fmt::format("checkpoint-bench-{}.parquet", ::getpid()))
                 .string()) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before anyone gets its path.
    std::ofstream(path, std::ios::binary) << Written().objects_.at(kName);
  }
  ~CheckpointFile() { std::filesystem::remove(path); }
  const std::string path;
};

const std::string& CheckpointPath() {
  static const CheckpointFile file;
  return file.path;
}

void BM_ReadHyparquet(benchmark::State& state) {
  vexmor::bench::ReadWithHyparquet(state, CheckpointPath(), static_cast<int64_t>(Actions().size()));
}
void BM_ReadDuckDb(benchmark::State& state) {
  vexmor::bench::ReadWithDuckDb(state, CheckpointPath(), static_cast<int64_t>(Actions().size()));
}
// DuckDB is given the file our writer made as the source of its rows, so both sides write the same
// content.
void BM_WriteDuckDb(benchmark::State& state) {
  vexmor::bench::WriteWithDuckDb(state, CheckpointPath(), static_cast<int64_t>(Actions().size()));
}

// Single columns of the kinds the checkpoint holds, 100,000 rows each, from the same sample adds.
namespace vp = vexmor::parquet;

// One column layout to measure. The names and value types that row produces must match schema; row
// is a plain function pointer, so the lambdas below can't capture anything.
struct ColumnKind {
  const char* name;
  const char* schema;
  vp::Row (*row)(const action::AddFile& add, int i);
};

// The position in this array is the benchmark argument: "BM_ColumnReadOurs/2" reads the booleans.
// Reordering the entries changes what those names mean.
const ColumnKind kColumnKinds[] = {
    {"strings", "message m { required binary path (STRING); }",
     [](const action::AddFile& a, int) {
       return vp::Row{{"path", vp::Value{a.Path}}};
     }},
    {"int64", "message m { required int64 size; }",
     [](const action::AddFile& a, int) {
       return vp::Row{{"size", vp::Value{a.Size}}};
     }},
    {"booleans", "message m { required boolean dataChange; }",
     [](const action::AddFile&, int i) {
       // Gives false, true, true, false and so on: a third of the rows are false, so the column is
       // not one constant run.
       return vp::Row{{"dataChange", vp::Value{i % 3 != 0}}};
     }},
    {"struct+map", R"(message m {
       optional group add {
         required binary path (STRING);
         required group partitionValues (MAP) {
           repeated group key_value { required binary key (STRING); optional binary value (STRING); }
         }
         required int64 size;
       }
     })",
     [](const action::AddFile& a, int) {
       vp::List entries;
       // Parquet stores a map as a repeated key_value group, so each entry becomes one list
       // element with a key and a value. The map and its values are dereferenced directly, so this
       // builder suits only adds that have them set.
       for (const auto& [k, v] : *a.PartitionValues) {
         entries.push_back(vp::Value{vp::Group{{"key", vp::Value{k}}, {"value", vp::Value{*v}}}});
       }
       vp::Group add{{"path", vp::Value{a.Path}},
                     {"partitionValues", vp::Value{vp::Group{{"key_value", vp::Value{std::move(entries)}}}}},
                     {"size", vp::Value{a.Size}}};
       return vp::Row{{"add", vp::Value{std::move(add)}}};
     }},
};

// A kind's rows, its file written by us, and that file in the temporary directory.
struct ColumnData {
  // The file name takes the kind's index from the distance between its address and the start of
  // kColumnKinds, so the argument must be a reference to an element of that array, not to a copy.
  explicit ColumnData(const ColumnKind& kind)
      : schema(*vp::ParseSchemaDefinition(kind.schema)),
        path((std::filesystem::temp_directory_path() /
              fmt::format("checkpoint-bench-{}-{}.parquet", ::getpid(), &kind - kColumnKinds))
                 .string()) {
    for (int i = 0; i < kAdds; ++i) rows.push_back(kind.row(vexmor::bench::SampleAddFile(i), i));
    file = WriteFile(schema, rows);
    std::ofstream(path, std::ios::binary) << file;
  }
  ~ColumnData() { std::filesystem::remove(path); }

  static std::string WriteFile(const vp::Schema& schema, const std::vector<vp::Row>& rows) {
    vp::StringSink sink;
    // The writer gets a schema of its own, made from the root, so the caller's stays usable for
    // the next file.
    auto writer = vp::FileWriter::Open(&sink, *vp::Schema::FromRoot(schema.Root()));
    if (!writer) std::abort();
    for (const auto& row : rows) {
      if ((*writer)->Write(row)) std::abort();
    }
    // A Parquet file ends with its footer, so the sink's data is a readable file only after Close.
    if ((*writer)->Close()) std::abort();
    return sink.Data();
  }

  vp::Schema schema;
  std::vector<vp::Row> rows;
  std::string file;
  const std::string path;
};

const ColumnData& Column(int64_t kind) {
  static std::map<int64_t, ColumnData> data;
  auto it = data.find(kind);
  // The element is built in place inside the map. A temporary that was copied in would delete the
  // file from its destructor while the copy still named it. Map nodes don't move, so references
  // returned earlier stay valid when another kind is added.
  if (it == data.end()) it = data.try_emplace(kind, kColumnKinds[kind]).first;
  return it->second;
}

void BM_ColumnWriteOurs(benchmark::State& state) {
  const ColumnData& c = Column(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ColumnData::WriteFile(c.schema, c.rows));
  state.SetItemsProcessed(state.iterations() * kAdds);
}

void BM_ColumnReadOurs(benchmark::State& state) {
  const ColumnData& c = Column(state.range(0));
  for (auto _ : state) {
    // Opening is part of each iteration, so the time includes reading the file's metadata as well
    // as its rows.
    auto reader = vp::FileReader::Open(std::make_unique<vp::MemorySource>(c.file));
    if (!reader) std::abort();
    int64_t rows = 0;
    for (auto row = (*reader)->Next(); row; row = (*reader)->Next()) {
      benchmark::DoNotOptimize(*row);
      ++rows;
    }
    if (rows != kAdds) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kAdds);
}

void BM_ColumnWriteDuckDb(benchmark::State& state) {
  vexmor::bench::WriteWithDuckDb(state, Column(state.range(0)).path, kAdds);
}
void BM_ColumnReadDuckDb(benchmark::State& state) {
  vexmor::bench::ReadWithDuckDb(state, Column(state.range(0)).path, kAdds);
}

// Registers one run per entry of kColumnKinds; with Pairs looping over the same array, a new kind
// is benchmarked and compared without further changes.
void ColumnKinds(benchmark::internal::Benchmark* b) {
  for (size_t k = 0; k < std::size(kColumnKinds); ++k) b->Arg(static_cast<int64_t>(k));
}

BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
// With manual time the figure is what the helper reports, not this process's own clock, as the
// work is done in another process. One fixed iteration stops the library from repeating the call
// to fill its minimum time.
BENCHMARK(BM_WriteDuckDb)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDuckDb)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHyparquet)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColumnWriteOurs)->Apply(ColumnKinds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColumnWriteDuckDb)->Apply(ColumnKinds)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColumnReadOurs)->Apply(ColumnKinds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColumnReadDuckDb)->Apply(ColumnKinds)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

std::vector<vexmor::bench::RatioReporter::Pair> Pairs() {
  std::vector<vexmor::bench::RatioReporter::Pair> pairs{
      {"Write checkpoint rows: ours / DuckDB", "BM_WriteOurs", "BM_WriteDuckDb"},
      {"Read checkpoint rows: ours / DuckDB", "BM_ReadOurs", "BM_ReadDuckDb"},
      {"Read checkpoint rows: ours / hyparquet", "BM_ReadOurs", "BM_ReadHyparquet"}};
  // Each kind adds an encode and a decode pair, so four kinds give 3 + 4 * 2 = 11 pairs. The names
  // must match the registered functions and arguments: for k = 3, "BM_ColumnWriteOurs/3" is set
  // against "BM_ColumnWriteDuckDb/3".
  for (size_t k = 0; k < std::size(kColumnKinds); ++k) {
    pairs.push_back({fmt::format("Encode {} rows: ours / DuckDB", kColumnKinds[k].name),
                     fmt::format("BM_ColumnWriteOurs/{}", k), fmt::format("BM_ColumnWriteDuckDb/{}", k)});
    pairs.push_back({fmt::format("Decode {} rows: ours / DuckDB", kColumnKinds[k].name),
                     fmt::format("BM_ColumnReadOurs/{}", k), fmt::format("BM_ColumnReadDuckDb/{}", k)});
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  return vexmor::bench::RunWithRatios(argc, argv, Pairs(), "rows",
                                      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
