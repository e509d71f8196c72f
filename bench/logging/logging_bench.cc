// Cost of a logging call that the level hides, and of a written five-field line, with the heap
// allocations each makes (counted by replacing the global operator new).

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "pkg/logging/logging.h"

namespace {

// Counts calls for the whole process, whichever thread makes them, so only the difference between
// two loads means anything. Relaxed order is enough because no other data is published through the
// counter.
std::atomic<int64_t> allocations{0};

// malloc(0) may return null, which would pass for exhausted memory here, so a request for zero
// bytes asks for one.
void* CountedAlloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
// Every replaced new takes its memory from malloc, so the matching deletes have to be replaced
// along with it and release through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vexmor::logging {
namespace {

using namespace std::chrono_literals;

class NullWriter final : public LineWriter {
 public:
  vexmor::Error WriteLine(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

Logger FiveFieldLogger() {
  return ContextUnavailable().WithFields(
      {{"repository", "repo-1"}, {"branch", "main"}, {"attempt", 3}, {"dry_run", false}, {"took", 1500ms}});
}

// The caller loads before once its setup is done. kAvgIterations divides the difference by the
// iteration count: 3000 allocations over 1000 iterations show as 3.
void ReportAllocations(benchmark::State& state, int64_t before) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_DisabledDebug(benchmark::State& state) {
  SetOutputWriters({std::make_shared<NullWriter>()});
  SetLevel("info");
  const Logger log = FiveFieldLogger();
  const std::string id = "mirror-42";
  int64_t i = 0;
  const int64_t before = allocations.load();
  for (auto _ : state) {
    // The arguments are evaluated before the call, so ++i and AsText are paid for even though the
    // level hides the line.
    log.Debugf("synced {} in round {} after {}", id, ++i, text::AsText(20ms));
    log.Debug("synced ", id);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_DisabledDebug);

void BM_EnabledFiveFieldLine(benchmark::State& state) {
  SetOutputWriters({std::make_shared<NullWriter>()});
  SetOutputFormat(state.range(0) == 0 ? "text" : "json");
  SetLevel("info");
  const Logger log = FiveFieldLogger();
  const std::string id = "mirror-42";
  int64_t i = 0;
  const int64_t before = allocations.load();
  for (auto _ : state) log.Infof("synced {} in round {}", id, ++i);
  // Runs ahead of SetLabel so that nothing the label allocates is counted.
  ReportAllocations(state, before);
  state.SetLabel(state.range(0) == 0 ? "text" : "json");
}
// Argument 0 runs the text format and 1 the JSON format.
BENCHMARK(BM_EnabledFiveFieldLine)->Arg(0)->Arg(1);

}  // namespace
}  // namespace vexmor::logging

BENCHMARK_MAIN();
