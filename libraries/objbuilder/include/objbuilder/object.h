// The description of a flat object that the builder writes and the decoder produces.
//
// An Object holds the header, the sections and the records of the system sections. Records and
// sections are named by handles (an index per kind), never by file offsets: the writer lays the
// file out and turns every reference into its packed form. Every field of the file is a member a
// test can set, including the bytes nothing interprets, and the derived values (counts, sizes,
// name lengths, file offsets) can be overridden, so that damaged and odd files are as easy to
// build as good ones. write() returns the bytes together with a map of where everything went.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "objbuilder/format.h"

namespace objb {

// A description the writer cannot turn into a file: a handle out of range, a reference to the
// wrong kind, an offset that does not fit 24 bits.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

struct Handle {
  Kind kind = Kind::Sect;
  std::uint32_t index = kNoIndex;
  bool operator==(const Handle&) const = default;
};

template <Kind K>
struct Id {
  std::uint32_t index = kNoIndex;
  operator Handle() const { return {K, index}; }
  bool operator==(const Id&) const = default;
};
using SectionId = Id<Kind::Sect>;
using NameId = Id<Kind::String>;
using MaskListId = Id<Kind::Sctr_Src>;
using PairListId = Id<Kind::Sctr_Dest>;
using ScatterId = Id<Kind::Sctr>;
using SymbolId = Id<Kind::Sym>;
using ModuleId = Id<Kind::Ext_Mod>;
using UnitId = Id<Kind::SUnit>;
using SymRefId = Id<Kind::Sym_Ref>;
using MarkerRefId = Id<Kind::Mrkr_Ref>;
using JTabRefId = Id<Kind::JTab_Ref>;
using FromDefRefId = Id<Kind::FromDef_Ref>;
using DefDefRefId = Id<Kind::DefDef_Ref>;

// A reference field: a record (or section) plus a byte distance into it, or a raw word written as
// it is. The default is the raw word 0, which the header's reference fields read as "none".
struct Ref {
  std::optional<Handle> target;
  std::uint32_t value = 0;  // with a target: bytes past the target's start; else the word itself

