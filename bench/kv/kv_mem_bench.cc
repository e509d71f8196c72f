// In-memory store operations, raw and through the metrics wrapper that every opened store is
// handed out in, so the wrapper's cost per operation shows as the difference of each pair.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/kv/mem/mem.h"
#include "pkg/kv/metrics_wrapper.h"

namespace vexmor::kv {
namespace {

constexpr int kScanEntries = 100'000;
constexpr std::string_view kPartition = "bench";

// The benchmarks pass their argument here: 0 measures the bare store, 1 the same kind of store
// behind the wrapper.
std::shared_ptr<Store> NewStore(bool wrapped) {
  auto store = *mem::Driver().Open(context::Background(), {});
  if (!wrapped) return store;
  return std::make_shared<StoreMetricsWrapper>(store, "mem", NewStoreMetrics());
}

// Zero padding keeps keys the same length and their byte order equal to numeric order: 4242 gives
// "key-00004242".
std::string Key(int i) { return fmt::format("key-{:08d}", i); }

void Fill(Store& store, int n) {
  const Context ctx;
  for (int i = 0; i < n; ++i) {
    // A failed write aborts, as a partly filled store would make the timings meaningless.
    if (store.Set(ctx, kPartition, Key(i), "value-of-some-typical-length-0123456789")) std::abort();
  }
}

void BM_Get(benchmark::State& state) {
  auto store = NewStore(state.range(0) != 0);
  Fill(*store, 10'000);
  const Context ctx;
  // One of the 10,000 filled keys, so the lookup finds an entry. It is formatted before the loop
  // to keep that cost out of the timing.
  const std::string key = Key(4242);
  for (auto _ : state) {
    auto got = store->Get(ctx, kPartition, key);
    benchmark::DoNotOptimize(got);
  }
  state.SetLabel(state.range(0) != 0 ? "wrapped" : "raw");
}

void BM_SetIf(benchmark::State& state) {
  auto store = NewStore(state.range(0) != 0);
  Fill(*store, 10'000);
  const Context ctx;
  const std::string key = Key(4242);
  const std::string values[2] = {"value-a-of-some-typical-length-0123456789",
                                 "value-b-of-some-typical-length-0123456789"};
  // Stores the value that the first iteration's predicate expects.
  if (store->Set(ctx, kPartition, key, values[0])) std::abort();
  // A read-modify-write cycle's write: the predicate is what the last write stored.
  const Predicate predicates[2] = {Predicate::Bytes(values[0]), Predicate::Bytes(values[1])};
  size_t i = 0;
  for (auto _ : state) {
    // The two values alternate: i = 0 writes values[1] over values[0], i = 1 writes values[0] over
    // values[1]. `i` advances only after a successful write, so the predicate keeps matching what
    // is stored.
    if (Error err = store->SetIf(ctx, kPartition, key, values[(i + 1) % 2], predicates[i % 2])) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    ++i;
  }
  state.SetLabel(state.range(0) != 0 ? "wrapped" : "raw");
}

void BM_Scan100k(benchmark::State& state) {
  auto store = NewStore(state.range(0) != 0);
  Fill(*store, kScanEntries);
  const Context ctx;
  for (auto _ : state) {
    // Opening the iterator is timed together with the full pass.
    auto it = *store->Scan(ctx, kPartition, {});
    int n = 0;
    while (it->Next()) ++n;
    if (n != kScanEntries) state.SkipWithError("short scan");
  }
  // Counts entries, not scans: 3 iterations report 300,000 items.
  state.SetItemsProcessed(state.iterations() * kScanEntries);
  state.SetLabel(state.range(0) != 0 ? "wrapped" : "raw");
}

BENCHMARK(BM_Get)->Arg(0)->Arg(1);
BENCHMARK(BM_SetIf)->Arg(0)->Arg(1);
BENCHMARK(BM_Scan100k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexmor::kv

BENCHMARK_MAIN();
