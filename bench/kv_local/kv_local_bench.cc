// What the local driver costs on top of the engine it wraps. Each workload runs three ways in one
// process: through the in-memory driver (the floor of the interface), through the local driver,
// and against RocksDB directly doing the same work the driver does (one optimistic transaction
// per conditional write; a bounded iterator that copies keys and values out). Both drivers are
// opened through a driver registry, so that their stores come in the metrics wrapper the service
// always hands out. The local driver and direct RocksDB run both on disk and in RocksDB's
// in-memory environment; the ratio local / rocksdb of the same storage is the driver's own
// overhead.
//
// Every run of a benchmark function starts from a database of its own, removed when it ends:
// reopening one path would add the table files of earlier runs to the next one's reads, unevenly
// between the two sides. On disk, both sides close and reopen the database after populating it,
// so that the scan reads table files as a store does after a restart; in memory the entries stay
// in the engine's write buffer.
//
//   SetIf: a read-modify-write of one of 1000 keys, the predicate being the value last written.
//   Scan:  one pass over a partition of 100k entries (16-byte keys, 100-byte values).

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rocksdb/env.h>
#include <rocksdb/utilities/optimistic_transaction_db.h>
#include <rocksdb/utilities/transaction.h>

#include "bench/support/ratio_reporter.h"
#include "pkg/kv/driver.h"
#include "pkg/kv/local/local.h"
#include "pkg/kv/mem/mem.h"

namespace {

using namespace vexmor;

constexpr int kSetIfKeys = 1000;
constexpr int kScanEntries = 100'000;
const std::string kPartition = "bench";

std::string Key(int i) { return fmt::format("key-{:012d}", i); }
std::string Value(int i, int version) { return fmt::format("{:0>100}", fmt::format("{}-{}", i, version)); }

// A directory that lives as long as the process, removed at exit. Its name is never destroyed: the
// exit handler, registered while the name is made, runs after every static destructor of later
// construction, and would otherwise read a destroyed string and leave the directory behind.
const std::string& BenchDir() {
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexmor-kv-bench-XXXXXX").string();
    auto* made = new std::string(::mkdtemp(tmpl.data()));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(BenchDir(), ec);
    });
    return made;
  }();
  return *dir;
}

enum class Storage { kMemory, kDisk };

// The database of one run of a benchmark function: a name no other run uses, and on disk a
// directory under BenchDir() that is removed when the run ends.
class RunDatabase {
 public:
  RunDatabase(std::string_view what, Storage storage) : storage_(storage) {
    static int runs = 0;
    name_ = fmt::format("{}-{}", what, ++runs);
    if (storage == Storage::kDisk) dir_ = BenchDir() + "/" + name_;
  }
  ~RunDatabase() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  RunDatabase(const RunDatabase&) = delete;
  RunDatabase& operator=(const RunDatabase&) = delete;

  Storage storage() const { return storage_; }
  const std::string& name() const { return name_; }
  // The directory on disk; empty in memory.
  const std::string& dir() const { return dir_; }

 private:
  Storage storage_;
  std::string name_;
  std::string dir_;
};

// The registry the service opens its stores through, with both drivers: every store it opens
// comes in the metrics wrapper.
kv::DriverRegistry& Drivers() {
  static auto* registry = [] {
    auto* drivers = new kv::DriverRegistry(kv::NewStoreMetrics());
    kv::mem::RegisterDriver(*drivers);
    kv::local::RegisterDriver(*drivers);
    return drivers;
  }();
  return *registry;
}

std::shared_ptr<kv::Store> OpenStore(const std::string& driver, const RunDatabase& database) {
  kv::kvparams::Config config{.type = driver};
  if (driver == kv::local::kDriverName) {
    const std::string path = database.storage() == Storage::kMemory
                                 ? std::string(kv::local::kMemoryPrefix) + database.name()
                                 : database.dir();
    config.local = kv::kvparams::Local{.path = path};
  }
  auto store = Drivers().Open({}, config);
  if (!store) throw std::runtime_error(store.error().Message());
  return *store;
}