  Ref() = default;
  Ref(Handle h, std::uint32_t delta = 0) : target(h), value(delta) {}
  template <Kind K>
  Ref(Id<K> id, std::uint32_t delta = 0) : Ref(Handle(id), delta) {}
  static Ref raw(std::uint32_t word) {
    Ref r;
    r.value = word;
    return r;
  }
  bool operator==(const Ref&) const = default;
};

struct Header {
  std::uint8_t module_type = AppSegment;
  std::uint8_t file_endian = LittleEndian;  // every value but 1 is written big-endian
  std::uint8_t code_endian = LittleEndian;
  std::uint8_t byte_3 = 0;
  Ref header_symbol_1;  // Sym
  std::uint32_t version = kVersion;
  std::uint32_t machine = 0;  // see machineWord()
  std::uint32_t word_16 = 0;
  std::uint32_t magic = kMagic;
  std::array<std::uint8_t, 4> bytes_24{};
  Ref default_section;                              // Sect
  Ref segment_list_section;                         // Sect
  Ref header_symbol_2;                              // Sym
  std::optional<std::uint32_t> nr_of_sections;      // default: the number of sections
  std::optional<std::uint32_t> section_names_size;  // default: the size of the name pool
  std::uint32_t word_48 = 0, word_52 = 0, word_56 = 0, word_60 = 0;
  std::uint16_t half_64 = 0, half_66 = 0;
  std::uint32_t word_68 = 0;
  std::uint16_t half_72 = 0;
  std::array<std::uint8_t, 2> bytes_74{};
  std::uint32_t word_76 = 0;
  std::uint16_t half_80 = 0, half_82 = 0;
  std::uint32_t word_84 = 0;
  std::array<std::uint8_t, 64> bytes_88{};
  bool operator==(const Header&) const = default;
};

struct Section {
  std::string name;
  std::uint8_t lifetime = Load;
  std::uint32_t flags = 0;  // as stored: kAttr* bits and whatever else a test puts there
  std::uint16_t alignment = 4;
  std::uint8_t endian = LittleEndian;
  std::uint8_t has_data = 1;
  std::uint8_t is_system = 0;
  std::uint8_t is_code = 0;
  std::uint8_t caching = Cached;
  std::uint8_t byte_24 = 0;
  std::uint8_t is_private = 0;
  std::uint8_t attribute_5 = 0;
  std::uint8_t system_id = 0;
  std::uint32_t address = 0;
  // The contents: the records placed in this section (for a system section), then these bytes.
  std::vector<std::uint8_t> contents;
  std::optional<std::uint32_t> name_length;  // default: the name's length plus its NUL
  std::optional<std::uint32_t> offset;       // the data word; default: where the writer puts it
  std::optional<std::uint32_t> size;         // default: the length of the contents
  bool operator==(const Section&) const = default;
};

// Records. `in` is the system section that holds the record; the add functions of Object set it.
struct Name {  // String: the text and a NUL
  SectionId in;
  std::string text;
  bool operator==(const Name&) const = default;
};
struct MaskList {  // Sctr_Src: a scatter's masks, each a swapped word
  SectionId in;
  std::vector<std::uint32_t> masks;
  bool operator==(const MaskList&) const = default;
};
struct Pair {
  std::int8_t byte = 0, shift = 0;
  bool operator==(const Pair&) const = default;
};
struct PairList {  // Sctr_Dest: a scatter's byte positions, never swapped
  SectionId in;
  std::vector<Pair> pairs;
  bool operator==(const PairList&) const = default;
};
struct Scatter {
  SectionId in;
  Ref source;  // Sctr_Src
  Ref dest;    // Sctr_Dest
  bool operator==(const Scatter&) const = default;
};
// A symbol's bytes 8..15 depend on its type: a download parameter flag (unresolved), half_8 and
// word_12 (common), value (absolute), section and offset (relative). raw_8 holds those of bytes
// 8..15 that the type leaves uninterpreted (all eight for a type out of range).
struct Symbol {
  SectionId in;
  Ref name;  // String
  std::uint8_t scope = LocalScope;
  std::uint8_t type = UnresolvedSymbol;
  std::uint16_t half_6 = 0;
  std::uint8_t download_parameter = 0;
  std::uint16_t half_8 = 0;
  std::uint32_t value = 0;
  Ref section;  // Sect
  std::uint32_t offset = 0;
  std::uint32_t word_12 = 0;
  std::array<std::uint8_t, 8> raw_8{};
  bool operator==(const Symbol&) const = default;
};
struct ExtModule {
  SectionId in;
  Ref name;  // String
  std::uint32_t word_4 = 0;
  std::array<std::uint8_t, 2> bytes_8{};
  std::uint16_t half_10 = 0;
  std::array<std::uint8_t, 12> bytes_12{};
  bool operator==(const ExtModule&) const = default;
};
struct SectionUnit {
  SectionId in;
  Ref section;  // Sect
  std::uint32_t data = 0;
  std::uint32_t word_8 = 0;
  std::uint16_t half_12 = 0;
  std::array<std::uint8_t, 2> bytes_14{};
  bool operator==(const SectionUnit&) const = default;
};
struct SymbolRef {
  SectionId in;
  Ref scatter, section;  // Sctr, Sect
  std::uint32_t location = 0;
  Ref symbol;  // Sym
  std::uint32_t addend = 0;
  bool operator==(const SymbolRef&) const = default;
};
struct MarkerRef {
  SectionId in;
  Ref scatter, section;  // Sctr, Sect
  std::uint32_t location = 0;
  Ref target_section;  // Sect
  std::uint32_t target = 0;
  bool operator==(const MarkerRef&) const = default;
};
struct JTabRef {
  SectionId in;
  Ref scatter, section;  // Sctr, Sect
  std::uint32_t location = 0;
  Ref module;  // Ext_Mod
  std::uint32_t word_16 = 0, word_20 = 0;
  bool operator==(const JTabRef&) const = default;
};
struct FromDefRef {
  SectionId in;
  Ref scatter;  // Sctr
  std::uint32_t location = 0;
  Ref target_section;  // Sect
  std::uint32_t target = 0;
  bool operator==(const FromDefRef&) const = default;
};
struct DefDefRef {
  SectionId in;
  Ref scatter;  // Sctr
  std::uint32_t location = 0, target = 0;
  bool operator==(const DefDefRef&) const = default;
};

// One piece of a scatter: the value bits of mask go to the byte at location + byte, shifted.
struct Piece {
  std::uint32_t mask;
  std::int8_t byte, shift;
};

// Bytes written at a file offset after everything else: the contents of gaps between sections.
struct Patch {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Patch&) const = default;
};

