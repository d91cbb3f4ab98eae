// Writing and reading words through scatters, relocation values, and scatter conversion for the
// shuffled code layout.
#include "libOF/scatter.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "libasm/scatter_shuffle.h"
#include "libasm/shuffle.h"
#include "libstd/memspace.h"

namespace {

// One piece of a scatter. `mask` picks value bits and `byte` is an offset from the patched
// location, which may be negative. `shift` moves the masked bits left when positive and right when
// negative, as the cases below show: a shift of 3 sends bits 0..4 to bits 3..7.
struct Piece {
  std::uint32_t mask;
  int byte;
  int shift;
};

// A scatter record with its masks and byte positions, in memory of the default space.
ObjRepr_Scatter* makeScatter(const std::vector<Piece>& pieces) {
  auto* scatter = static_cast<ObjRepr_Scatter*>(memspSignallingMalloc(nullptr, sizeof(ObjRepr_Scatter)));
  // Each mask takes four bytes and each position two: one signed byte for the byte offset and one
  // for the shift, so both must fit in -128..127.
  auto* masks = static_cast<objrepr::U32*>(memspSignallingMalloc(nullptr, 4 * static_cast<Int>(pieces.size())));
  auto* positions = static_cast<ObjRepr_ScatterDest*>(memspSignallingMalloc(nullptr, 2 * static_cast<Int>(pieces.size())));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    masks[i].set(pieces[i].mask);
    positions[i] = {static_cast<std::int8_t>(pieces[i].byte), static_cast<std::int8_t>(pieces[i].shift)};
  }
  // Only the two arrays are stored, with no count. QVScatter_length finds the end by taking masks
  // until their union covers all 32 bits, so the last mask given must complete that cover.
  scatter->source.setPtr(masks);
  scatter->dest.setPtr(positions);
  return scatter;
}

using Bytes = std::vector<std::uint8_t>;

