// Scatter conversion: the block transform applied to single bits.
//
// Shuffling moves the bit at (byte 4i + k, bit j) of a 32-byte block to (byte 8k + j, bit i);
// unshuffling moves it back. A converted scatter has one piece per value bit, its byte positions
// relative to the patched word as before. Positions are biased by 64 so that byte offsets down to
// -64 stay inside the arithmetic's range.
#include "libasm/scatter_shuffle.h"

#include "libOF/scatter.h"
#include "libstd/memspace.h"

namespace {

constexpr std::uint32_t kCacheSize = 1000;
constexpr int kBias = 64;

// The cache key: a scatter and (offset mod 32) + 64.
struct CacheKey {
  const ObjRepr_Scatter* scatter;
  std::uint32_t key;
};

Int hashKey(Pointer p) {
  const auto* k = static_cast<const CacheKey*>(p);
  std::uint32_t hash = k->key;
  const std::uint32_t pieces = QVScatter_length(k->scatter);
  const objrepr::U32* masks = k->scatter->source.ptr();
  const ObjRepr_ScatterDest* positions = k->scatter->dest.ptr();
  for (std::uint32_t i = 0; i < pieces; ++i) {
    hash ^= masks[i].get();
    hash ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(positions[i].byte ^ positions[i].shift));
  }
  return static_cast<Int>(hash);
}

Bool equalKeys(Pointer stored, Pointer probe) {
  const auto* a = static_cast<const CacheKey*>(stored);
  const auto* b = static_cast<const CacheKey*>(probe);
  if (a->key != b->key) return 0;
  if (a->scatter == b->scatter) return 1;
  const std::uint32_t pieces = QVScatter_length(a->scatter);
  if (QVScatter_length(b->scatter) != pieces) return 0;
  const objrepr::U32* ma = a->scatter->source.ptr();
  const objrepr::U32* mb = b->scatter->source.ptr();
  const ObjRepr_ScatterDest* pa = a->scatter->dest.ptr();
  const ObjRepr_ScatterDest* pb = b->scatter->dest.ptr();
  for (std::uint32_t i = 0; i < pieces; ++i)
    if (ma[i].get() != mb[i].get() || pa[i].byte != pb[i].byte || pa[i].shift != pb[i].shift) return 0;
  return 1;
}

int floorMod(int value, int modulus) {
  int r = value % modulus;
  return r < 0 ? r + modulus : r;
}

enum class Direction { Shuffle, Unshuffle };

ObjRepr_Scatter* convert(const ObjRepr_Scatter* scatter, std::uint32_t offset, Lib_Mapping* cache,
                         Direction direction) {
  if (*cache == nullptr) *cache = mapCreate(equalKeys, hashKey, kCacheSize);
  const int key = static_cast<int>(offset % 32) + kBias;
  CacheKey probe{scatter, static_cast<std::uint32_t>(key)};
  if (Pointer found = mapApply(*cache, &probe)) return static_cast<ObjRepr_Scatter*>(found);

  auto* result = static_cast<ObjRepr_Scatter*>(memspSignallingMalloc(memspDefaultSpace, sizeof(ObjRepr_Scatter)));
  auto* masks = static_cast<objrepr::U32*>(memspSignallingMalloc(memspDefaultSpace, 32 * 4));
  auto* positions = static_cast<ObjRepr_ScatterDest*>(memspSignallingMalloc(memspDefaultSpace, 32 * 2));
  result->source.setPtr(masks);
  result->dest.setPtr(positions);

  // One piece per value bit; a bit that an overlapping mask names again keeps its first piece, so
  // the result always completes in 32 pieces.
  int count = 0;
  std::uint32_t produced = 0;
  const std::uint32_t pieces = QVScatter_length(scatter);
  for (std::uint32_t n = 0; n < pieces; ++n) {
    const std::uint32_t mask = scatter->source.ptr()[n].get();
    const ObjRepr_ScatterDest at = scatter->dest.ptr()[n];
    for (int k = 0; k < 32; ++k) {
      if (!(mask & (1u << k)) || (produced & (1u << k))) continue;
      produced |= 1u << k;
      const int position = at.byte + key;  // the byte's position in the biased block
      const int bit = k + at.shift;        // the bit's position in that byte
      const int r = floorMod(position, 32);
      const int base = position - r;
      int newByte, newBit;
      if (direction == Direction::Shuffle) {
        newByte = base + floorMod(8 * r + bit, 32);
        newBit = r / 4;
      } else {
        newByte = base + r / 8 + 4 * bit;
        newBit = r % 8;
      }
      masks[count].set(1u << k);
      positions[count].byte = static_cast<std::int8_t>(newByte - key);
      positions[count].shift = static_cast<std::int8_t>(newBit - k);
      ++count;
    }
  }

  auto* stored = static_cast<CacheKey*>(memspSignallingMalloc(memspDefaultSpace, sizeof(CacheKey)));
  *stored = probe;
  mapDefine(*cache, stored, result);
  return result;
}

}  // namespace

ObjRepr_Scatter* ScatShuf_shuffle(const ObjRepr_Scatter* scatter, std::uint32_t offset, Lib_Mapping* cache) {
  return convert(scatter, offset, cache, Direction::Shuffle);
}

ObjRepr_Scatter* ScatShuf_unshuffle(const ObjRepr_Scatter* scatter, std::uint32_t offset, Lib_Mapping* cache) {
  return convert(scatter, offset, cache, Direction::Unshuffle);
}
