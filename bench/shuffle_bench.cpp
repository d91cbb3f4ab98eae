// Code shuffling throughput on a 1 MiB buffer, against memcpy of the same buffer.
#include <cstring>
#include <vector>

#include "bench_ratios.h"
#include "libasm/shuffle.h"

namespace {

// 1 MiB, a multiple of 32, so the bit-by-bit loop covers the whole buffer in 32768 blocks of 32
// bytes.
constexpr std::size_t kSize = 1 << 20;

struct Buffers {
  std::vector<std::uint8_t> in, out;
  Buffers() : in(kSize), out(kSize) {
    // The index is truncated to a byte after the multiply. For example, i = 2 gives 269, stored as
    // 13, so neighbouring input bytes differ.
    for (std::size_t i = 0; i < kSize; ++i) in[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
};

void BM_Memcpy(benchmark::State& state) {
  Buffers b;
  for (auto _ : state) {
    std::memcpy(b.out.data(), b.in.data(), kSize);
    // Marking the destination as used and clobbering memory keep the compiler from dropping or
    // merging the copies, so memcpy is a fair baseline.
    benchmark::DoNotOptimize(b.out.data());
    benchmark::ClobberMemory();
  }
  // Setting the bytes processed makes the library report bytes per second, so every case is
  // compared by throughput over the same 1 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void BM_Shuffle(benchmark::State& state) {
  Buffers b;
  // The variant is the registered argument, either 0 or kShuffleVariant512, and it appears in the
  // case name used by the ratio list in main.
  const int variant = static_cast<int>(state.range(0));
  for (auto _ : state) {
    SHFL_shuffle(b.in.data(), b.out.data(), kSize, variant);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
  // The label records which implementation SHFL_shuffle used, since its throughput depends on that
  // choice.
  state.SetLabel(shfl::implementationName());
}

void BM_ShufflePortable(benchmark::State& state) {
  Buffers b;
  const int variant = static_cast<int>(state.range(0));
  for (auto _ : state) {
    shfl::shufflePortable(b.in.data(), b.out.data(), kSize, variant);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

void BM_ShuffleBitByBit(benchmark::State& state) {
  Buffers b;
  for (auto _ : state) {
    // Each call transforms one 256-bit (32-byte) block, so the step of 32 walks the buffer block
    // by block.
    for (std::size_t at = 0; at < kSize; at += 32) shfl::transform256BitByBit(&b.in[at], &b.out[at]);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSize);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Shuffle)->Arg(0)->Arg(kShuffleVariant512);
BENCHMARK(BM_ShufflePortable)->Arg(0)->Arg(kShuffleVariant512);
BENCHMARK(BM_ShuffleBitByBit);

}  // namespace

int main(int argc, char** argv) {
  return qvbench::runWithRatios(argc, argv,
                                {{"BM_Shuffle/0", "BM_Memcpy", 0.5},
                                 {"BM_Shuffle/256", "BM_Memcpy", 0.5},
                                 {"BM_ShufflePortable/0", "BM_ShuffleBitByBit", 12.0}});
}
