// Small-block allocation and release of a memory space against the C library's malloc and free.
//
// Patterns: bursts (allocate 1000 blocks, then free them) and interleaved (take a block of each of
// two sizes and give both back, 1000 times, with some long-lived blocks around). The memory space
// releases with the size known, as the tables and lists do.
//
// Every iteration runs the pattern once with each allocator, back to back and in alternating order,
// and times both: the ratio then compares the two under the same machine load, which matters on a
// shared build machine. Counters: memspace_ns and malloc_ns per allocate+free pair, and ratio =
// malloc time / memory-space time (above 1: the memory space is faster), also printed as one
// "ratio ..." line per case for bench/run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratios.h"
#include "libstd/memspace.h"

namespace {

constexpr int kPairs = 1000;

struct SpaceAllocator {
  static Lib_Memspace space() {
    static Lib_Memspace s = memspCreate("bench", 65536);
    return s;
  }
  static void* take(Int size) { return memspSignallingMalloc(space(), size); }
  static void give(void* p, Int size) { memspFastFree(p, size); }
};

struct LibcAllocator {
  static void* take(Int size) { return std::malloc(size); }
  static void give(void* p, Int) { std::free(p); }
};

template <typename A>
void burst(std::vector<void*>& blocks, Int size) {
  for (void*& b : blocks) {
    b = A::take(size);
    benchmark::DoNotOptimize(b);
  }
  for (void* b : blocks) A::give(b, size);
}

template <typename A>
void interleaved(Int size, Int other) {
  for (int i = 0; i < kPairs / 2; ++i) {
    void* a = A::take(size);
    void* b = A::take(other);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    A::give(a, size);
    A::give(b, other);
  }
}

// Some blocks stay allocated throughout, so that the lists are not just one block deep.
template <typename A>
struct Resident {
  explicit Resident(Int size) : size(size) {
    for (void*& b : blocks) b = A::take(size);
  }
  ~Resident() {
    for (void* b : blocks) A::give(b, size);
  }
  Int size;
  void* blocks[64];
};

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

template <typename Run>
void compare(benchmark::State& state, Run&& run) {
  double space = 0, libc = 0;
  bool spaceFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool isSpace = (turn == 0) == spaceFirst;
      auto start = std::chrono::steady_clock::now();
      run(isSpace);
      (isSpace ? space : libc) += seconds(start);
    }
    spaceFirst = !spaceFirst;
  }
  double pairs = static_cast<double>(state.iterations()) * kPairs;
  state.counters["memspace_ns"] = space / pairs * 1e9;
  state.counters["malloc_ns"] = libc / pairs * 1e9;
  state.counters["ratio"] = libc / space;
}

void Burst(benchmark::State& state) {
  const Int size = static_cast<Int>(state.range(0));
  Resident<SpaceAllocator> spaceResident(size);
  Resident<LibcAllocator> libcResident(size);
  std::vector<void*> blocks(kPairs);
  compare(state, [&](bool isSpace) {
    if (isSpace)
      burst<SpaceAllocator>(blocks, size);
    else
      burst<LibcAllocator>(blocks, size);
  });
}

void Interleaved(benchmark::State& state) {
  const Int size = static_cast<Int>(state.range(0));
  const Int other = size == 16 ? 48 : 16;
  Resident<SpaceAllocator> spaceResident(other);
  Resident<LibcAllocator> libcResident(other);
  compare(state, [&](bool isSpace) {
    if (isSpace)
      interleaved<SpaceAllocator>(size, other);
    else
      interleaved<LibcAllocator>(size, other);
  });
}

BENCHMARK(Burst)->Arg(16)->Arg(48);
BENCHMARK(Interleaved)->Arg(16)->Arg(48);

}  // namespace

int main(int argc, char** argv) { return qvbench::runWithRatioCounters(argc, argv, "memspace", "malloc", 1.5); }