// Where a record goes: a lifetime (the last system section of the record's kind and that
// lifetime, made when there is none) or a given section.
struct Place {
  Place(std::uint8_t lifetime) : lifetime(lifetime) {}
  Place(SectionId section) : section(section) {}
  std::uint8_t lifetime = 0;
  std::optional<SectionId> section;
};

// Where the writer put things. Vectors indexed by SectionId hold file offsets.
struct Layout {
  std::uint32_t table = kHeaderSize;
  std::uint32_t name_pool = 0;
  std::vector<std::uint32_t> order;        // SectionIds in table order
  std::vector<std::uint32_t> table_index;  // by SectionId
  std::vector<std::uint32_t> descriptor;   // by SectionId
  std::vector<std::uint32_t> name;         // by SectionId: its name in the pool
  std::vector<std::uint32_t> contents;     // by SectionId: the data word written
  std::array<std::vector<std::uint32_t>, kKinds> record_offset;  // by kind and index: file offset
  std::array<std::vector<std::uint32_t>, kKinds> record_packed;  // packed reference to the record

  // File offset of a record (for a section: of its descriptor). Throws Error for a bad handle.
  std::uint32_t record(Handle h) const;
  // The packed reference to a record or section, as a Ref to it with distance 0 is written.
  std::uint32_t packed(Handle h) const;
};

struct Image {
  std::vector<std::uint8_t> bytes;
  Layout layout;
};

class Object {
 public:
  Header header;
  std::vector<Section> sections;  // SectionId order; the table order follows from it
  std::vector<Scatter> scatters;
  std::vector<MaskList> mask_lists;
  std::vector<Symbol> symbols;
  std::vector<ExtModule> modules;
  std::vector<Name> names;
  std::vector<SectionUnit> units;
  std::vector<PairList> pair_lists;
  std::vector<SymbolRef> sym_refs;
  std::vector<MarkerRef> marker_refs;
  std::vector<JTabRef> jtab_refs;
  std::vector<FromDefRef> fromdef_refs;
  std::vector<DefDefRef> defdef_refs;

  // Layout. The table lists the sections by lifetime, highest first, keeping SectionId order
  // within a lifetime; with sort_by_lifetime off it is SectionId order. Contents follow the
  // name pool in table order, each at the next multiple of content_alignment unless the section
  // gives an offset; a section without contents and without has_data gets data word 0. A system
  // section's contents are its records, kind by kind in handle order, then Section::contents.
  bool sort_by_lifetime = true;
  std::uint32_t content_alignment = 4;
  std::optional<std::vector<std::uint8_t>> name_pool;  // default: each name and a NUL, table order
  std::vector<Patch> patches;

  SectionId addSection(Section s);
  // The last system section of a kind and lifetime, or a new one named "$Kind$Lifetime$".
  SectionId systemSection(Kind kind, std::uint8_t lifetime);
  // A new system section of a kind and lifetime, even when there is one already.
  SectionId addSystemSection(Kind kind, std::uint8_t lifetime);

