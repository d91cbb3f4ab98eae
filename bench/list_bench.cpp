// listSort of 100000 elements against std::list::sort of the same values.
//
// Each iteration refills both lists with the same shuffled values (untimed; the cells stay in the
// order the previous sort left them in, as they would in use) and times the two sorts back to back,
// so that both see the same machine load. The std::list comparison goes through a function pointer,
// as listSort's lessEq does. After the run one line gives the figure in the form the other benchmark
// programs use: speed = std::list::sort time / listSort time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <list>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "libstd/list.h"

namespace {

constexpr int kElements = 100000;
constexpr double kGoalSpeed = 1 / 1.5;  // listSort takes at most 1.5 times as long

// Totals of the last (measured) run of the benchmark.
double listSortSeconds = 0;
double stdSortSeconds = 0;

Bool intLessEq(Pointer a, Pointer b) { return pointerToInt(a) <= pointerToInt(b); }
bool intLess(Int a, Int b) { return a < b; }

void BM_ListSortVersusStdListSort(benchmark::State& state) {
  std::mt19937 random(12345);
  std::vector<Int> values(kElements);
  std::iota(values.begin(), values.end(), 0);
  Lib_List list = nullptr;
  for (int i = 0; i < kElements; ++i) list = listCons(nullptr, list);
  std::list<Int> reference(kElements);
  bool (*less)(Int, Int) = intLess;
  benchmark::DoNotOptimize(less);

  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    std::shuffle(values.begin(), values.end(), random);
    std::size_t i = 0;
    for (Lib_List cell = list; cell != nullptr; cell = cell->next)
      cell->element = intToPointer(values[i++]);
    std::copy(values.begin(), values.end(), reference.begin());

    auto start = std::chrono::steady_clock::now();
    listSort(&list, intLessEq);
    auto middle = std::chrono::steady_clock::now();
    reference.sort(less);
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(list);
    benchmark::DoNotOptimize(reference.front());

    double seconds = std::chrono::duration<double>(middle - start).count();
    ours += seconds;
    theirs += std::chrono::duration<double>(end - middle).count();
    state.SetIterationTime(seconds);
  }
  listDelete(list);
  listSortSeconds = ours;
  stdSortSeconds = theirs;
  double iterations = static_cast<double>(state.iterations());
  state.counters["std_list_sort_ms"] = 1000 * theirs / iterations;
  state.counters["speed"] = theirs / ours;
}
BENCHMARK(BM_ListSortVersusStdListSort)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (listSortSeconds > 0) {
    double speed = stdSortSeconds / listSortSeconds;
    std::printf("ratio listSort vs std::list::sort: speed %.2fx (goal >= %.2fx) %s\n", speed,
                kGoalSpeed, speed >= kGoalSpeed ? "met" : "NOT MET");
  }
  benchmark::Shutdown();
  return 0;
}
