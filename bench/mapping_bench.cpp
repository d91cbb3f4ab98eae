// A hash mapping against std::unordered_map: 100,000 address keys defined, then each looked up once.
//
// The mapping is created with size 100,000 and stdAddressHash; the unordered_map reserves 100,000.
// Both are built and torn down in every round: the mapping's entries come from a memory space that
// is kept for the whole run, the map's nodes from malloc. The keys are the addresses of 16-byte
// records, defined in address order (argument 0: records made and registered one after the other,
// as the loader does) or in a shuffled order (argument 1). Rounds after the first are the hard case
// for the mapping: a table releases its entries bucket by bucket, so the next round takes them back
// from the small-block list in hash order, and round after round they scatter over memory (at once
// for shuffled keys), while malloc coalesces the freed nodes and hands them out in order again.
//
// Every iteration runs both, back to back and in alternating order, and times both, so that the
// ratio compares them under the same machine load. Counters: mapping_ms and unordered_ms per round,
// and ratio = unordered_map time / mapping time (above 1: the mapping is faster), also printed as
// one "ratio ..." line per case for bench/run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_ratios.h"
#include "libstd/mapping.h"
#include "libstd/memspace.h"

namespace {

constexpr int kKeys = 100000;

struct Record {
  char bytes[16];
};

std::vector<Pointer> keysOf(std::vector<Record>& records, bool shuffled) {
  std::vector<Pointer> keys;
  for (Record& r : records) keys.push_back(&r);
  if (shuffled) std::shuffle(keys.begin(), keys.end(), std::mt19937(12345));
  return keys;
}

void runMapping(const std::vector<Pointer>& keys) {
  Lib_Mapping map = mapCreate(stdAddressEqual, stdAddressHash, kKeys);
  for (Pointer key : keys) mapDefine(map, key, key);
  std::uintptr_t sum = 0;
  for (Pointer key : keys) sum += reinterpret_cast<std::uintptr_t>(mapApply(map, key));
  benchmark::DoNotOptimize(sum);
  mapDelete(map);
}

void runUnorderedMap(const std::vector<Pointer>& keys) {
  std::unordered_map<Pointer, Pointer> map;
  map.reserve(kKeys);
  for (Pointer key : keys) map[key] = key;
  std::uintptr_t sum = 0;
  for (Pointer key : keys) sum += reinterpret_cast<std::uintptr_t>(map.find(key)->second);
  benchmark::DoNotOptimize(sum);
}

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void DefineApply(benchmark::State& state) {
  std::vector<Record> records(kKeys);
  const std::vector<Pointer> keys = keysOf(records, state.range(0) != 0);
  Lib_Memspace space = memspCreate("bench mapping", 65536);
  Lib_Memspace previous = memspSetDefault(space);
  // One untimed round each: the first round of the mapping carves its segments and the first of the
  // map grows the heap; the rounds measured are the steady state.
  runMapping(keys);
  runUnorderedMap(keys);
  double mapping = 0, unordered = 0;
  bool mappingFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool isMapping = (turn == 0) == mappingFirst;
      auto start = std::chrono::steady_clock::now();
      if (isMapping)
        runMapping(keys);
      else
        runUnorderedMap(keys);
      (isMapping ? mapping : unordered) += seconds(start);
    }
    mappingFirst = !mappingFirst;
  }
  memspSetDefault(previous);
  memspDelete(space);
  auto rounds = static_cast<double>(state.iterations());
  state.counters["mapping_ms"] = mapping / rounds * 1e3;
  state.counters["unordered_ms"] = unordered / rounds * 1e3;
  state.counters["ratio"] = unordered / mapping;
}

BENCHMARK(DefineApply)->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qvbench::runWithRatioCounters(argc, argv, "mapping", "unordered_map", 1.5); }