  NameId addName(Place p, std::string text);
  MaskListId addMasks(Place p, std::vector<std::uint32_t> masks);
  PairListId addPairs(Place p, std::vector<Pair> pairs);
  ScatterId addScatter(Place p, Scatter s);
  // Masks, byte positions and the scatter, all three in the lifetime of p.
  ScatterId addScatter(Place p, const std::vector<Piece>& pieces);
  SymbolId addSymbol(Place p, Symbol s);
  ModuleId addModule(Place p, ExtModule m);
  UnitId addUnit(Place p, SectionUnit u);
  SymRefId addSymRef(Place p, SymbolRef r);
  MarkerRefId addMarkerRef(Place p, MarkerRef r);
  JTabRefId addJTabRef(Place p, JTabRef r);
  FromDefRefId addFromDefRef(Place p, FromDefRef r);
  DefDefRefId addDefDefRef(Place p, DefDefRef r);

  Section& at(SectionId id) { return sections.at(id.index); }
  const Section& at(SectionId id) const { return sections.at(id.index); }
  template <Kind K>
  auto& at(Id<K> id) {
    return records<K>().at(id.index);
  }
  template <Kind K>
  const auto& at(Id<K> id) const {
    return const_cast<Object*>(this)->records<K>().at(id.index);
  }

  template <Kind K>
  auto& records();

  // The file. Throws Error when the description cannot be written.
  Image write() const;

  bool operator==(const Object&) const = default;

 private:
  SectionId place(Kind kind, const Place& p);
};

template <Kind K>
auto& Object::records() {
  if constexpr (K == Kind::Sctr)
    return scatters;
  else if constexpr (K == Kind::Sctr_Src)
    return mask_lists;
  else if constexpr (K == Kind::Sym)
    return symbols;
  else if constexpr (K == Kind::Sect)
    return sections;
  else if constexpr (K == Kind::Ext_Mod)
    return modules;
  else if constexpr (K == Kind::String)
    return names;
  else if constexpr (K == Kind::SUnit)
    return units;
  else if constexpr (K == Kind::Sctr_Dest)
    return pair_lists;
  else if constexpr (K == Kind::Sym_Ref)
    return sym_refs;
  else if constexpr (K == Kind::Mrkr_Ref)
    return marker_refs;
  else if constexpr (K == Kind::JTab_Ref)
    return jtab_refs;
  else if constexpr (K == Kind::FromDef_Ref)
    return fromdef_refs;
  else
    return defdef_refs;
}

// Calls f(kind, vector of records) for every kind of record (all kinds but Sect), in kind order.
template <class F>
void forEachRecordKind(Object& o, F&& f) {
  f(Kind::Sctr, o.records<Kind::Sctr>());
  f(Kind::Sctr_Src, o.records<Kind::Sctr_Src>());
  f(Kind::Sym, o.records<Kind::Sym>());
  f(Kind::Ext_Mod, o.records<Kind::Ext_Mod>());
  f(Kind::String, o.records<Kind::String>());
  f(Kind::SUnit, o.records<Kind::SUnit>());
  f(Kind::Sctr_Dest, o.records<Kind::Sctr_Dest>());
  f(Kind::Sym_Ref, o.records<Kind::Sym_Ref>());
  f(Kind::Mrkr_Ref, o.records<Kind::Mrkr_Ref>());
  f(Kind::JTab_Ref, o.records<Kind::JTab_Ref>());
  f(Kind::FromDef_Ref, o.records<Kind::FromDef_Ref>());
  f(Kind::DefDef_Ref, o.records<Kind::DefDef_Ref>());
}

// "$Sym$Load$" for kind Sym and lifetime Load; numbers stand in for values without a name.
std::string systemSectionName(Kind kind, std::uint8_t lifetime);

}  // namespace objb
