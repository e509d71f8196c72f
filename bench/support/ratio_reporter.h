#pragma once
// The console reporter of every benchmark that measures against a reference: it prints the usual
// table and then, once every benchmark has run, the rate of each measured benchmark next to the
// rate of its reference from the same run, and their ratio.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vexmor::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    std::string label;     // what the line is about
    std::string measured;  // benchmark function and arguments, e.g. "BM_Walk/0"
    std::string reference;
  };

  // unit names what items_per_second counts ("records", "objects").
  RatioReporter(std::vector<Pair> pairs, std::string unit);

  void ReportRuns(const std::vector<Run>& runs) override;
  // One line per pair whose two benchmarks both ran: both rates and measured / reference.
  void PrintRatios() const;

 private:
  const std::vector<Pair> pairs_;
  const std::string unit_;
  std::map<std::string, double> rates_;  // items per second by benchmark function and arguments
  std::set<std::string> medians_;        // the names whose rate is the median of repetitions
};

// The main of such a benchmark: runs the benchmarks the command line selects, then the ratios.
// default_flags are Google Benchmark flags that the command line may override, for instance
// repetitions interleaved at random, whose medians then make the ratios: on a machine shared
// with other work, that spreads bursts of load over both sides of a ratio.
int RunWithRatios(int argc, char** argv, std::vector<RatioReporter::Pair> pairs, std::string unit,
                  const std::vector<std::string>& default_flags = {});

}  // namespace vexmor::bench
