// The block transforms of the shuffled code layout, against their bit-by-bit definition.
#include "libasm/shuffle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using Block = std::vector<std::uint8_t>;

// The 512-bit transform by its definition: both halves, interleaved in runs of 8 bytes.
Block reference512(const Block& in) {
  // Each 32-byte half is transformed on its own, then the output alternates 8-byte runs. Bytes
  // 0..7 come from a[0..7], bytes 8..15 from b[0..7], bytes 16..23 from a[8..15], and so on.
  std::uint8_t a[32], b[32];
  shfl::transform256BitByBit(in.data(), a);
  shfl::transform256BitByBit(in.data() + 32, b);
  Block out(64);
  for (int run = 0; run < 4; ++run) {
    std::memcpy(&out[16 * run], a + 8 * run, 8);
    std::memcpy(&out[16 * run + 8], b + 8 * run, 8);
  }
  return out;
}

Block referenceShuffle(const Block& in, int variant) {
  Block out(in.size());
  // Any variant other than kShuffleVariant512 uses 32-byte blocks. Every input here is a multiple
  // of the block size.
  std::size_t blockSize = variant == kShuffleVariant512 ? 64 : 32;
  for (std::size_t at = 0; at < in.size(); at += blockSize) {
    if (blockSize == 64) {
      Block half(in.begin() + at, in.begin() + at + 64);
      Block t = reference512(half);
      std::memcpy(&out[at], t.data(), 64);
    } else {
      shfl::transform256BitByBit(&in[at], &out[at]);
    }
  }
  return out;
}

Block withByte(std::size_t size, std::size_t index, std::uint8_t value) {
  Block b(size, 0);
  b[index] = value;
  return b;
}

TEST(Shuffle, FixedVectors) {
  struct Case {
    const char* name;
    Block in;
    int variant;
    Block expected;
  };
  Block firstEight(32, 0);
  std::fill(firstEight.begin(), firstEight.begin() + 8, 0x01);
  Block secondRun(64, 0);
  std::fill(secondRun.begin() + 8, secondRun.begin() + 16, 0x01);
  // By the bit rule tested below, input byte r bit j goes to byte 8*(r%4)+j, bit r/4. So byte 0
  // spreads to bit 0 of bytes 0..7, and byte 4 bit 0 lands as 0x02 in byte 0. Byte 32 is byte 0 of
  // the second half, whose first run the 512 variant puts at bytes 8..15.
  const Case cases[] = {
      {"byte 0 full", withByte(32, 0, 0xFF), 0, firstEight},
      {"byte 4 bit 0", withByte(32, 4, 0x01), 0, withByte(32, 0, 0x02)},
      {"512: byte 32 full", withByte(64, 32, 0xFF), kShuffleVariant512, secondRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs are prefilled with 0xEE, so any byte the transform skipped would show.
    Block out(c.in.size(), 0xEE), portable(c.in.size(), 0xEE);
    ASSERT_EQ(SHFL_shuffle(c.in.data(), out.data(), c.in.size(), c.variant), 0);
    ASSERT_EQ(shfl::shufflePortable(c.in.data(), portable.data(), c.in.size(), c.variant), 0);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(portable, c.expected);
  }
}

// Every implementation, in place and out of place, on random data of both variants.
TEST(Shuffle, MatchesTheDefinitionOnRandomBlocks) {
  std::mt19937 random(12345);
  // Prints which implementation SHFL_shuffle runs on this machine; the portable one is checked
  // beside it.
  std::printf("shuffle implementation: %s\n", shfl::implementationName());
  for (int variant : {0, kShuffleVariant512}) {
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(testing::Message() << "variant " << variant << " round " << round);
      // 448 bytes make seven 64-byte blocks or fourteen 32-byte ones.
      Block in(64 * 7);
      for (auto& byte : in) byte = static_cast<std::uint8_t>(random());
      Block expected = referenceShuffle(in, variant);
      Block out(in.size()), portable(in.size()), inPlace = in;
      ASSERT_EQ(SHFL_shuffle(in.data(), out.data(), in.size(), variant), 0);
      ASSERT_EQ(shfl::shufflePortable(in.data(), portable.data(), in.size(), variant), 0);
      // Source and destination are the same pointer: exact overlap is accepted, unlike the partial
      // overlaps in Refusals.
      ASSERT_EQ(SHFL_shuffle(inPlace.data(), inPlace.data(), inPlace.size(), variant), 0);
      EXPECT_EQ(out, expected);
      EXPECT_EQ(portable, expected);
      EXPECT_EQ(inPlace, expected);
    }
  }
}

TEST(Shuffle, TheTransformIsABitPermutation) {
  // Every single input bit lands on exactly the bit the definition names.
  for (int r = 0; r < 32; ++r)
    for (int j = 0; j < 8; ++j) {
      Block in = withByte(32, r, static_cast<std::uint8_t>(1u << j)), out(32);
      shfl::transform256(in.data(), out.data());
      // For example, r = 5 and j = 2 land in byte 8*1+2 = 10, bit 1.
      EXPECT_EQ(out, withByte(32, 8 * (r % 4) + j, static_cast<std::uint8_t>(1u << (r / 4))))
          << "byte " << r << " bit " << j;
    }
}

TEST(Shuffle, Refusals) {
  alignas(8) std::uint8_t buffer[256];
  for (int i = 0; i < 256; ++i) buffer[i] = static_cast<std::uint8_t>(i);
  const Block before(buffer, buffer + 256);
  struct Case {
    const char* name;
    std::size_t source, destination, size;
    int variant;
    int expected;
  };
  // 48 is a multiple of neither 32 nor 64. Overlap is judged on byte ranges, so destination 63
  // against source [0, 64) is refused, while destination 64 is only adjacent and accepted.
  const Case cases[] = {
      {"48 bytes, 512", 0, 128, 48, kShuffleVariant512, -1},
      {"48 bytes, 256", 0, 128, 48, 0, -1},
      {"unaligned source", 2, 128, 32, 0, -1},
      {"overlap ahead", 0, 16, 64, 0, -1},
      {"overlap behind", 32, 0, 64, 0, -1},
      {"overlap on the last byte", 0, 63, 64, 0, -1},
      {"zero size", 0, 128, 0, 0, 0},
      {"adjacent", 0, 64, 64, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(buffer, before.data(), 256);
    EXPECT_EQ(SHFL_shuffle(buffer + c.source, buffer + c.destination, c.size, c.variant), c.expected);
    // A refusal, or a zero size, writes nothing: the whole buffer still equals its saved copy.
    if (c.expected == -1 || c.size == 0) {
      EXPECT_EQ(Block(buffer, buffer + 256), before);
    }
  }
}

// Under variant 0, 64 bytes are two separate 32-byte transforms, not the interleaved 512-bit one.
TEST(Shuffle, SixtyFourBytesUnderThe256BitVariantAreTwoBlocks) {
  Block in(64);
  for (int i = 0; i < 64; ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 1);
  Block out(64);
  ASSERT_EQ(SHFL_shuffle(in.data(), out.data(), 64, 0), 0);
  EXPECT_EQ(out, referenceShuffle(in, 0));
}

}  // namespace