// Populates a store with `count` entries of version 0; on disk it is then closed, which writes its
// entries into table files, and opened again.
std::shared_ptr<kv::Store> PopulatedStore(benchmark::State& state, const std::string& driver,
                                          const RunDatabase& database, int count) {
  auto store = OpenStore(driver, database);
  for (int i = 0; i < count; ++i) {
    if (store->Set({}, kPartition, Key(i), Value(i, 0))) state.SkipWithError("populate");
  }
  if (database.storage() == Storage::kMemory) return store;
  store->Close();
  return OpenStore(driver, database);
}

// RocksDB opened the way the driver opens it, with its own in-memory environment when asked. Read
// options are the engine's defaults on both sides (checksums verified, the same read-ahead); the
// driver's other settings (integrity checks at open, recovery, commit-validation buckets) change
// nothing a scan or a transaction of one key does.
struct RawDB {
  std::unique_ptr<rocksdb::Env> env;
  std::unique_ptr<rocksdb::OptimisticTransactionDB> db;
  std::string dir;

  explicit RawDB(const RunDatabase& database) : dir(database.dir()) {
    if (database.storage() == Storage::kMemory) {
      env.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
      dir = "/raw";
      (void)env->CreateDirIfMissing(dir);
    }
    Open();
  }
  ~RawDB() { db.reset(); }

  void Open() {
    rocksdb::Options options;
    options.create_if_missing = true;
    options.env = env ? env.get() : rocksdb::Env::Default();
    rocksdb::OptimisticTransactionDB* opened = nullptr;
    const rocksdb::Status status = rocksdb::OptimisticTransactionDB::Open(options, dir, &opened);
    if (!status.ok()) throw std::runtime_error(status.ToString());
    db.reset(opened);
  }

  // What the driver does when its last store closes and the next opens: the write buffer goes
  // into a table file and the database is opened afresh. Only on disk: in memory the driver's
  // content ends with its last store.
  void Reopen() {
    if (env) return;
    if (const rocksdb::Status status = db->Flush(rocksdb::FlushOptions()); !status.ok()) {
      throw std::runtime_error(status.ToString());
    }
    db.reset();
    Open();
  }
};

std::string RawKey(int i) { return kPartition + "/" + Key(i); }

// ---- SetIf ----

void StoreSetIf(benchmark::State& state, const std::string& driver, Storage storage) {
  RunDatabase database("setif", storage);
  auto store = OpenStore(driver, database);
  std::vector<std::string> current(kSetIfKeys);
  for (int i = 0; i < kSetIfKeys; ++i) {
    current[i] = Value(i, 0);
    if (store->Set({}, kPartition, Key(i), current[i])) state.SkipWithError("populate");
  }
  int version = 1;
  int i = 0;
  for (auto _ : state) {
    std::string next = Value(i, version);
    if (store->SetIf({}, kPartition, Key(i), next, kv::Predicate::Bytes(current[i]))) {
      state.SkipWithError("SetIf failed");
      break;
    }
    current[i] = std::move(next);
    if (++i == kSetIfKeys) {
      i = 0;
      ++version;
    }
  }
  state.SetItemsProcessed(state.iterations());
  store->Close();
}

