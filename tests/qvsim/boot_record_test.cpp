// The boot record reader and the inverse of the code shuffle, against the shuffle itself.
#include "qvsim/boot_record.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "boot_image.h"
#include "libasm/shuffle.h"
#include "sim_support.h"

namespace {

using qvsim::BootLayout;
using Bytes = std::vector<std::uint8_t>;

// The physical SDRAM start for every case; the error texts below depend on it, as 0x0fffffff does
// for kBase - 1.
constexpr std::uint32_t kBase = 0x10000000;

TEST(Unshuffle, UndoesTheCodeShuffleOfBothVariants) {
  // A fixed seed keeps the random data, and so any failure, repeatable.
  std::mt19937 random(20240601);
  for (BootLayout layout : {BootLayout::Shuffled256, BootLayout::Shuffled512}) {
    SCOPED_TRACE(qvsim::layoutName(layout));
    const int variant = layout == BootLayout::Shuffled512 ? kShuffleVariant512 : 0;
    // 1024 bytes are whole blocks for both variants: 32 blocks of 256 bits or 16 of 512.
    Bytes plain(64 * 16);
    for (auto& b : plain) b = static_cast<std::uint8_t>(random());
    Bytes shuffled(plain.size()), back(plain.size());
    ASSERT_EQ(SHFL_shuffle(plain.data(), shuffled.data(), plain.size(), variant), 0);
    // Guards against data the shuffle leaves unchanged, which would let a do-nothing unshuffle
    // pass.
    ASSERT_NE(shuffled, plain);
    ASSERT_TRUE(qvsim::unshuffle(shuffled, back, layout));
    EXPECT_EQ(back, plain);
    // Input and output may be the same buffer; the result must match the separate-buffer one.
    ASSERT_TRUE(qvsim::unshuffle(shuffled, shuffled, layout)) << "in place";
    EXPECT_EQ(shuffled, plain);
  }
  // Single bits, so that a transform that is wrong for one position cannot hide in random data.
  for (int bit = 0; bit < 512; ++bit) {
    // 64 bytes are one 512-bit block or two 256-bit ones, hence the two unshuffle256 calls on the
    // halves.
    Bytes plain(64, 0), shuffled(64), back(64);
    // Bit 13, for example, sets byte 1 to 0x20.
    plain[bit / 8] = static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_EQ(SHFL_shuffle(plain.data(), shuffled.data(), 64, kShuffleVariant512), 0);
    qvsim::unshuffle512(shuffled.data(), back.data());
    ASSERT_EQ(back, plain) << "bit " << bit;
    ASSERT_EQ(SHFL_shuffle(plain.data(), shuffled.data(), 64, 0), 0);
    qvsim::unshuffle256(shuffled.data(), back.data());
    qvsim::unshuffle256(shuffled.data() + 32, back.data() + 32);
    ASSERT_EQ(back, plain) << "bit " << bit;
  }
  Bytes odd(48);
  // 48 bytes are not a multiple of the 64-byte block, so the call fails instead of unshuffling a
  // part.
  EXPECT_FALSE(qvsim::unshuffle(odd, odd, BootLayout::Shuffled512)) << "not whole blocks";
}

// The record's layout, written out by hand in both byte orders.
TEST(BootRecord, FieldsAtTheirOffsetsInTheCoprocessorsByteOrder) {
  // 1 is little-endian and 0 big-endian, the convention the reader and encoder take.
  for (std::uint32_t endian : {1u, 0u}) {
    SCOPED_TRACE(endian == 1 ? "little-endian" : "big-endian");
    Bytes sdram(0x1000, 0);
    // The magic is four bytes, not a word, so it reads the same in both orders.
    std::memcpy(sdram.data(), "QVSM", 4);
    for (std::uint32_t i = 1; i < 13; ++i) {  // words 1..12: version 1, name address, then i * 0x01010101
      const std::uint32_t value = i == 1 ? 1 : i == 2 ? kBase + 0x200 : i * 0x01010101u;
      // Word 2, 0x10000200, becomes bytes 00 02 00 10 little-endian and 10 00 02 00 big-endian.
      for (int b = 0; b < 4; ++b)
        sdram[4 * i + (endian == 1 ? b : 3 - b)] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    // Eight bytes, so the terminating zero is written too.
    std::memcpy(sdram.data() + 0x200, "sysinfo", 8);
    const qvsim::BootReading reading = qvsim::readBootRecord(sdram, kBase, endian);
    ASSERT_TRUE(reading.record) << reading.error;
    const qvsim::BootRecord& r = *reading.record;
    EXPECT_EQ(r.layout, BootLayout::Raw);
    EXPECT_EQ(r.programName, "sysinfo");
    const std::uint32_t got[] = {r.heapStart, r.stackStart, r.beginMem,      r.endMem,   r.clockFreq,
                                 r.mmioBase,  r.nodeNumber, r.numberOfNodes, r.hostType, r.parameter};
    // The ten fields follow the name address in this order, word 3 (0x03030303) through word 12
    // (0x0c0c0c0c).
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], (i + 3) * 0x01010101u) << "word " << i + 3;
    const auto encoded = qvsim::encodeBootRecord(r, endian);
    // The encoder must reproduce the hand-written bytes, from the magic through the last word.
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), sdram.begin())) << "the writer writes the same bytes";
  }
}

