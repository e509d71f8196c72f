// What the local driver costs on top of the engine it wraps. Each workload runs three ways in one
// process: through the in-memory driver (the floor of the interface), through the local driver,
// and against RocksDB directly doing the same work the driver does (one optimistic transaction
// per conditional write; a bounded iterator that copies keys and values out). The local driver
// and direct RocksDB run both on disk and in RocksDB's in-memory environment; the ratio
// local / rocksdb of the same storage is the driver's own overhead.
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

std::shared_ptr<kv::Store> OpenStore(const std::string& driver, Storage storage, const std::string& name) {
  Result<std::shared_ptr<kv::Store>> store;
  if (driver == "mem") {
    store = kv::mem::Driver().Open({}, {});
  } else {
    const std::string path = storage == Storage::kMemory ? "memory:" + name : BenchDir() + "/local-" + name;
    store = kv::local::Driver().Open({}, {.type = "local", .local = kv::kvparams::Local{.path = path}});
  }
  if (!store) throw std::runtime_error(store.error().Message());
  return *store;
}

// RocksDB opened the way the driver opens it, with its own in-memory environment when asked.
struct RawDB {
  std::unique_ptr<rocksdb::Env> env;
  std::unique_ptr<rocksdb::OptimisticTransactionDB> db;

  RawDB(Storage storage, const std::string& name) {
    rocksdb::Options options;
    options.create_if_missing = true;
    std::string dir = BenchDir() + "/raw-" + name;
    if (storage == Storage::kMemory) {
      env.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
      options.env = env.get();
      dir = "/raw";
      (void)env->CreateDirIfMissing(dir);
    }
    rocksdb::OptimisticTransactionDB* opened = nullptr;
    const rocksdb::Status status = rocksdb::OptimisticTransactionDB::Open(options, dir, &opened);
    if (!status.ok()) throw std::runtime_error(status.ToString());
    db.reset(opened);
  }
  ~RawDB() { db.reset(); }
};

std::string RawKey(int i) { return kPartition + "/" + Key(i); }

// ---- SetIf ----

void StoreSetIf(benchmark::State& state, const std::string& driver, Storage storage) {
  auto store = OpenStore(driver, storage, "setif");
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
  RawDB raw(storage, "setif");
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
  auto store = OpenStore(driver, storage, "scan");
  for (int i = 0; i < kScanEntries; ++i) {
    if (store->Set({}, kPartition, Key(i), Value(i, 0))) state.SkipWithError("populate");
  }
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
  RawDB raw(storage, "scan");
  for (int i = 0; i < kScanEntries; ++i) (void)raw.db->Put(rocksdb::WriteOptions(), RawKey(i), Value(i, 0));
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

BENCHMARK_MAIN();
