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
//
// Cases that time the figure and its baseline back to back inside each iteration (the fairest
// comparison on a noisy machine) report the speed themselves in a counter named "ratio";
// runWithRatioCounters prints those.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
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

// Prints the usual table, then one ratio line per case from its "ratio" counter (the median when
// the run is repeated): "ratio <figure> <case> vs <baseline> <case>: ...".
class RatioCounterReporter : public benchmark::ConsoleReporter {
 public:
  RatioCounterReporter(std::string figure, std::string baseline, double goal)
      // Colour only on a terminal: the lines must start with "ratio" when collected from a file.
      : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular),
        figure_(std::move(figure)),
        baseline_(std::move(baseline)),
        goal_(goal) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto counter = run.counters.find("ratio");
      if (counter == run.counters.end()) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !speeds_.count(run.run_name.str())))
        speeds_[run.run_name.str()] = counter->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, speed] : speeds_)
      std::printf("ratio %s %s vs %s %s: speed %.2fx (goal >= %.2fx) %s\n", figure_.c_str(), name.c_str(),
                  baseline_.c_str(), name.c_str(), speed, goal_, speed >= goal_ ? "met" : "NOT MET");
  }

 private:
  std::string figure_, baseline_;
  double goal_;
  std::map<std::string, double> speeds_;
};

// Runs every registered benchmark and prints the ratio lines of their "ratio" counters. Returns 0,
// or 1 for an unrecognised argument.
inline int runWithRatioCounters(int argc, char** argv, const std::string& figure, const std::string& baseline,
                                double goal) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioCounterReporter reporter(figure, baseline, goal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
