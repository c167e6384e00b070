#pragma once

// main() for the Google Benchmark programs: the library's table goes to
// standard error for people, and every benchmark gives one BenchLine.h line
// on standard output (time per iteration, bytes per second where set).
// Use in place of BENCHMARK_MAIN().
#include <benchmark/benchmark.h>

#include <iostream>
#include <vector>

#include "BenchLine.h"

namespace velorin::bench {

class LineReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Line line{run.benchmark_name(), run.GetAdjustedRealTime(), benchmark::GetTimeUnitString(run.time_unit)};
      auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) line.with("bytes_per_second", bytes->second.value);
      line.print();
    }
  }
};

inline int runGoogleBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  LineReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace velorin::bench

#define VELORIN_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return velorin::bench::runGoogleBenchmarks(argc, argv); }
