// What the writer and the decoder share: lengths of records and the field walk in both directions.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "objbuilder/fields.h"

namespace objb::detail {

inline std::uint8_t orderOf(const Header& h) { return h.file_endian == 1 ? 1 : 0; }

inline std::uint32_t recordLength(const Name& r) {
  return static_cast<std::uint32_t>(r.text.size() + 1);
}
inline std::uint32_t recordLength(const MaskList& r) {
  return static_cast<std::uint32_t>(4 * r.masks.size());
}
inline std::uint32_t recordLength(const PairList& r) {
  return static_cast<std::uint32_t>(2 * r.pairs.size());
}
// Bytes a record takes in its system section.
template <class R>
std::uint32_t recordLength(Kind kind, const R& r) {
  if constexpr (requires { recordLength(r); })
    return recordLength(r);
  else
    return recordSize(kind);
}

// Writes the fields (Derived ones excepted) at out[at...]; refs become resolve(ref, kind).
void encodeFields(const std::vector<Field>& fields, std::vector<std::uint8_t>& out, std::size_t at,
                  std::uint8_t endian,
                  const std::function<std::uint32_t(const Ref&, Kind)>& resolve);

// Reads the fields (Derived ones excepted) from in[at...]; refs become raw words. The caller
// keeps the record inside the span.
void decodeFields(const std::vector<Field>& fields, std::span<const std::uint8_t> in,
                  std::size_t at, std::uint8_t endian);

}  // namespace objb::detail
