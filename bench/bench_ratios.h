// Benchmark figures as ratios to a baseline measured in the same run.
//
// A benchmark program registers its Google Benchmark cases as usual and names, for each figure it
// is held to, the case that is the figure, the case that is its baseline and the goal. After the
// run it prints one line per figure:
//
//   ratio <figure> vs <baseline>: speed 2.41x (goal >= 1.50x) met
//
// where speed = baseline time / figure time, so 2.41x means the figure takes 1/2.41 of the
// baseline's time. A goal "at most 3x the time" is a speed goal of 1/3.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qvbench {

struct Ratio {
  std::string figure;    // benchmark name of the figure
  std::string baseline;  // benchmark name of the baseline
  double minimumSpeed;   // goal: baseline time / figure time at least this
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

// Runs every registered benchmark and prints the ratio lines. Returns 0.
inline int runWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  std::printf("\n");
  for (const Ratio& ratio : ratios) {
    auto figure = reporter.times().find(ratio.figure);
    auto baseline = reporter.times().find(ratio.baseline);
    if (figure == reporter.times().end() || baseline == reporter.times().end()) continue;
    double speed = baseline->second / figure->second;
    std::printf("ratio %s vs %s: speed %.2fx (goal >= %.2fx) %s\n", ratio.figure.c_str(),
                ratio.baseline.c_str(), speed, ratio.minimumSpeed,
                speed >= ratio.minimumSpeed ? "met" : "NOT MET");
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
