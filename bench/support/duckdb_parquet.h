#pragma once
// DuckDB (@duckdb/node-api, pinned by bench/support/node/package-lock.json and installed beside it
// by scripts/test) reading and writing a Parquet file on one thread, as the reference of the
// Parquet benchmarks. Each iteration is one node process that times three runs after an untimed
// one (bench/support/node/duckdb_bench.mjs) and takes their mean CPU time, without node's start-up,
// the module's loading or the database's set-up: compare it with the CPU time of ours (Google
// Benchmark's default), which a shared machine's load does not inflate as it does wall time.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

namespace vexmor::bench {

// Runs the iterations of state as reads of the file at path, every column of every row
// materialised in DuckDB's result; each must give rows rows, which also count as the items
// processed. Skips with a message when DuckDB is missing. Register with UseManualTime().
void ReadWithDuckDb(benchmark::State& state, const std::string& path, int64_t rows);

// As ReadWithDuckDb, timing a write: the rows of the file at path are loaded into a DuckDB table
// before the clock starts, and each run writes them with COPY to a Parquet file of the same codec
// as ours (snappy) in the temporary directory, removed afterwards.
void WriteWithDuckDb(benchmark::State& state, const std::string& path, int64_t rows);

}  // namespace vexmor::bench
