// Writing and reading values through scatters, and the values relocation records write.
#include "libOF/scatter.h"

namespace {

// The masks and byte positions of a scatter, piece by piece, until the masks are complete.
template <typename Body>
void forEachPiece(const ObjRepr_Scatter* scatter, Body body) {
  // Pieces are taken in order until the ORed masks reach all ones, so masks 0xFFFF0000 then
  // 0x0000FFFF make two pieces; the masks have to complete.
  const objrepr::U32* masks = scatter->source.ptr();
  const ObjRepr_ScatterDest* positions = scatter->dest.ptr();
  std::uint32_t covered = 0;
  for (int i = 0; covered != 0xFFFFFFFFu; ++i) {
    const std::uint32_t mask = masks[i].get();
    covered |= mask;
    body(mask, positions[i]);
  }
}

// A shift of 32 or more moves every bit out of the byte.
std::uint32_t shiftLeft(std::uint32_t v, int n) { return n >= 32 ? 0 : v << n; }
std::uint32_t shiftRight(std::uint32_t v, int n) { return n >= 32 ? 0 : v >> n; }

std::uint8_t* sectionWord(std::uint32_t location) { return cageDecompressAs<std::uint8_t>(location); }

}  // namespace

// Without a scatter, bytes 12 34 56 78 read 0x12345678 big-endian and 0x78563412 little-endian.
// With a scatter the byte order is not used: a piece shifts its byte left for a negative shift or
// right for a positive one, then keeps the masked bits.
std::uint32_t QVScatter_get_word(const std::uint8_t* location, const ObjRepr_Scatter* scatter, int little_endian) {
  if (!scatter) {
    const std::uint8_t* b = location;
    return little_endian ? (std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0])
                         : (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3]);
  }
  std::uint32_t result = 0;
  forEachPiece(scatter, [&](std::uint32_t mask, ObjRepr_ScatterDest at) {
    const std::uint32_t byte = location[at.byte];
    result |= (at.shift >= 0 ? shiftRight(byte, at.shift) : shiftLeft(byte, -at.shift)) & mask;
  });
  return result;
}

// This reverses the read. Each piece moves the masked value bits the other way and replaces only
// those bits of the byte. For example, value 0x12345678 with mask 0x000000F0 and shift -4 writes 7
// into the byte's low nibble.
void QVScatter_put_word(std::uint8_t* location, const ObjRepr_Scatter* scatter, int little_endian,
                        std::uint32_t value) {
  if (!scatter) {
    for (int i = 0; i < 4; ++i) {
      const int shift = 8 * (little_endian ? i : 3 - i);
      location[i] = static_cast<std::uint8_t>(value >> shift);
    }
    return;
  }
  forEachPiece(scatter, [&](std::uint32_t mask, ObjRepr_ScatterDest at) {
    std::uint8_t& p = location[at.byte];
    const std::uint32_t bits = value & mask;
    if (at.shift >= 0)
      p = static_cast<std::uint8_t>(shiftLeft(bits, at.shift) | (p & ~shiftLeft(mask, at.shift)));
    else
      p = static_cast<std::uint8_t>(shiftRight(bits, -at.shift) | (p & ~shiftRight(mask, -at.shift)));
  });
}

// The result is the lowest and highest byte offsets touched, relative to location. The start
// values 127 and -128 are the int8_t extremes, so the first piece replaces both.
QVScatter_Extent QVScatter_extent(const ObjRepr_Scatter* scatter) {
  if (!scatter) return {0, 3};
  QVScatter_Extent extent{127, -128};
  forEachPiece(scatter, [&](std::uint32_t, ObjRepr_ScatterDest at) {
    if (at.byte < extent.first) extent.first = at.byte;
    if (at.byte > extent.last) extent.last = at.byte;
  });
  return extent;
}

// A relative symbol's offset is an address in its section's contents after unpacking. Address
// 0x1000, data 0x8000 and offset 0x8010 give 0x1010.
std::uint32_t QVRelocate_symbol_value(const ObjRepr_Symbol* symbol) {
  switch (symbol->type) {
    case AbsoluteSymbol:
      return symbol->value.get();
    case RelativeSymbol: {
      const ObjRepr_Section* section = symbol->section.ptr();
      return section->address.get() + (symbol->offset.get() - section->data.get());
    }
    default:
      return 0;
  }
}

// Only absolute and relative symbols are written, and the function returns 1 for them. The sum
// wraps modulo 2^32 and follows the patched section's byte order.
int QVRelocate_symbol_ref(const ObjRepr_Symbol_Reference* reference) {
  const ObjRepr_Symbol* symbol = reference->symbol.ptr();
  if (symbol->type != AbsoluteSymbol && symbol->type != RelativeSymbol) return 0;
  const std::uint32_t value = QVRelocate_symbol_value(symbol) + reference->addend.get();
  QVScatter_put_word(sectionWord(reference->location.get()), reference->scatter.ptr(),
                     reference->section.ptr()->endian == LittleEndian, value);
  return 1;
}

namespace {
// This uses the same translation as relative symbols, from a place in the target section's
// contents to that section's address.
std::uint32_t markerAddress(const ObjRepr_Section* section, std::uint32_t target) {
  return section->address.get() + (target - section->data.get());
}
}  // namespace

void QVRelocate_marker_ref(const ObjRepr_Marker_Reference* reference) {
  QVScatter_put_word(sectionWord(reference->location.get()), reference->scatter.ptr(),
                     reference->section.ptr()->endian == LittleEndian,
                     markerAddress(reference->target_section.ptr(), reference->target.get()));
}

// The byte order comes from the default section rather than from a section of the reference.
void QVRelocate_fromdefault_marker_ref(const ObjRepr_FromDefault_Reference* reference,
                                       const ObjRepr_Section* default_section) {
  QVScatter_put_word(sectionWord(reference->location.get()), reference->scatter.ptr(),
                     default_section->endian == LittleEndian,
                     markerAddress(reference->target_section.ptr(), reference->target.get()));
}

// The target lies in the default section, so that section's address and contents give the written
// value.
void QVRelocate_defaulttodefault_marker_ref(const ObjRepr_DefaultToDefault_Reference* reference,
                                            const ObjRepr_Section* default_section) {
  QVScatter_put_word(sectionWord(reference->location.get()), reference->scatter.ptr(),
                     default_section->endian == LittleEndian,
                     markerAddress(default_section, reference->target.get()));
}
