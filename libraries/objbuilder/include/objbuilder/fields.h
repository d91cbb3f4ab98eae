// The fields of the header, of a section descriptor and of each fixed-size record, as one table
// per structure: name, offset, width and where the value lives in the description. The writer,
// the decoder and the YAML tool all walk these tables, so a field is described once.
//
// Multi-byte numbers and references are stored in the file's byte order; byte fields and byte
// strings never change. Derived fields (counts, name length, data word, size) are the values the
// writer computes unless the description overrides them; the generic walks skip them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "objbuilder/object.h"

namespace objb {

enum class FieldType { U8, U16, U32, Bytes, Ref, Derived };

struct Field {
  const char* name;
  std::uint32_t offset;  // in the header, descriptor or record
  FieldType type;
  void* value;                       // uint8_t*, uint16_t*, uint32_t*, uint8_t[width], Ref*,
                                     // std::optional<uint32_t>* (Derived)
  std::uint32_t width;               // bytes in the file
  Kind ref_kind = Kind::Sect;        // what a Ref field points into
  const EnumTable* names = nullptr;  // for byte fields holding an enumeration
  bool interpreted = true;           // false for the bytes and words nothing reads
  bool decimal = false;              // shown in decimal rather than hex
};

std::vector<Field> fieldsOf(Header& h);
std::vector<Field> fieldsOf(Section& s);  // the descriptor without its name, data and size
std::vector<Field> fieldsOf(Scatter& r);
std::vector<Field> fieldsOf(Symbol& r);  // depends on r.type
std::vector<Field> fieldsOf(ExtModule& r);
std::vector<Field> fieldsOf(SectionUnit& r);
std::vector<Field> fieldsOf(SymbolRef& r);
std::vector<Field> fieldsOf(MarkerRef& r);
std::vector<Field> fieldsOf(JTabRef& r);
std::vector<Field> fieldsOf(FromDefRef& r);
std::vector<Field> fieldsOf(DefDefRef& r);

// Offset of a named field inside the header, inside a section's descriptor (h names a section)
// or inside a fixed-size record. Throws Error for an unknown name or handle.
std::uint32_t headerFieldOffset(std::string_view field);
std::uint32_t fieldOffset(const Object& o, Handle h, std::string_view field);

}  // namespace objb
