#pragma once
// A node script that times its own runs, as the reference of a benchmark: the script does an
// untimed run first, then prints {"seconds":S,"rows":N}, the mean seconds of one timed run and the
// rows each run handled. Node's start-up and module loading stay outside the figure.

#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

namespace vexmor::bench {

// Runs command (a shell command line) once per iteration of state and sets each iteration's time
// to the script's; every run must report rows rows, which also count as the items processed.
// what names the reference in the message of a failed run. Register with UseManualTime().
void RunTimedNodeScript(benchmark::State& state, const std::string& command, int64_t rows, std::string_view what);

// The path quoted for a POSIX shell.
std::string ShellQuote(std::string_view path);

}  // namespace vexmor::bench
