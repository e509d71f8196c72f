#include "bench/support/hyparquet_read.h"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexmor::bench {

void ReadWithHyparquet(benchmark::State& state, const std::string& path, int64_t rows) {
  const std::filesystem::path root = VEXMOR_SOURCE_ROOT;
  if (!std::filesystem::exists(root / "test/parquet/node_modules/hyparquet")) {
    state.SkipWithError("hyparquet is not installed: (cd test/parquet && npm ci)");
    return;
  }
  // One read per process after a warm-up read: test/parquet/bench_read.mjs prints its timing.
  const std::string cmd = fmt::format("node '{}' '{}' 1", (root / "test/parquet/bench_read.mjs").string(), path);
  for (auto _ : state) {
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("cannot start node");
      return;
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = pclose(pipe);
    const auto result = nlohmann::json::parse(out, nullptr, false);
    if (status != 0 || !result.is_object() || result.value("rows", int64_t{-1}) != rows) {
      state.SkipWithError(fmt::format("hyparquet read {} failed: {}", path, out).c_str());
      return;
    }
    state.SetIterationTime(result["seconds"].get<double>());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace vexmor::bench
