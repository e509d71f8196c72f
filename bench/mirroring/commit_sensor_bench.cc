// One cycle of the commit sensor over a fresh mirror of 10,000 branches with three commits each,
// through the service's HTTP client against fake vexmor servers on loopback: every branch is
// listed, read at the destination, checked for a pending promotion, its log read, its commits
// copied and its head requested. Reports branches per second and the process's peak memory.
//
// The two fakes run in a child process, so that their state and request logs stay out of the
// memory measured here: what is measured is the sensor, its client and the stores. peak_rss_MiB is
// the process's peak so far; rss_growth_MiB is how far the cycle raised it, which only the first of
// several repetitions shows in full.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "pkg/kv/mem/mem.h"
#include "services/mirroring/commit_sensor.h"
#include "services/mirroring/commit_sensor_testing.h"
#include "services/vexmorapi/vexmorapi.h"
#include "test/fakevexmor/fake_vexmor.h"

namespace vexmor::mirroring {
namespace {

using namespace std::chrono_literals;
using test::fakevexmor::FakeVexmor;

constexpr int kCommitsPerBranch = 3;

class NullWriter final : public logging::LineWriter {
 public:
  Error WriteLine(std::string_view) override { return {}; }
};

int64_t PeakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The source and destination servers, served by a child process seeded with the source branches.
// The child ends when this object closes its end of the pipe, or when this process dies.
class FakeRegions {
 public:
  FakeRegions(int branches) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_child[1]);
      close(from_child[0]);
      Serve(branches, to_child[0], from_child[1]);
      _exit(0);
    }
    close(to_child[0]);
    close(from_child[1]);
    keep_alive_ = to_child[1];
    FILE* in = fdopen(from_child[0], "r");
    int source_port = 0;
    int dest_port = 0;
    if (in != nullptr && fscanf(in, "%d %d", &source_port, &dest_port) == 2) {
      source_url_ = fmt::format("http://127.0.0.1:{}", source_port);
      dest_url_ = fmt::format("http://127.0.0.1:{}", dest_port);
    }
    if (in != nullptr) fclose(in);
  }
  ~FakeRegions() {
    if (keep_alive_ >= 0) close(keep_alive_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  FakeRegions(const FakeRegions&) = delete;
  FakeRegions& operator=(const FakeRegions&) = delete;

  bool Ready() const { return !source_url_.empty(); }
  const std::string& SourceURL() const { return source_url_; }
  const std::string& DestURL() const { return dest_url_; }

 private:
  static void Serve(int branches, int wait_fd, int ports_fd) {
    FakeVexmor source;
    FakeVexmor dest;
    source.AddRepository("src", "mem://src", "main", /*bare=*/true);
    dest.AddRepository("mirror", "mem://mirror", "main", /*bare=*/true);
    for (int b = 0; b < branches; ++b) {
      const std::string branch = fmt::format("feature/{:05}", b);
      for (int c = 0; c < kCommitsPerBranch; ++c) source.Commit("src", branch, "change");
    }
    const std::string ports = fmt::format("{} {}\n", source.Port(), dest.Port());
    if (write(ports_fd, ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) return;
    char byte;
    while (read(wait_fd, &byte, 1) > 0) {
    }
  }

  pid_t pid_ = -1;
  int keep_alive_ = -1;
  std::string source_url_;
  std::string dest_url_;
};

std::shared_ptr<vexmorapi::APIVexmorClient> ClientOf(const std::string& url) {
  auto endpoint = api::apiruntime::ParseURL(url);
  if (!endpoint) return nullptr;
  auto generated = vexmorapi::GetClient("", "", {}, *endpoint);
  if (!generated) return nullptr;
  return vexmorapi::NewAPIVexmorClient(*generated, {});
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void BM_FirstCycleOfANewMirror(benchmark::State& state) {
  const int branches = static_cast<int>(state.range(0));
  logging::SetOutputWriters({std::make_shared<NullWriter>()});
  logging::SetLevel("info");  // as in production: one line per new branch, no debug formatting
  for (auto _ : state) {
    // fork copies only the calling thread: anything else running here would be lost in the child.
    if (ThreadsOfThisProcess() != 1) {
      state.SkipWithError("other threads run before the fork");
      break;
    }
    FakeRegions regions(branches);
    if (!regions.Ready()) {
      state.SkipWithError("the fake servers did not start");
      break;
    }
    const Context background;
    auto store = *kv::mem::Driver().Open(background, {});
    auto registry = std::make_shared<repoman::KVService>(store, "org-1");
    auto promotions = std::make_shared<db::KVPromotionController>(store);
    if (!testing::AddCreatedMirror(background, *registry, "mem://mirror")) {
      state.SkipWithError("cannot register the mirror");
      break;
    }
    Configuration cfg;  // the service's defaults: pages of 1000, 10 branch workers
    cfg.Region = "eu";
    cfg.ListMirrorsPageSize = 1000;
    cfg.CommitSensor = {.ProcessBranchesDuration = "1m",
                        .BranchesScannerConcurrencyLimit = 10,
                        .ListBranchPageSize = 1000,
                        .LogCommitPageSize = 1000};
    auto clock = std::make_shared<clock::ManualClock>();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto sensor = NewCommitSensor(ctx, logging::ContextUnavailable(), promotions, registry,
                                  {{"us", ClientOf(regions.SourceURL())}}, cfg, ClientOf(regions.DestURL()), clock)
                      .value();
    std::jthread loop([&] { sensor->StartSyncChanges(); });
    if (!clock->AwaitSleepers(1)) {
      state.SkipWithError("the scan loop did not start");
      cancel();
      break;
    }
    const int64_t rss_before = PeakRSSKiB();
    const int64_t sleeps = clock->Sleeps();
    const auto start = std::chrono::steady_clock::now();
    clock->Advance(1min);
    const bool scanned = clock->AwaitSleeps(sleeps + 1, std::chrono::minutes(30));
    while (scanned && sensor->Pending() > 0) std::this_thread::sleep_for(1ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const int64_t rss_after = PeakRSSKiB();
    cancel();
    sensor->Wait();
    loop.join();

    int64_t requested = 0;
    if (auto it = promotions->Scan(background)) {
      while ((*it)->Next()) ++requested;
    }
    if (!scanned || requested != branches) {
      state.SkipWithError(fmt::format("{} of {} branches requested", requested, branches).c_str());
      break;
    }
    state.SetIterationTime(took.count());
    state.counters["branches_per_second"] = static_cast<double>(branches) / took.count();
    state.counters["peak_rss_MiB"] = static_cast<double>(rss_after) / 1024;
    state.counters["rss_growth_MiB"] = static_cast<double>(rss_after - rss_before) / 1024;
  }
  logging::SetOutputWriters({});
}

BENCHMARK(BM_FirstCycleOfANewMirror)->Arg(10'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vexmor::mirroring

BENCHMARK_MAIN();