TEST(BootRecord, FoundRawOrShuffledWithTheNameInCodeOrData) {
  struct Case {
    BootLayout layout;
    std::uint32_t nameOffset;  // inside the shuffled boot code (below 0x100) or in data after it
  };
  // Offset 0x5E puts the eight bytes of "display" across the 32-byte block boundary at 0x60; 0x78
  // ends on the last byte of the second 64-byte block; 0x300 lies beyond the 0x100 shuffled bytes,
  // in plain data.
  const Case cases[] = {
      {BootLayout::Raw, 0x40},          {BootLayout::Shuffled256, 0x40}, {BootLayout::Shuffled256, 0x5E},
      {BootLayout::Shuffled256, 0x300}, {BootLayout::Shuffled512, 0x78}, {BootLayout::Shuffled512, 0x300},
  };
  for (std::uint32_t endian : {1u, 0u})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << qvsim::layoutName(c.layout) << ", name at " << std::hex << c.nameOffset
                                      << ", endian " << endian);
      simtest::ImagePlan plan;
      // Two fields far apart in the record, so a misplaced or still-shuffled word shows up.
      plan.record.parameter = 0xC0FFEE;
      plan.record.heapStart = kBase + 0x800;
      plan.name = "display";
      plan.nameOffset = c.nameOffset;
      plan.layout = c.layout;
      const Bytes image = simtest::bootImage(plan, kBase, endian);
      const qvsim::BootReading reading = qvsim::readBootRecord(image, kBase, endian);
      ASSERT_TRUE(reading.record) << reading.error;
      // The layout is not given to the reader; it must find it from the bytes.
      EXPECT_EQ(reading.record->layout, c.layout);
      EXPECT_EQ(reading.record->programName, "display");
      EXPECT_EQ(reading.record->parameter, 0xC0FFEEu);
      EXPECT_EQ(reading.record->heapStart, kBase + 0x800);
    }
}

TEST(BootRecord, WhatIsNotARecordOrNamesNoProgram) {
  struct Case {
    const char* what;
    void (*damage)(Bytes& image);
    const char* error;
  };
  // The record is little-endian here, so byte 4 is the version's low byte: i[4] = 2 gives version
  // 2, and 0 at byte 4 with 1 at byte 7 gives 0x01000000, version 1 as big-endian would write it.
  // The 32-character case fills 0x200..0x21F with no zero among them.
  const Case cases[] = {
      {"zeroed memory", [](Bytes& i) { std::fill(i.begin(), i.end(), 0); },
       "no boot record at the start of SDRAM (0x10000000)"},
      {"another magic", [](Bytes& i) { i[3] = 'X'; }, "no boot record"},
      {"version 2", [](Bytes& i) { i[4] = 2; }, "no boot record"},
      {"version in the other byte order", [](Bytes& i) { i[4] = 0, i[7] = 1; }, "no boot record"},
      {"name below SDRAM", [](Bytes& i) { simtest::putWord(&i[8], kBase - 1, 1); },
       "the program name's address 0x0fffffff is outside SDRAM"},
      {"name beyond SDRAM", [](Bytes& i) { simtest::putWord(&i[8], kBase + 0x1000, 1); }, "is outside SDRAM"},
      {"empty name", [](Bytes& i) { i[0x200] = 0; }, "no program name at 0x10000200"},
      {"a blank in the name", [](Bytes& i) { i[0x201] = ' '; }, "no program name"},
      {"32 characters", [](Bytes& i) { std::fill(i.begin() + 0x200, i.begin() + 0x220, 'a'); }, "no program name"},
      {"name running off the end",
       [](Bytes& i) {
         // 0xFFC leaves four bytes before the end of the 0x1000-byte SDRAM, all set to 'a', so no
         // terminator is found.
         simtest::putWord(&i[8], kBase + 0xFFC, 1);
         std::fill(i.end() - 4, i.end(), 'a');
       },
       "no program name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simtest::ImagePlan plan;
    plan.name = "hello";
    plan.nameOffset = 0x200;
    // Endian 1, so the damage lambdas write their words little-endian to match.
    Bytes image = simtest::bootImage(plan, kBase, 1);
    // Confirms the image reads before damage, so each failure comes from its one change.
    ASSERT_TRUE(qvsim::readBootRecord(image, kBase, 1).record) << "undamaged";
    c.damage(image);
    const qvsim::BootReading reading = qvsim::readBootRecord(image, kBase, 1);
    EXPECT_FALSE(reading.record);
    EXPECT_NE(reading.error.find(c.error), std::string::npos) << reading.error;
  }
  // 31 characters are a name.
  simtest::ImagePlan plan;
  // At the default offset 0x80, 31 characters plus the zero are accepted; 32, above, are refused.
  plan.name = std::string(31, 'z');
  EXPECT_EQ(qvsim::readBootRecord(simtest::bootImage(plan, kBase, 1), kBase, 1).record->programName, plan.name);
}

}  // namespace
