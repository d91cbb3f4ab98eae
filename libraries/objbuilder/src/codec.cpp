// The field walk in both directions.
#include "codec.h"

#include <cstring>

#include "objbuilder/words.h"

namespace objb::detail {

// Each field is placed at at + f.offset, so one table serves a record wherever it sits in out. U8,
// U16, U32 and Ref go through putNumber, which grows out as needed. Derived fields write nothing
// here, so their bytes stay as out already holds them.
void encodeFields(const std::vector<Field>& fields, std::vector<std::uint8_t>& out, std::size_t at,
                  std::uint8_t endian,
                  const std::function<std::uint32_t(const Ref&, Kind)>& resolve) {
  for (const Field& f : fields) {
    std::size_t p = at + f.offset;
    switch (f.type) {
      case FieldType::U8:
        // The cast is sound only because each FieldType comes from a builder (u8, u16, u32, ref,
        // bytes) that stores a pointer to a variable of exactly that width.
        putNumber(out, p, *static_cast<std::uint8_t*>(f.value), 1, endian);
        break;
      case FieldType::U16:
        putNumber(out, p, *static_cast<std::uint16_t*>(f.value), 2, endian);
        break;
      case FieldType::U32:
        putNumber(out, p, *static_cast<std::uint32_t*>(f.value), 4, endian);
        break;
      case FieldType::Ref:
        // The stored Ref is not written as it is; the caller's resolve turns it into the file
        // word, given the section kind the field points into.
        putNumber(out, p, resolve(*static_cast<Ref*>(f.value), f.ref_kind), 4, endian);
        break;
      case FieldType::Bytes:
        // The vector is grown first because memcpy cannot extend it.
        if (out.size() < p + f.width) out.resize(p + f.width);
        std::memcpy(&out[p], f.value, f.width);
        break;
      case FieldType::Derived:
        break;
    }
  }
}

void decodeFields(const std::vector<Field>& fields, std::span<const std::uint8_t> in,
                  std::size_t at, std::uint8_t endian) {
  for (const Field& f : fields) {
    std::size_t p = at + f.offset;
    switch (f.type) {
      case FieldType::U8:
        *static_cast<std::uint8_t*>(f.value) = in[p];
        break;
      case FieldType::U16:
        *static_cast<std::uint16_t*>(f.value) =
            static_cast<std::uint16_t>(getNumber(in, p, 2, endian));
        break;
      case FieldType::U32:
        *static_cast<std::uint32_t*>(f.value) = getNumber(in, p, 4, endian);
        break;
      case FieldType::Ref:
        *static_cast<Ref*>(f.value) = Ref::raw(getNumber(in, p, 4, endian));
        break;
      case FieldType::Bytes:
        std::memcpy(f.value, &in[p], f.width);
        break;
      case FieldType::Derived:
        break;
    }
  }
}

}  // namespace objb::detail
