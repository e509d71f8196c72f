#include "bench/support/ratio_reporter.h"

#include <algorithm>

#include <fmt/format.h>

namespace vexmor::bench {

RatioReporter::RatioReporter(std::vector<Pair> pairs, std::string unit)
    : pairs_(std::move(pairs)), unit_(std::move(unit)) {}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const auto& run : runs) {
    auto it = run.counters.find("items_per_second");
    if (it == run.counters.end()) continue;
    // Of repeated runs the median stands for them all; a single run stands for itself.
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (!median && run.run_type != Run::RT_Iteration) continue;
    // Named by function and arguments only: settings such as a minimum time also enter the full name.
    const auto& name = run.run_name;
    const std::string key = name.args.empty() ? name.function_name : name.function_name + "/" + name.args;
    if (median) {
      medians_.insert(key);
    } else if (medians_.contains(key)) {
      continue;
    }
    rates_[key] = it->second;
  }
  ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::PrintRatios() const {
  size_t width = 0;
  for (const auto& pair : pairs_) width = std::max(width, pair.label.size());
  for (const auto& pair : pairs_) {
    auto measured = rates_.find(pair.measured);
    auto reference = rates_.find(pair.reference);
    if (measured == rates_.end() || reference == rates_.end()) continue;
    fmt::print("{:<{}}  {:>12.0f} {}/s, reference {:>12.0f} {}/s, ratio {:.2f}\n", pair.label, width, measured->second,
               unit_, reference->second, unit_, measured->second / reference->second);
  }
}

int RunWithRatios(int argc, char** argv, std::vector<RatioReporter::Pair> pairs, std::string unit,
                  const std::vector<std::string>& default_flags) {
  // The defaults go first, so that the same flags given on the command line override them.
  std::vector<char*> args{argv[0]};
  std::vector<std::string> defaults = default_flags;
  for (auto& flag : defaults) args.push_back(flag.data());
  args.insert(args.end(), argv + 1, argv + argc);
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs), std::move(unit));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vexmor::bench
