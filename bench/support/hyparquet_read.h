#pragma once
// hyparquet (test/parquet, installed by scripts/test) reading a Parquet file, as the reference of
// the benchmarks that read Parquet: each iteration times one read as hyparquet measures it inside
// its node process, without node's start-up.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

namespace vexmor::bench {

// Runs the iterations of state as reads of the file at path with hyparquet; each must give rows
// rows, which also count as the items processed. Skips with a message when hyparquet is missing.
// Register the benchmark with UseManualTime().
void ReadWithHyparquet(benchmark::State& state, const std::string& path, int64_t rows);

}  // namespace vexmor::bench
