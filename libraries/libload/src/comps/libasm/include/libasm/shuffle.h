// Code shuffling: the bit-transposed layout in which code groups lie in the coprocessor's memory.
//
// The 256-bit transform takes a block of 32 bytes in[0..31] to out[0..31] with bit i of out[8k + j]
// being bit j of in[4i + k] (i, j in 0..7, k in 0..3): the block read as eight big-endian words,
// each output byte gathering one bit position of all eight. The 512-bit transform transforms both
// 32-byte halves of a 64-byte block and interleaves the results in runs of 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The variant value that selects the 512-bit transform; any other selects the 256-bit one. The
// downloader passes the object header's machine word masked with 0xFF00.
constexpr int kShuffleVariant512 = 256;

// Shuffles size bytes from source into destination, block by block. Source and destination may
// be the same buffer but must not otherwise overlap. Returns 0, or -1 (nothing written) when they
// overlap partially, source is not a multiple of 4, or size is not a whole number of blocks.
int SHFL_shuffle(const void* source, void* destination, std::size_t size, int variant);

// The block transforms, exposed for tests and benchmarks. in and out may be the same block.
namespace shfl {
void transform256(const std::uint8_t* in, std::uint8_t* out);
void transform512(const std::uint8_t* in, std::uint8_t* out);

// The definition, one bit at a time: the reference the fast paths are tested against.
void transform256BitByBit(const std::uint8_t* in, std::uint8_t* out);

// Which implementation SHFL_shuffle uses on this processor: "gfni" or "portable".
const char* implementationName();

// Shuffles with the portable implementation whatever the processor (for tests and benchmarks).
int shufflePortable(const void* source, void* destination, std::size_t size, int variant);
}  // namespace shfl
