// The Redis driver against the same commands sent raw through the same client, on a server the
// benchmark starts for itself: Get against HGET, SetIf against the conditional-set script run by
// digest, a scan of 100 000 entries against the scan script paged by hand. The difference of each
// pair is the driver's own cost (keys, conditions, entries, errors) over the round trips.

#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "pkg/kv/redis/redis.h"
#include "pkg/kv/redis/scripts.h"
#include "test/support/ports.h"
#include "test/support/subprocess.h"

namespace vexmor::kv::redis {
namespace {

constexpr int kScanEntries = 100'000;
constexpr std::string_view kPartition = "bench";
constexpr std::string_view kWritePartition = "bench-writes";  // keeps the scanned partition at kScanEntries
const std::string kValue = "value-of-some-typical-length-0123456789";

std::string Key(int i) { return fmt::format("key-{:08d}", i); }

// One server for the whole run, filled once: the partition holds kScanEntries keys.
struct Fixture {
  std::unique_ptr<testing::Subprocess> server;
  std::shared_ptr<Store> store;

  Fixture() {
    const std::string binary = "/usr/bin/redis-server";
    if (!std::filesystem::exists(binary)) Die("redis-server is not installed; scripts/install-deps installs it");
    const int port = testing::UnusedLoopbackPort();
    server = std::make_unique<testing::Subprocess>(testing::SubprocessOptions{
        .args = {binary, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"},
        .env = testing::MinimalEnv()});
    if (!server->WaitForOutput("Ready to accept connections")) Die("redis-server did not start: " + server->Stdout());
    auto opened = NewStore(context::Background(), {.endpoint = "127.0.0.1:" + std::to_string(port)});
    if (!opened) Die(opened.error().Message());
    store = *opened;
    const std::string h = store->HashKey(kPartition), z = store->ZsetKey(kPartition);
    std::vector<std::string> keys;
    for (int i = 0; i < kScanEntries; ++i) keys.push_back(Key(i));
    for (int first = 0; first < kScanEntries; first += 1000) {
      std::vector<std::string_view> hset = {"HSET", h}, zadd = {"ZADD", z};
      for (int i = first; i < first + 1000; ++i) {
        hset.insert(hset.end(), {keys[i], kValue});
        zadd.insert(zadd.end(), {"0", keys[i]});
      }
      if (!store->client().DoArgs(context::Background(), h, hset) ||
          !store->client().DoArgs(context::Background(), h, zadd)) {
        Die("fill failed");
      }
    }
    // The raw references run the scripts by digest only.
    for (const auto* script : {&SetIfScript(), &ScanScript()}) {
      if (!store->client().Do(context::Background(), h, {"SCRIPT", "LOAD", script->Source()}))
        Die("script load failed");
    }
  }

  [[noreturn]] static void Die(const std::string& why) {
    fmt::print(stderr, "{}\n", why);
    std::exit(1);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_GetDriver(benchmark::State& state) {
  auto& store = *Shared().store;
  const Context ctx;
  const std::string key = Key(4242);
  for (auto _ : state) {
    auto got = store.Get(ctx, kPartition, key);
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetRaw(benchmark::State& state) {
  auto& store = *Shared().store;
  const Context ctx;
  const std::string h = store.HashKey(kPartition), key = Key(4242);
  for (auto _ : state) {
    auto got = store.client().Do(ctx, h, {"HGET", h, key});
    if (!got) state.SkipWithError(got.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}

// A read-modify-write cycle's write on one key: the predicate is what the last write stored.
const std::string kValues[2] = {"value-a-of-some-typical-length-0123456789",
                                "value-b-of-some-typical-length-0123456789"};

void BM_SetIfDriver(benchmark::State& state) {
  auto& store = *Shared().store;
  const Context ctx;
  const std::string key = "setif-driver";
  if (store.Set(ctx, kWritePartition, key, kValues[0])) std::abort();
  const Predicate predicates[2] = {Predicate::Bytes(kValues[0]), Predicate::Bytes(kValues[1])};
  size_t i = 0;
  for (auto _ : state) {
    if (Error err = store.SetIf(ctx, kWritePartition, key, kValues[(i + 1) % 2], predicates[i % 2])) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SetIfRaw(benchmark::State& state) {
  auto& store = *Shared().store;
  const Context ctx;
  const std::string h = store.HashKey(kWritePartition), z = store.ZsetKey(kWritePartition), key = "setif-raw";
  if (store.Set(ctx, kWritePartition, key, kValues[0])) std::abort();
  const std::string& sha = SetIfScript().Hash();
  size_t i = 0;
  for (auto _ : state) {
    auto reply = store.client().Do(ctx, h, {"EVALSHA", sha, "2", h, z, key, kValues[(i + 1) % 2], "V", kValues[i % 2]});
    if (!reply || reply->integer != 1) {
      state.SkipWithError("raw conditional set failed");
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Scan100kDriver(benchmark::State& state) {
  auto& store = *Shared().store;
  const Context ctx;
  for (auto _ : state) {
    auto it = *store.Scan(ctx, kPartition, {});
    int n = 0;
    while (it->Next()) ++n;
    if (n != kScanEntries) state.SkipWithError("short scan");
  }
  state.SetItemsProcessed(state.iterations() * kScanEntries);
}

// The same batches of 1000 by the scan script, each from just after the last key of the one before.
void BM_Scan100kRaw(benchmark::State& state) {
  auto& store = *Shared().store;
  const Context ctx;
  const std::string h = store.HashKey(kPartition), z = store.ZsetKey(kPartition);
  const std::string& sha = ScanScript().Hash();
  for (auto _ : state) {
    std::string min = "-";
    int n = 0;
    for (;;) {
      auto reply = store.client().Do(ctx, h, {"EVALSHA", sha, "2", h, z, min, "+", "1000"});
      if (!reply) {
        state.SkipWithError(reply.error().Message().c_str());
        break;
      }
      if (reply->elements.empty()) break;
      n += static_cast<int>(reply->elements.size() / 2);
      min = "(" + reply->elements[reply->elements.size() - 2].str;
    }
    if (n != kScanEntries) state.SkipWithError("short scan");
  }
  state.SetItemsProcessed(state.iterations() * kScanEntries);
}

// Rates by the wall clock: most of each operation is the server's and the network's time, which
// the process's CPU time would leave out.
BENCHMARK(BM_GetDriver)->UseRealTime();
BENCHMARK(BM_GetRaw)->UseRealTime();
BENCHMARK(BM_SetIfDriver)->UseRealTime();
BENCHMARK(BM_SetIfRaw)->UseRealTime();
BENCHMARK(BM_Scan100kDriver)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan100kRaw)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexmor::kv::redis

int main(int argc, char** argv) {
  std::vector<vexmor::bench::RatioReporter::Pair> pairs = {
      {"Get: driver / raw HGET", "BM_GetDriver", "BM_GetRaw"},
      {"SetIf: driver / raw script by digest", "BM_SetIfDriver", "BM_SetIfRaw"},
      {"Scan of 100k: driver / raw scan script", "BM_Scan100kDriver", "BM_Scan100kRaw"},
  };
  return vexmor::bench::RunWithRatios(argc, argv, std::move(pairs), "operations or entries",
                                      {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true"});
}