void RawSetIf(benchmark::State& state, Storage storage) {
  RunDatabase database("raw-setif", storage);
  RawDB raw(database);
  std::vector<std::string> current(kSetIfKeys);
  for (int i = 0; i < kSetIfKeys; ++i) {
    current[i] = Value(i, 0);
    (void)raw.db->Put(rocksdb::WriteOptions(), RawKey(i), current[i]);
  }
  int version = 1;
  int i = 0;
  for (auto _ : state) {
    std::string next = Value(i, version);
    std::unique_ptr<rocksdb::Transaction> txn(raw.db->BeginTransaction(rocksdb::WriteOptions()));
    const std::string key = RawKey(i);
    std::string stored;
    if (!txn->GetForUpdate(rocksdb::ReadOptions(), key, &stored).ok() || stored != current[i] ||
        !txn->Put(key, next).ok() || !txn->Commit().ok()) {
      state.SkipWithError("transaction failed");
      break;
    }
    current[i] = std::move(next);
    if (++i == kSetIfKeys) {
      i = 0;
      ++version;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Scan ----

void StoreScan(benchmark::State& state, const std::string& driver, Storage storage) {
  RunDatabase database("scan", storage);
  auto store = PopulatedStore(state, driver, database, kScanEntries);
  for (auto _ : state) {
    auto it = store->Scan({}, kPartition, {});
    if (!it) {
      state.SkipWithError("scan failed");
      break;
    }
    int64_t n = 0;
    while ((*it)->Next()) {
      benchmark::DoNotOptimize((*it)->Entry()->value.data());
      ++n;
    }
    if (n != kScanEntries || (*it)->Err()) state.SkipWithError("short scan");
  }
  state.SetItemsProcessed(state.iterations() * kScanEntries);
  store->Close();
}

void RawScan(benchmark::State& state, Storage storage) {
  RunDatabase database("raw-scan", storage);
  RawDB raw(database);
  for (int i = 0; i < kScanEntries; ++i) (void)raw.db->Put(rocksdb::WriteOptions(), RawKey(i), Value(i, 0));
  raw.Reopen();
  const std::string prefix = kPartition + "/";
  std::string upper = prefix;
  upper.back() = '/' + 1;
  for (auto _ : state) {
    rocksdb::Slice bound(upper);
    rocksdb::ReadOptions options;
    options.iterate_upper_bound = &bound;
    std::unique_ptr<rocksdb::Iterator> it(raw.db->NewIterator(options));
    std::string key, value;
    int64_t n = 0;
    for (it->Seek(prefix); it->Valid(); it->Next()) {
      key.assign(it->key().data() + prefix.size(), it->key().size() - prefix.size());
      value.assign(it->value().data(), it->value().size());
      benchmark::DoNotOptimize(value.data());
      ++n;
    }
    if (n != kScanEntries || !it->status().ok()) state.SkipWithError("short scan");
  }
  state.SetItemsProcessed(state.iterations() * kScanEntries);
}

BENCHMARK_CAPTURE(StoreSetIf, mem, std::string("mem"), Storage::kMemory);
BENCHMARK_CAPTURE(StoreSetIf, local_memory, std::string("local"), Storage::kMemory);
BENCHMARK_CAPTURE(RawSetIf, rocksdb_memory, Storage::kMemory);
BENCHMARK_CAPTURE(StoreSetIf, local_disk, std::string("local"), Storage::kDisk);
BENCHMARK_CAPTURE(RawSetIf, rocksdb_disk, Storage::kDisk);

BENCHMARK_CAPTURE(StoreScan, mem, std::string("mem"), Storage::kMemory)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StoreScan, local_memory, std::string("local"), Storage::kMemory)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RawScan, rocksdb_memory, Storage::kMemory)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(StoreScan, local_disk, std::string("local"), Storage::kDisk)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RawScan, rocksdb_disk, Storage::kDisk)->Unit(benchmark::kMillisecond);

}  // namespace

// Rates by CPU time, the default: every side runs in this process, and CPU time leaves out the
// time other work on a shared machine takes the core away.
int main(int argc, char** argv) {
  return vexmor::bench::RunWithRatios(
      argc, argv,
      {{"SetIf, memory: local / rocksdb", "StoreSetIf/local_memory", "RawSetIf/rocksdb_memory"},
       {"SetIf, disk: local / rocksdb", "StoreSetIf/local_disk", "RawSetIf/rocksdb_disk"},
       {"Scan of 100k, memory: local / rocksdb", "StoreScan/local_memory", "RawScan/rocksdb_memory"},
       {"Scan of 100k, disk: local / rocksdb", "StoreScan/local_disk", "RawScan/rocksdb_disk"}},
      "operations or entries", {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
