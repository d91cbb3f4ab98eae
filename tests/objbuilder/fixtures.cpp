// Object descriptions shared by the builder, decoder and qvobj tests.
#include "fixtures.h"

#include <numeric>

namespace fixtures {

using namespace objb;

namespace {

// Every header field a distinct value, no two bytes of a multi-byte field alike.
void fillHeader(Header& h, std::uint8_t fileEndian) {
  // Most fields hold their own byte offsets as values: word_16 holds 0x10..0x13, word_48 holds
  // 0x30..0x33. A field written at the wrong place or in the wrong order shows as a wrong byte.
  h.module_type = DllSegment;
  h.file_endian = fileEndian;
  h.code_endian = BigEndian;
  h.byte_3 = 0x33;
  h.machine = machineWord(5, 1, 0xABCD);
  h.word_16 = 0x10111213;
  h.bytes_24 = {0x24, 0x25, 0x26, 0x27};
  h.word_48 = 0x30313233;
  h.word_52 = 0x34353637;
  h.word_56 = 0x38393A3B;
  h.word_60 = 0x3C3D3E3F;
  h.half_64 = 0x4041;
  h.half_66 = 0x4243;
  h.word_68 = 0x44454647;
  h.half_72 = 0x4849;
  h.bytes_74 = {0x4A, 0x4B};
  h.word_76 = 0x4C4D4E4F;
  h.half_80 = 0x5051;
  h.half_82 = 0x5253;
  h.word_84 = 0x54555657;
  // Fills the last run with 0x58, 0x59, …, continuing the offset pattern from byte 88.
  std::iota(h.bytes_88.begin(), h.bytes_88.end(), std::uint8_t(0x58));
}

}  // namespace

Object small(std::uint8_t fileEndian) {
  Object o;
  fillHeader(o.header, fileEndian);
  SectionId data =
      o.addSection({.name = ".data", .lifetime = Perm, .contents = {'A', 'B', 'C', 'D', 'E'}});
  // A section without data: only its size 0x40 is recorded, and no contents are written.
  o.addSection({.name = ".bss", .lifetime = Perm, .has_data = 0, .size = 0x40});
  // Most descriptor attributes are set away from their defaults, so each one must survive a write
  // and a read.
  SectionId text = o.addSection({.name = ".text",
                                 .lifetime = Load,
                                 .flags = 0xC7,
                                 .alignment = 32,
                                 .endian = BigEndian,
                                 .is_code = 1,
                                 .caching = CacheLocked,
                                 .byte_24 = 0x24,
                                 .is_private = 1,
                                 .attribute_5 = 1,
                                 .address = 0x12345678,
                                 .contents = {1, 2, 3, 4, 5, 6, 7, 8}});
  // One name is shared by both symbols.
  NameId name = o.addName(Load, "main");
  SymbolId main = o.addSymbol(
      Load,
      {.name = name, .scope = GlobalScope, .type = RelativeSymbol, .section = text, .offset = 4});
  SymbolId limit = o.addSymbol(
      Load, {.name = name, .scope = GlobalScope, .type = AbsoluteSymbol, .value = 0x1000});
  o.addSection({.name = ".note", .lifetime = Obj, .contents = {0xAA, 0xBB}});
  o.header.header_symbol_1 = limit;
  // Refers 4 bytes into main's record rather than to its start, as the decoder tests of references
  // inside records expect.
  o.header.header_symbol_2 = Ref(main, 4);
  o.header.default_section = data;
  o.header.segment_list_section = text;
  return o;
}

EveryRecord everyRecord(std::uint8_t fileEndian) {
  EveryRecord r;
  Object& o = r.o;
  fillHeader(o.header, fileEndian);
  std::vector<std::uint8_t> code(16);
  // The code bytes run 0xF0 to 0xFF.
  std::iota(code.begin(), code.end(), std::uint8_t(0xF0));
  r.text = o.addSection({.name = ".text", .lifetime = Load, .is_code = 1, .contents = code});
  r.data = o.addSection({.name = ".data", .lifetime = Perm, .contents = {9, 8, 7, 6, 5, 4, 3, 2}});
  // Four one-byte pieces. The decoder test reads their masks back as 0xFF000000, 0xFF0000, 0xFF00
  // and 0xFF.
  r.be32 = o.addScatter(
      Load,
      std::vector<Piece>{
          {0xFF000000, 0, -24}, {0x00FF0000, 1, -16}, {0x0000FF00, 2, -8}, {0x000000FF, 3, 0}});
  r.masks2 = o.addMasks(Load, {0xFFFF0000, 0x0000FFFF});
  r.pairs2 = o.addPairs(Load, {{7, 7}, {0, -16}, {2, 0}});
  // Built from an explicit mask list and a reference 2 bytes into the pair list, not from pieces.
  r.half = o.addScatter(Load, Scatter{.source = r.masks2, .dest = Ref(r.pairs2, 2)});
  r.nameMain = o.addName(Load, "main");
  r.nameLibc = o.addName(Load, "libc");
  r.main = o.addSymbol(Load, {.name = r.nameMain,
                              .scope = GlobalScope,
                              .type = RelativeSymbol,
                              .half_6 = 0x0607,
                              .section = r.text,
                              .offset = 4});
  // The name points one byte into "main", a reference into the middle of a name record.
  r.abs = o.addSymbol(Load, {.name = Ref(r.nameMain, 1),
                             .scope = LocalScope,
                             .type = AbsoluteSymbol,
                             .half_6 = 0x1617,
                             .value = 0x11223344,
                             .raw_8 = {0, 0, 0, 0, 0xC0, 0xC1, 0xC2, 0xC3}});
  r.unres = o.addSymbol(Load, {.name = r.nameLibc,
                               .scope = DynamicScope,
                               .type = UnresolvedSymbol,
                               .download_parameter = 1,
                               .raw_8 = {0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}});
  r.common = o.addSymbol(Load, {.name = r.nameMain,
                                .scope = GlobalScope,
                                .type = CommonSymbol,
                                .half_8 = 0x0809,
                                .word_12 = 0x0C0D0E0F,
                                .raw_8 = {0, 0, 0xEA, 0xEB, 0, 0, 0, 0}});
  r.libc = o.addModule(Load, {.name = r.nameLibc,
                              .word_4 = 0x04050607,
                              .bytes_8 = {8, 9},
                              .half_10 = 0x0A0B,
                              .bytes_12 = {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}});
  r.unit = o.addUnit(Perm, {.section = r.data,
                            .data = 4,
                            .word_8 = 0x08090A0B,
                            .half_12 = 0x0C0D,
                            .bytes_14 = {0x0E, 0x0F}});
  // Placed in StrLoad, while the other references use Load, DynLoad and Perm, so several lifetimes
  // of reference sections appear.
  r.symRef = o.addSymRef(
      StrLoad,
      {.scatter = r.be32, .section = r.text, .location = 8, .symbol = r.abs, .addend = 0xFFFFFFFC});
  r.markerRef = o.addMarkerRef(StrLoad, {.scatter = r.half,
                                         .section = r.text,
                                         .location = 12,
                                         .target_section = r.data,
                                         .target = 4});
  r.jtabRef = o.addJTabRef(DynLoad, {.scatter = r.be32,
                                     .section = r.text,
                                     .location = 0,
                                     .module = r.libc,
                                     .word_16 = 0x10111213,
                                     .word_20 = 0x14151617});
  // Ref::raw(0) stays a bare word. The decoder test expects exactly this one reference without a
  // target.
  r.fromDefRef = o.addFromDefRef(
      Load, {.scatter = Ref::raw(0), .location = 4, .target_section = r.text, .target = 8});
  r.defDefRef = o.addDefDefRef(Perm, {.scatter = r.be32, .location = 0, .target = 4});
  o.header.default_section = r.data;
  o.header.segment_list_section = r.text;
  o.header.header_symbol_1 = r.main;
  o.header.header_symbol_2 = r.abs;
  return r;
}

std::vector<Named> varied() {
  std::vector<Named> v;
  v.push_back({"small, little-endian", small(LittleEndian)});
  v.push_back({"small, big-endian", small(BigEndian)});
  v.push_back({"every record, little-endian", everyRecord(LittleEndian).o});
  v.push_back({"every record, big-endian", everyRecord(BigEndian).o});
  // An object with no sections at all must still write and decode.
  v.push_back({"no sections", Object{}});
  {
    Object o = small(LittleEndian);
    o.sort_by_lifetime = false;
    o.content_alignment = 16;
    // Index 5 is .note in the table order .data .bss .text $String$Load$ $Sym$Load$ .note. Moving
    // it to 0x300 leaves a gap before it.
    o.sections[5].offset = 0x300;  // .note, leaving a gap
    // The first patch puts bytes inside the gap before .note. The second lies past the end of the
    // contents.
    o.patches = {{0x2F0, {1, 2, 3}}, {0x400, {0, 0}}};
    v.push_back({"unsorted table, gap with bytes, zeros after the end", o});
  }
  {
    Object o = small(LittleEndian);
    // Header counts smaller than the table, which the writer must keep as given.
    o.header.nr_of_sections = 2;
    o.header.section_names_size = 7;
    v.push_back({"counts that disagree with the table", o});
  }
  {
    Object o = small(BigEndian);
    // A pool that is not a list of the names. The lengths of 0 and 0xFFFFFFFF point outside it.
    o.name_pool = std::vector<std::uint8_t>{'a', 'b', 'c', 0, 0, 0xFF};
    o.sections[0].name_length = 0;
    o.sections[1].name_length = 0xFFFFFFFF;
    o.sections[2].name = "with blank";
    v.push_back({"names off the pool", o});
  }
  {
    Object o;
    // Two Sym sections of the same lifetime, each holding one symbol.
    SectionId first = o.addSystemSection(Kind::Sym, Load);
    SectionId second = o.addSystemSection(Kind::Sym, Load);
    NameId n = o.addName(Load, "x");
    o.addSymbol(first, {.name = n, .type = AbsoluteSymbol, .value = 1});
    SymbolId s = o.addSymbol(second, {.name = n, .type = AbsoluteSymbol, .value = 2});
    // Replacing contents after records were added leaves bytes that do not form whole records.
    o.at(second).contents = {1, 2, 3};
    o.at(o.names[0].in).contents = {'y', 'z'};
    o.addMasks(Load, {0x0000FFFF});
    o.addMasks(Load, {0xFFFF0000, 0x12345678});
    PairListId p = o.addPairs(Load, {{1, 2}});
    o.at(o.pair_lists[0].in).contents = {9};
    // The source is a raw word, not a handle.
    o.addScatter(Load, Scatter{.source = Ref::raw(0x06000004), .dest = Ref(p, 1)});
    SectionId sect = o.addSystemSection(Kind::Sect, Sys);
    o.at(sect).contents = {5, 6, 7, 8};
    o.header.header_symbol_1 = s;
    v.push_back({"duplicated system sections, partial records", o});
  }
  {
    EveryRecord r = everyRecord(LittleEndian);
    SymbolRef& s = r.o.at(r.symRef);
    // Words that land beyond any record, and handles with offsets into the middle of records.
    s.scatter = Ref::raw(0x06FFFFFF);
    s.section = Ref::raw(0x0A000000);
    s.symbol = Ref(r.abs, 5);
    MarkerRef& m = r.o.at(r.markerRef);
    m.section = Ref(r.text, 3);
    // One descriptor past the 14-entry table, the same word the decoder test finds unresolved.
    m.target_section = Ref::raw(0x09000000 + 32 * 14);
    r.o.header.header_symbol_2 = Ref::raw(0x07000001);
    v.push_back({"references into nowhere and into the middle of records", r.o});
  }
  {
    EveryRecord r = everyRecord(2);  // any value but 1 is big-endian
    // Type 7, caching 5, lifetime 12, is_system 2, has_data 0 on a record section, and Kind 13 are
    // values the fields are not otherwise given.
    r.o.at(r.common).type = 7;
    r.o.at(r.common).raw_8 = {1, 2, 3, 4, 5, 6, 7, 8};
    r.o.at(r.data).caching = 5;
    SectionId far = r.o.addSystemSection(Kind::Sym, 12);
    r.o.addSymbol(far, {.name = r.nameMain, .type = AbsoluteSymbol, .value = 3});
    r.o.at(r.o.units[0].in).is_system = 2;
    r.o.at(r.o.fromdef_refs[0].in).has_data = 0;
    r.o.at(r.o.addSystemSection(Kind(13), Load)).contents = {1, 2};
    v.push_back({"values out of range", r.o});
  }
  {
    Object o = small(LittleEndian);
    o.addSection(
        {.name = ".big", .lifetime = Obj, .contents = {1, 2}, .offset = 0x500, .size = 0x1000});
    o.addSection({.name = ".dup1", .lifetime = Obj, .contents = {7, 7, 7}, .offset = 0x400});
    o.addSection({.name = ".dup2", .lifetime = Obj, .contents = {7, 7, 7, 7}, .offset = 0x400});
    // Section contents at offset 0 overlap the header. The bytes equal the header's first two
    // values, DllSegment and little-endian.
    o.addSection(
        {.name = ".over-header", .lifetime = Unused, .contents = {DllSegment, 1}, .offset = 0});
    v.push_back({"contents past the end, overlapping, over the header", o});
  }
  {
    Object o = everyRecord(BigEndian).o;
    // With alignment 1 the contents follow one another without padding.
    o.content_alignment = 1;
    v.push_back({"no padding", o});
  }
  return v;
}

}  // namespace fixtures
