// The validator's presence check of a new commit, as the service assembles the chain: a metarange
// listing 10 ranges of 10,000 objects each, the files and the objects in local storage, read
// through the two tiered file caches, each level wrapped in its presence cache as the default
// configuration sizes them. The reference, measured in the same run, is plain stat() of the same
// files (the metarange, the ranges and every object), which is what the chain amounts to on local
// storage once the range files are read.
//
// Every iteration checks a commit the chain has never seen: the chain and its tiered caches are
// built afresh (outside the timing), so each check reads the range files from storage into the
// tiered cache and misses every presence cache, as the first check of a new commit does.
//
//   BM_StatSameFiles     stat() of the 100,011 files
//   BM_StatInOpenDirectories  the same files looked up by name in their directory, opened once
//                        each, which is how the chain looks up objects on local storage
//   BM_NewCommit/1       the chain with the default presence caches
//   BM_NewCommit/0       the chain with every presence cache off
//
// Rates are objects per second; the ratios printed last are chain / stat (the targets are 1/1.5
// with the caches and 1/1.2 without), from the medians of repetitions run in random order.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/support/ratio_reporter.h"
#include "pkg/block/local/adapter.h"
#include "pkg/logging/logging.h"
#include "platform/settings/decode.h"
#include "services/mirroring/cmd/make_validator.h"
#include "services/mirroring/storage/range_files_test_util.h"

namespace vexmor::mirroring {
namespace {

namespace fs = std::filesystem;
using storage::testutil::Object;

constexpr int kRanges = 10;
constexpr int kObjectsPerRange = 10'000;
constexpr int kObjects = kRanges * kObjectsPerRange;
const std::string kNamespace = "local://mirror-repo";
const std::string kMetadataPrefix = "_vexmor/";

[[noreturn]] void Abort(const std::string& what) {
  fmt::print(stderr, "presence bench: {}\n", what);
  std::abort();
}

// The commit in local storage, written once per process.
struct Commit {
  fs::path root;
  std::string metarange_id;
  std::vector<std::string> paths;  // every file the check reads, as stat() is given them

  Commit() {
    root = fs::temp_directory_path() / fmt::format("presence-bench-{}", ::getpid());
    fs::remove_all(root);
    std::vector<std::vector<Object>> ranges(kRanges);
    for (int r = 0; r < kRanges; ++r) {
      for (int i = 0; i < kObjectsPerRange; ++i) {
        ranges[r].push_back({.path = fmt::format("tables/t{:02}/part-{:05}.parquet", r, i),
                             .address = fmt::format("data/{:02}/{:05}-b3c1f0a9d2e84c7f", r, i)});
      }
    }
    auto commit = storage::testutil::BuildCommit(ranges);
    auto adapter = block::local::NewAdapter((root / "storage").string());
    if (!adapter) Abort(adapter.error().Message());
    const Context ctx = context::Background();
    if (Error err = storage::testutil::PutCommitFiles(ctx, **adapter, kNamespace, kMetadataPrefix, commit)) {
      Abort(err.Message());
    }
    if (Error err = storage::testutil::PutObjects(ctx, **adapter, kNamespace, commit)) Abort(err.Message());
    metarange_id = commit.metarange.id;
    const fs::path ns = root / "storage" / "mirror-repo";
    paths.push_back(ns / (kMetadataPrefix + commit.metarange.id));
    for (const auto& range : commit.ranges) paths.push_back(ns / (kMetadataPrefix + range.id));
    for (const auto& object : commit.objects) paths.push_back(ns / object.address);
  }
  // The service's configuration: its defaults, local storage here, and the presence caches off
  // when asked.
  Configuration Config(bool presence_caches) const {
    settings::Loader loader("PRESENCE_BENCH");
    settings::RegisterKeys<Configuration>(loader);
    std::string yaml = fmt::format(
        "blockstore: {{type: local, local: {{path: {}}}}}\n"
        "committed: {{local_cache: {{dir: {}}}}}\n",
        (root / "storage").string(), (root / "cache").string());
    if (!presence_caches) {
      yaml +=
          "validator: {metarange_presence_cache: {size: 0}, range_presence_cache: {size: 0}, "
          "object_presence_cache: {size: 0}}\n";
    }
    if (Error err = loader.ReadYAML(yaml)) Abort(err.Message());
    SetConfigDefaults(loader);
    Configuration cfg;
    if (Error err = settings::DecodeStrict(loader, cfg)) Abort(err.Message());
    return cfg;
  }
};

const Commit& TheCommit() {
  static const Commit* commit = new Commit();  // its files are removed by main
  return *commit;
}

void BM_StatSameFiles(benchmark::State& state) {
  const auto& paths = TheCommit().paths;
  for (auto _ : state) {
    for (const auto& p : paths) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) Abort("stat " + p);
      benchmark::DoNotOptimize(st.st_size);
    }
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

// The same files looked up as the chain does on local storage: each directory opened once, each
// name looked up in it.
void BM_StatInOpenDirectories(benchmark::State& state) {
  const auto& paths = TheCommit().paths;
  for (auto _ : state) {
    std::string dir;
    int fd = -1;
    for (const auto& p : paths) {
      const size_t slash = p.rfind('/');
      if (fd < 0 || std::string_view(p).substr(0, slash) != dir) {
        if (fd >= 0) ::close(fd);
        dir = p.substr(0, slash);
        fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) Abort("open " + dir);
      }
      struct stat st {};
      if (::fstatat(fd, p.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) Abort("stat " + p);
      benchmark::DoNotOptimize(st.st_size);
    }
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

void BM_NewCommit(benchmark::State& state) {
  const Commit& commit = TheCommit();
  const Configuration cfg = commit.Config(state.range(0) != 0);
  const Context ctx = context::Background();
  const block::ObjectPointer metarange{.StorageID = "",
                                       .StorageNamespace = kNamespace,
                                       .Identifier = commit.metarange_id,
                                       .IdentifierType = block::IdentifierTypeRelative};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(commit.root / "cache");
    {
      auto chain = cmd::MakePresenceChain(ctx, cfg);
      if (!chain) Abort(chain.error().Message());
      state.ResumeTiming();
      const storage::PresenceAnswer answer = chain->Presence->Has(ctx, metarange);
      state.PauseTiming();
      if (answer.status != storage::StatusPresent) Abort("commit not present: " + answer.err.Message());
      for (auto& cache : chain->Caches) (void)cache->Close();
    }  // the chain and its caches go away untimed
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

// Process CPU time: the check's work on other threads (the tiered caches' eviction) counts too, and
// time spent waiting for a processor on a shared machine does not.
BENCHMARK(BM_StatSameFiles)->MinTime(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatInOpenDirectories)->MinTime(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewCommit)->Arg(1)->Arg(0)->MinTime(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexmor::mirroring

int main(int argc, char** argv) {
  vexmor::logging::SetLevel("error");  // the chain's start-up lines, once per iteration
  const int rc = vexmor::bench::RunWithRatios(
      argc, argv,
      {{"new commit, default caches / stat", "BM_NewCommit/1", "BM_StatSameFiles"},
       {"new commit, caches off / stat", "BM_NewCommit/0", "BM_StatSameFiles"},
       {"new commit, default caches / stat in open directories", "BM_NewCommit/1", "BM_StatInOpenDirectories"},
       {"new commit, caches off / stat in open directories", "BM_NewCommit/0", "BM_StatInOpenDirectories"}},
      "objects", {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
  std::filesystem::remove_all(vexmor::mirroring::TheCommit().root);
  return rc;
}
