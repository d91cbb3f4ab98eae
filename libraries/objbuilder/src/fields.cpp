// The field tables of the header, the section descriptor and the fixed-size records.
#include "objbuilder/fields.h"

#include <string>

namespace objb {
namespace {

// Names of the fields nothing interprets say where they are: word_16, half_64, bytes_88.
bool uninterpretedName(std::string_view n) {
  // A field whose name starts with one of these prefixes is taken as uninterpreted; make stores
  // the opposite in each Field's last member.
  return n.starts_with("word_") || n.starts_with("half_") || n.starts_with("byte_") ||
         n.starts_with("bytes_");
}

// Every field starts with ref_kind Sect and no names table; ref and u8 overwrite these where they
// matter.
Field make(const char* name, std::uint32_t offset, FieldType type, void* value,
           std::uint32_t width) {
  return Field{name, offset, type, value, width, Kind::Sect, nullptr, !uninterpretedName(name)};
}
// names, when given, is the enum table for this byte, such as kEndianNames for file_endian.
Field u8(const char* n, std::uint32_t off, std::uint8_t& v, const EnumTable* names = nullptr) {
  Field f = make(n, off, FieldType::U8, &v, 1);
  f.names = names;
  return f;
}
Field u16(const char* n, std::uint32_t off, std::uint16_t& v) {
  return make(n, off, FieldType::U16, &v, 2);
}
Field u32(const char* n, std::uint32_t off, std::uint32_t& v) {
  return make(n, off, FieldType::U32, &v, 4);
}
// Bytes fields are copied with memcpy by the codec, so width must match the memory behind v.
Field bytes(const char* n, std::uint32_t off, std::uint8_t* v, std::uint32_t width) {
  return make(n, off, FieldType::Bytes, v, width);
}
// Sizes the field from the array, so a std::array<std::uint8_t, 4> gives width 4.
template <std::size_t N>
Field bytes(const char* n, std::uint32_t off, std::array<std::uint8_t, N>& v) {
  return bytes(n, off, v.data(), N);
}
// kind names the section kind the word points into. The writer resolves the Ref against it, and
// the decoder looks the word up in that kind's section.
Field ref(const char* n, std::uint32_t off, Ref& v, Kind kind) {
  Field f = make(n, off, FieldType::Ref, &v, 4);
  f.ref_kind = kind;
  return f;
}
// Derived fields are skipped by encodeFields and decodeFields. The decoder fills the file's real
// words in by other means, for example by reading nr_of_sections straight from offset 40.
Field derived(const char* n, std::uint32_t off, std::optional<std::uint32_t>& v) {
  Field f = make(n, off, FieldType::Derived, &v, 4);
  f.decimal = true;
  return f;
}
// Marks a field to be shown in decimal and changes nothing else.
Field decimal(Field f) {
  f.decimal = true;
  return f;
}

// The record is taken by value, so fieldsOf binds its pointers to a local copy; only the offsets
// are used. The first field with a matching name wins, and an unknown name throws Error.
template <class R>
std::uint32_t offsetIn(R record, std::string_view field, const char* what) {
  for (const Field& f : fieldsOf(record))
    if (field == f.name) return f.offset;
  throw Error(std::string(what) + " has no field '" + std::string(field) + "'");
}

}  // namespace

// Fields appear in offset order from 0 to 88. The two derived words at 40 and 44 are the ones the
// decoder reads directly to size the table and name pool.
std::vector<Field> fieldsOf(Header& h) {
  return {
      u8("module_type", 0, h.module_type, &kModuleTypeNames),
      u8("file_endian", 1, h.file_endian, &kEndianNames),
      u8("code_endian", 2, h.code_endian, &kEndianNames),
      u8("byte_3", 3, h.byte_3),
      ref("header_symbol_1", 4, h.header_symbol_1, Kind::Sym),
      decimal(u32("version", 8, h.version)),
      u32("machine", 12, h.machine),
      u32("word_16", 16, h.word_16),
      u32("magic", 20, h.magic),
      bytes("bytes_24", 24, h.bytes_24),
      ref("default_section", 28, h.default_section, Kind::Sect),
      ref("segment_list_section", 32, h.segment_list_section, Kind::Sect),
      ref("header_symbol_2", 36, h.header_symbol_2, Kind::Sym),
      derived("nr_of_sections", 40, h.nr_of_sections),
      derived("section_names_size", 44, h.section_names_size),
      u32("word_48", 48, h.word_48),
      u32("word_52", 52, h.word_52),
      u32("word_56", 56, h.word_56),
      u32("word_60", 60, h.word_60),
      u16("half_64", 64, h.half_64),
      u16("half_66", 66, h.half_66),
      u32("word_68", 68, h.word_68),
      u16("half_72", 72, h.half_72),
      bytes("bytes_74", 74, h.bytes_74),
      u32("word_76", 76, h.word_76),
      u16("half_80", 80, h.half_80),
      u16("half_82", 82, h.half_82),
      u32("word_84", 84, h.word_84),
      bytes("bytes_88", 88, h.bytes_88),
  };
}

// name_length, offset and size are derived. They sit at 0, 8 and 12, the same positions the
// decoder reads as raw words for each descriptor.
std::vector<Field> fieldsOf(Section& s) {
  return {
      derived("name_length", 0, s.name_length),
      u32("flags", 4, s.flags),
      derived("offset", 8, s.offset),
      derived("size", 12, s.size),
      decimal(u16("alignment", 16, s.alignment)),
      u8("endian", 18, s.endian, &kEndianNames),
      u8("has_data", 19, s.has_data),
      u8("lifetime", 20, s.lifetime, &kLifetimeNames),
      u8("is_system", 21, s.is_system),
      u8("is_code", 22, s.is_code),
      u8("caching", 23, s.caching, &kCachingNames),
      u8("byte_24", 24, s.byte_24),
      u8("is_private", 25, s.is_private),
      u8("attribute_5", 26, s.attribute_5),
      u8("system_id", 27, s.system_id, &kKindNames),
      u32("address", 28, s.address),
  };
}

std::vector<Field> fieldsOf(Scatter& r) {
  return {ref("source", 0, r.source, Kind::Sctr_Src), ref("dest", 4, r.dest, Kind::Sctr_Dest)};
}

// The layout of bytes 8 onward depends on r.type. For that reason the decoder sets type from byte
// 5 before it calls fieldsOf.
std::vector<Field> fieldsOf(Symbol& r) {
  std::vector<Field> f = {
      ref("name", 0, r.name, Kind::String),
      u8("scope", 4, r.scope, &kScopeNames),
      u8("type", 5, r.type, &kSymbolTypeNames),
      u16("half_6", 6, r.half_6),
  };
  // Each case covers bytes 8 to 15. Unresolved uses 1 + 7, Common 2 + 2 + 4, Absolute 4 + 4,
  // Relative 4 + 4. Parts a type does not interpret come from raw_8 at the same position, so
  // raw_8[4] backs byte 12.
  switch (r.type) {
    case UnresolvedSymbol:
      f.push_back(u8("download_parameter", 8, r.download_parameter));
      f.push_back(bytes("bytes_9", 9, &r.raw_8[1], 7));
      break;
    case CommonSymbol:
      f.push_back(u16("half_8", 8, r.half_8));
      f.push_back(bytes("bytes_10", 10, &r.raw_8[2], 2));
      f.push_back(u32("word_12", 12, r.word_12));
      break;
    case AbsoluteSymbol:
      f.push_back(u32("value", 8, r.value));
      f.push_back(bytes("bytes_12", 12, &r.raw_8[4], 4));
      break;
    case RelativeSymbol:
      f.push_back(ref("section", 8, r.section, Kind::Sect));
      f.push_back(u32("offset", 12, r.offset));
      break;
    // Types with no known layout keep all eight bytes as they are.
    default:
      f.push_back(bytes("bytes_8", 8, r.raw_8));
      break;
  }
  return f;
}

std::vector<Field> fieldsOf(ExtModule& r) {
  return {ref("name", 0, r.name, Kind::String), u32("word_4", 4, r.word_4),
          bytes("bytes_8", 8, r.bytes_8), u16("half_10", 10, r.half_10),
          bytes("bytes_12", 12, r.bytes_12)};
}

std::vector<Field> fieldsOf(SectionUnit& r) {
  return {ref("section", 0, r.section, Kind::Sect), u32("data", 4, r.data),
          u32("word_8", 8, r.word_8), u16("half_12", 12, r.half_12),
          bytes("bytes_14", 14, r.bytes_14)};
}

// Scatter sits at 0 in all of these reference records. SymbolRef, MarkerRef and JTabRef have a
// section at 4, while FromDefRef and DefDefRef put location there.
std::vector<Field> fieldsOf(SymbolRef& r) {
  return {ref("scatter", 0, r.scatter, Kind::Sctr), ref("section", 4, r.section, Kind::Sect),
          u32("location", 8, r.location), ref("symbol", 12, r.symbol, Kind::Sym),
          u32("addend", 16, r.addend)};
}

std::vector<Field> fieldsOf(MarkerRef& r) {
  return {ref("scatter", 0, r.scatter, Kind::Sctr), ref("section", 4, r.section, Kind::Sect),
          u32("location", 8, r.location), ref("target_section", 12, r.target_section, Kind::Sect),
          u32("target", 16, r.target)};
}

std::vector<Field> fieldsOf(JTabRef& r) {
  return {ref("scatter", 0, r.scatter, Kind::Sctr),
          ref("section", 4, r.section, Kind::Sect),
          u32("location", 8, r.location),
          ref("module", 12, r.module, Kind::Ext_Mod),
          u32("word_16", 16, r.word_16),
          u32("word_20", 20, r.word_20)};
}

std::vector<Field> fieldsOf(FromDefRef& r) {
  return {ref("scatter", 0, r.scatter, Kind::Sctr), u32("location", 4, r.location),
          ref("target_section", 8, r.target_section, Kind::Sect), u32("target", 12, r.target)};
}

std::vector<Field> fieldsOf(DefDefRef& r) {
  return {ref("scatter", 0, r.scatter, Kind::Sctr), u32("location", 4, r.location),
          u32("target", 8, r.target)};
}

// A default Header is built only to walk its table; "magic" gives 20.
std::uint32_t headerFieldOffset(std::string_view field) {
  return offsetIn(Header{}, field, "the header");
}

// Sections are looked up directly. Other handles go through forEachRecordKind, and the record is
// chosen by kind and then by index.
std::uint32_t fieldOffset(const Object& o, Handle h, std::string_view field) {
  Object& obj = const_cast<Object&>(o);  // the tables only read here
  std::uint32_t result = 0;
  bool found = false;
  auto look = [&](auto& vec) {
    // Checking the index first keeps vec[h.index] inside the vector.
    if (h.index >= vec.size()) throw Error("no record with this handle");
    result = offsetIn(vec[h.index], field, "this record");
    found = true;
  };
  if (h.kind == Kind::Sect) {
    look(obj.sections);
  } else {
    forEachRecordKind(obj, [&](Kind k, auto& vec) {
      using R = typename std::decay_t<decltype(vec)>::value_type;
      // Record types without a fieldsOf overload are dropped at compile time, so their handles
      // leave found false.
      if constexpr (requires(R r) { fieldsOf(r); })
        if (k == h.kind) look(vec);
    });
  }
  // Also reached when no kind matched h.kind.
  if (!found) throw Error("records of this kind have no fields");
  return result;
}

}  // namespace objb