// With no scatter, the third argument picks the byte order. 0 stores the most significant byte
// first and 1 the least significant byte first.
TEST(Scatter, PlainWords) {
  Bytes word(4);
  QVScatter_put_word(word.data(), nullptr, 0, 0x12345678);
  EXPECT_EQ(word, (Bytes{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(QVScatter_get_word(word.data(), nullptr, 0), 0x12345678u);
  QVScatter_put_word(word.data(), nullptr, 1, 0x12345678);
  EXPECT_EQ(word, (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(QVScatter_get_word(word.data(), nullptr, 1), 0x12345678u);
  // A lone 0x80 in the last byte reads as 0x80 in order 0 and as 0x80000000 in order 1.
  Bytes high = {0, 0, 0, 0x80};
  EXPECT_EQ(QVScatter_get_word(high.data(), nullptr, 0), 0x80u);
  EXPECT_EQ(QVScatter_get_word(high.data(), nullptr, 1), 0x80000000u);
}

TEST(Scatter, FourBytePiecesActLikeABigEndianWord) {
  // Piece k moves value bits 31-8k..24-8k down into byte k. For example, the second piece shifts
  // 0x00FF0000 right by 16 into byte 1.
  ObjRepr_Scatter* scatter =
      makeScatter({{0xFF000000, 0, -24}, {0x00FF0000, 1, -16}, {0x0000FF00, 2, -8}, {0x000000FF, 3, 0}});
  EXPECT_EQ(QVScatter_length(scatter), 4u);
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    const std::uint32_t value = random();
    // The two buffers start with different fillers, so the comparison shows that all four bytes
    // are overwritten and none is left at a filler.
    Bytes viaScatter(4, 0xAA), plain(4, 0x55);
    // This call passes order 1, yet the result equals the order-0 plain word: with a scatter
    // given, the pieces' byte positions set the layout here.
    QVScatter_put_word(viaScatter.data(), scatter, 1, value);
    QVScatter_put_word(plain.data(), nullptr, 0, value);
    ASSERT_EQ(viaScatter, plain);
    ASSERT_EQ(QVScatter_get_word(viaScatter.data(), scatter, 1), value);
  }
}

TEST(Scatter, PiecesWriteOnlyTheirBits) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::size_t location;  // index of the patched location in the bytes
    std::uint32_t value;
    Bytes before, after;
    std::uint32_t readBack;
  };
  // Traces: "shift up" writes 0x15<<3 = 0xA8 over bits 3..7 of 0x07, giving 0xAF. Its second
  // piece's mask reaches only bits 5..7 of byte 5, clearing 0xFF to 0x1F, because bits above bit 7
  // are dropped. "shared byte" writes 0xA, then 0x50>>4 = 0x5 over the same nibble, and reads back
  // 0x05 | 0x50 = 0x55.
  const Case cases[] = {
      // Bits 0..4 into bits 3..7 of byte 2; the byte's bits 0..2 stay.
      {"shift up", {{0x0000001F, 2, 3}, {0xFFFFFFE0, 5, 0}}, 0, 0x15, {0, 0, 0x07, 0, 0, 0xFF},
       {0, 0, 0xAF, 0, 0, 0x1F}, 0x15},
      // Bits 8..11 down into bits 0..3 of byte 0; value bits that leave the byte are dropped.
      {"shift down", {{0x00000F00, 0, -8}, {0xFFFFF0FF, 3, 0}}, 0, 0xABC, {0xF0, 0, 0, 0},
       {0xFA, 0, 0, 0xBC}, 0xABC},
      // Two pieces into one byte, the second seeing what the first wrote.
      {"shared byte", {{0x0F, 1, 0}, {0xF0, 1, -4}, {0xFFFFFF00, 0, 0}}, 0, 0x5A, {0, 0xFF},
       {0x00, 0xF5}, 0x55},
      {"one complete mask", {{0xFFFFFFFF, 0, 0}}, 0, 0x1234, {0x00}, {0x34}, 0x34},
      {"byte before the location", {{0xFFFFFFFF, -1, 0}}, 1, 0x77, {0x00, 0x11}, {0x77, 0x11}, 0x77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjRepr_Scatter* scatter = makeScatter(c.pieces);
    Bytes bytes = c.before;
    // The pointer passed is the location itself, so every piece's byte offset counts from it,
    // including -1 in the last case.
    QVScatter_put_word(bytes.data() + c.location, scatter, 0, c.value);
    EXPECT_EQ(bytes, c.after);
    EXPECT_EQ(QVScatter_get_word(bytes.data() + c.location, scatter, 0), c.readBack);
  }
}

TEST(Scatter, LengthCountsMasksUpToCompletion) {
  // The first mask covers every bit, so the second piece is never counted. In the second call the
  // union is complete only after the third mask.
  EXPECT_EQ(QVScatter_length(makeScatter({{0xFFFFFFFF, 0, 0}, {0x1, 1, 0}})), 1u);
  EXPECT_EQ(QVScatter_length(makeScatter({{0xFFFF0000, 0, 0}, {0xFF00, 1, 0}, {0xFF, 2, 0}})), 3u);
}

// Relocation values, on sections placed at run-time addresses.
TEST(Relocate, SymbolAndMarkerValues) {
  // The section bytes are filled with a filler, so any word left unwritten reads back as
  // 0xCCCCCCCC.
  auto* contents = static_cast<std::uint8_t*>(memspSignallingMalloc(nullptr, 64));
  std::fill(contents, contents + 64, 0xCC);
  auto* section = static_cast<ObjRepr_Section*>(memspSignallingMalloc(nullptr, sizeof(ObjRepr_Section)));
  std::memset(section, 0, sizeof *section);
  section->data.setPtr(contents);
  section->address.set(0x10000200);
  section->endian = LittleEndian;

  auto* symbol = static_cast<ObjRepr_Symbol*>(memspSignallingMalloc(nullptr, sizeof(ObjRepr_Symbol)));
  std::memset(symbol, 0, sizeof *symbol);
  symbol->type = RelativeSymbol;
  symbol->section.setPtr(section);
  // The offset is kept in the same form as the section's data field. The symbol's value is
  // therefore the section address plus offset minus data: 0x10000200 + 0x10 = 0x10000210.
  symbol->offset.set(section->data.get() + 0x10);
  EXPECT_EQ(QVRelocate_symbol_value(symbol), 0x10000210u);

  ObjRepr_Symbol_Reference ref{};
  ref.symbol.setPtr(symbol);
  ref.section.setPtr(section);
  ref.location.set(section->data.get() + 8);
  ref.addend.set(4);
  // The reference writes symbol value plus addend, 0x10000210 + 4, at data + 8. It uses the
  // section's little-endian order, hence the read back with order 1.
  EXPECT_EQ(QVRelocate_symbol_ref(&ref), 1);
  EXPECT_EQ(QVScatter_get_word(contents + 8, nullptr, 1), 0x10000214u);

  symbol->type = UnresolvedSymbol;
  std::fill(contents, contents + 64, 0xCC);
  // An unresolved symbol makes the call return 0 and leaves the location as it was; the refill
  // just before makes that visible.
  EXPECT_EQ(QVRelocate_symbol_ref(&ref), 0);
  EXPECT_EQ(QVScatter_get_word(contents + 8, nullptr, 1), 0xCCCCCCCCu) << "nothing written";
  symbol->type = CommonSymbol;
  EXPECT_EQ(QVRelocate_symbol_value(symbol), 0u);
  symbol->type = AbsoluteSymbol;
  symbol->value.set(0xDEADBEEF);
  EXPECT_EQ(QVRelocate_symbol_value(symbol), 0xDEADBEEFu);

  ObjRepr_Marker_Reference marker{};
  marker.section.setPtr(section);
  marker.location.set(section->data.get() + 20);
  marker.target_section.setPtr(section);
  marker.target.set(section->data.get() + 0x30);
  // Switching the section to big-endian changes the order the marker word is written in, so it is
  // read back with order 0.
  section->endian = BigEndian;
  // The marker value is the target section's address plus target minus that section's data:
  // 0x10000200 + 0x30.
  QVRelocate_marker_ref(&marker);
  EXPECT_EQ(QVScatter_get_word(contents + 20, nullptr, 0), 0x10000230u);

  ObjRepr_DefaultToDefault_Reference inner{};
  inner.location.set(section->data.get() + 40);
  inner.target.set(section->data.get() + 4);
  // This record names no section. Both its location and its target are taken in the section
  // passed, giving 0x10000200 + 4.
  QVRelocate_defaulttodefault_marker_ref(&inner, section);
  EXPECT_EQ(QVScatter_get_word(contents + 40, nullptr, 0), 0x10000204u);

  ObjRepr_FromDefault_Reference from{};
  from.location.set(section->data.get() + 44);
  from.target_section.setPtr(section);
  from.target.set(section->data.get() + 8);
  // The location is in the passed section and the target in the record's own target section:
  // 0x10000200 + 8.
  QVRelocate_fromdefault_marker_ref(&from, section);
  EXPECT_EQ(QVScatter_get_word(contents + 44, nullptr, 0), 0x10000208u);
}

// A random scatter of single-bit pieces: every value bit goes to its own bit of a byte within the
// first 24 bytes of the patched location.
std::vector<Piece> randomScatter(std::mt19937& random) {
  // These value bits are randomly permuted, then paired below with random distinct target bits.
  std::vector<int> bits(32);
  for (int i = 0; i < 32; ++i) bits[i] = i;
  std::shuffle(bits.begin(), bits.end(), random);
  // 32 distinct target bits among the first 24 bytes, one per value bit.
  std::vector<int> targets(24 * 8);
  for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = static_cast<int>(i);
  std::shuffle(targets.begin(), targets.end(), random);
  std::vector<Piece> pieces;
  // The shift is the target bit within its byte minus the value bit. For example, value bit 10
  // sent to target 45 gives byte 5 and shift 5 - 10 = -5, moving 1<<10 to 1<<5. The 32 single-bit
  // masks only cover the word with the last one, so the length is 32.
  for (int n = 0; n < 32; ++n) pieces.push_back({1u << bits[n], targets[n] / 8, targets[n] % 8 - bits[n]});
  return pieces;
}

// Writing through a scatter and then shuffling the block equals shuffling first and writing
// through the converted scatter; unshuffling the converted scatter behaves like the original.
TEST(ScatterShuffle, ConversionCommutesWithTheBlockTransform) {
  std::mt19937 random(99);
  // Both caches start empty. ScatShuf_shuffle and ScatShuf_unshuffle fill them through the
  // pointer, and mapDelete frees them after the loop.
  Lib_Mapping shuffleCache = nullptr, unshuffleCache = nullptr;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    ObjRepr_Scatter* scatter = makeScatter(randomScatter(random));
    // The offset is word-aligned, from 0 to 28, so the scatter's bytes (at most 23 past it) stay
    // within the 64-byte buffers.
    const std::uint32_t offset = static_cast<std::uint32_t>(random() % 8) * 4;  // word in the block
    const std::uint32_t value = random();
    Bytes plain(64), shuffledFirst(64);
    for (auto& b : plain) b = static_cast<std::uint8_t>(random());
    shuffledFirst = plain;
    // Both in the same 32-byte block (the scatter's bytes stay below 24 + offset < 64).
    const std::uint32_t blockOffset = offset;
    QVScatter_put_word(plain.data() + blockOffset, scatter, 0, value);
    Bytes expected(64);
    // The expected result is the original scatter's write followed by the shuffle; variant 0 works
    // in 32-byte blocks.
    ASSERT_EQ(SHFL_shuffle(plain.data(), expected.data(), 64, 0), 0);

    Bytes actual(64);
    ASSERT_EQ(SHFL_shuffle(shuffledFirst.data(), actual.data(), 64, 0), 0);
    // The conversion is made for the location's position. Writing through it into already shuffled
    // bytes must put each bit where the shuffle moved the original write's bit.
    ObjRepr_Scatter* converted = ScatShuf_shuffle(scatter, blockOffset, &shuffleCache);
    EXPECT_EQ(QVScatter_length(converted), 32u);
    QVScatter_put_word(actual.data() + blockOffset, converted, 0, value);
    ASSERT_EQ(actual, expected);
    EXPECT_EQ(QVScatter_get_word(actual.data() + blockOffset, converted, 0), value);

    // Unshuffling the conversion at the same position must act like the original scatter on
    // unshuffled bytes.
    ObjRepr_Scatter* back = ScatShuf_unshuffle(converted, blockOffset, &unshuffleCache);
    Bytes again = shuffledFirst;
    QVScatter_put_word(again.data() + blockOffset, back, 0, value);
    Bytes reference = shuffledFirst;
    QVScatter_put_word(reference.data() + blockOffset, scatter, 0, value);
    ASSERT_EQ(again, reference);
  }
  mapDelete(shuffleCache);
  mapDelete(unshuffleCache);
}

TEST(ScatterShuffle, CacheKeysOnScatterAndPositionModulo32) {
  Lib_Mapping cache = nullptr;
  ObjRepr_Scatter* scatter = makeScatter({{0xFFFFFFFF, 0, 0}});
  ObjRepr_Scatter* equal = makeScatter({{0xFFFFFFFF, 0, 0}});
  ObjRepr_Scatter* at4 = ScatShuf_shuffle(scatter, 4, &cache);
  // The first conversion creates the cache through the pointer.
  ASSERT_NE(cache, nullptr);
  // 36 % 32 = 4, so this call returns the record made for position 4.
  EXPECT_EQ(ScatShuf_shuffle(scatter, 36, &cache), at4);
  EXPECT_EQ(ScatShuf_shuffle(equal, 4, &cache), at4) << "equal scatters share a conversion";
  EXPECT_NE(ScatShuf_shuffle(scatter, 8, &cache), at4);
  mapDelete(cache);
}

}  // namespace
