#pragma once
// Google Benchmark's console output, plus the fastest time per iteration of
// every benchmark over its repetitions, for the summary tables.
//
// The machines are shared: another guest only ever makes a run slower, so
// the fastest repetition is the best estimate of the undisturbed time. The
// benchmarks run with their repetitions interleaved at random, so that a
// slow spell hits every column alike rather than one of them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace velmora::bench {

class FastestRunReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double time = run.GetAdjustedRealTime();
      const auto [entry, first] = times_.emplace(run.benchmark_name(), time);
      if (!first) entry->second = std::min(entry->second, time);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // ns per iteration, or NaN when the benchmark did not run.
  double time(const std::string& name) const {
    const auto found = times_.find(name);
    return found == times_.end() ? NAN : found->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace velmora::bench
