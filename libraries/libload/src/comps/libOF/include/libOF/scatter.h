// Scatters and relocation values.
//
// A scatter says where each bit of a 32-bit value goes in the bytes at a patched location: piece i
// puts the value bits of mask i into the byte at location + byte_i, shifted by shift_i. The masks
// end with the first one at which their OR is all ones. Without a scatter a patched word is four
// bytes in the byte order of its section. The relocation operations write symbol values and marker
// addresses through scatters; they check nothing, taking the records as unpacked.
#pragma once

#include <cstdint>

#include "libOF/records.h"

// The number of masks of a scatter, counting from its first mask.
inline std::uint32_t QVScatter_source_length(const objrepr::U32* masks) {
  std::uint32_t covered = 0, count = 0;
  while (covered != 0xFFFFFFFFu) covered |= masks[count++].get();
  return count;
}

inline std::uint32_t QVScatter_length(const ObjRepr_Scatter* scatter) {
  return QVScatter_source_length(scatter->source.ptr());
}

std::uint32_t QVScatter_get_word(const std::uint8_t* location, const ObjRepr_Scatter* scatter, int little_endian);
void QVScatter_put_word(std::uint8_t* location, const ObjRepr_Scatter* scatter, int little_endian,
                        std::uint32_t value);

// The lowest and highest byte offsets from the location that a write through the scatter (or of a
// plain word) touches.
struct QVScatter_Extent {
  int first;
  int last;
};
QVScatter_Extent QVScatter_extent(const ObjRepr_Scatter* scatter);

std::uint32_t QVRelocate_symbol_value(const ObjRepr_Symbol* symbol);
int QVRelocate_symbol_ref(const ObjRepr_Symbol_Reference* reference);
void QVRelocate_marker_ref(const ObjRepr_Marker_Reference* reference);
void QVRelocate_fromdefault_marker_ref(const ObjRepr_FromDefault_Reference* reference,
                                       const ObjRepr_Section* default_section);
void QVRelocate_defaulttodefault_marker_ref(const ObjRepr_DefaultToDefault_Reference* reference,
                                            const ObjRepr_Section* default_section);
