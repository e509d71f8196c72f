/*
 * Checks that the hyparquet package is installed, then has the shared node runner execute one
 * timed read per iteration.
 */
#include "bench/support/hyparquet_read.h"

#include <filesystem>

#include <fmt/format.h>

#include "bench/support/node_script.h"

namespace vexmor::bench {

void ReadWithHyparquet(benchmark::State& state, const std::string& path, int64_t rows) {
  const std::filesystem::path root = VEXMOR_SOURCE_ROOT;
  // Tested first, so a missing package is reported with its install command rather than as a
  // failed script.
  if (!std::filesystem::exists(root / "test/parquet/node_modules/hyparquet")) {
    state.SkipWithError("hyparquet is not installed: (cd test/parquet && npm ci)");
    return;
  }
  // One read per process after a warm-up read: test/parquet/bench_read.mjs prints its timing.
  const std::string cmd =
      fmt::format("node {} {} 1", ShellQuote((root / "test/parquet/bench_read.mjs").string()), ShellQuote(path));
  RunTimedNodeScript(state, cmd, rows, fmt::format("hyparquet read {}", path));
}

}  // namespace vexmor::bench
