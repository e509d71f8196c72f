/*
 * Builds the shell command for one DuckDB read or write and hands it to the shared node runner,
 * which supplies each iteration's time. A missing package yields an empty command with the state
 * already skipped, so callers must test for that before running.
 */
#include "bench/support/duckdb_parquet.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "bench/support/node_script.h"

namespace vexmor::bench {
namespace {

// The command running duckdb_bench.mjs with args, or empty after skipping state when the package
// is not installed.
std::string DuckDbCommand(benchmark::State& state, const std::string& args) {
  const std::filesystem::path dir = std::filesystem::path(VEXMOR_SOURCE_ROOT) / "bench/support/node";
  if (!std::filesystem::exists(dir / "node_modules/@duckdb/node-api")) {
    state.SkipWithError("DuckDB is not installed: (cd bench/support/node && npm ci)");
    return {};
  }
  // The trailing 3 is the number of timed runs per process.
  return fmt::format("node {} {} 3", ShellQuote((dir / "duckdb_bench.mjs").string()), args);
}

}  // namespace

void ReadWithDuckDb(benchmark::State& state, const std::string& path, int64_t rows) {
  const std::string cmd = DuckDbCommand(state, "read " + ShellQuote(path));
  if (!cmd.empty()) RunTimedNodeScript(state, cmd, rows, fmt::format("DuckDB read {}", path));
}

void WriteWithDuckDb(benchmark::State& state, const std::string& path, int64_t rows) {
  // The process id keeps benchmarks running side by side from writing to the same file.
  const std::string out =
      (std::filesystem::temp_directory_path() / fmt::format("duckdb-bench-out-{}.parquet", ::getpid())).string();
  const std::string cmd = DuckDbCommand(state, fmt::format("write {} {}", ShellQuote(path), ShellQuote(out)));
  if (!cmd.empty()) RunTimedNodeScript(state, cmd, rows, fmt::format("DuckDB write of {}", path));
  // Also reached after a skip: removing a file that does not exist is not an error.
  std::filesystem::remove(out);
}

}  // namespace vexmor::bench
