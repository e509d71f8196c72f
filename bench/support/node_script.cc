/*
 * Runs a script through the shell, collects its output and takes the iteration's time from the
 * JSON it prints.
 */
#include "bench/support/node_script.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexmor::bench {

void RunTimedNodeScript(benchmark::State& state, const std::string& command, int64_t rows, std::string_view what) {
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("cannot start node");
      return;
    }
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    // Called once the output is read to its end, so the script cannot block on a full pipe.
    const int status = pclose(pipe);
    // With exceptions off, malformed output gives a discarded value, which the is_object test
    // rejects.
    const auto result = nlohmann::json::parse(out, nullptr, false);
    if (status != 0 || !result.is_object() || result.value("rows", int64_t{-1}) != rows) {
      state.SkipWithError(fmt::format("{} failed: {}", what, out).c_str());
      return;
    }
    state.SetIterationTime(result["seconds"].get<double>());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

std::string ShellQuote(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // Closes the quote, adds an escaped one and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace vexmor::bench
