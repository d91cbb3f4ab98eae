// The reader on files made with the object builder: the same object in both byte orders reads the
// same; lifetimes load lazily; relocation records stream in chunks; the modes of unpacking.
#include <cstring>
#include <sstream>

#include "libOF/messages.h"
#include "libOF/scatter.h"
#include "objbuilder/words.h"
#include "reader_fixture.h"

namespace {

using readertest::ReaderTest;

// An executable-like object with sections of several lifetimes and records of every kind.
struct Sample {
  // Handles that later tests use to add more references to these sections and symbols.
  objb::Object o;
  objb::SectionId text, data, bss, note;
  objb::SymbolId main, limit, param;
};

// Builds an object in the given byte order with four sections: .text (DynLoad), .data and a
// data-less .bss (Perm), and .note (Obj). It adds a four-piece scatter, symbols of the relative,
// absolute, unresolved and common types, a module, and a unit. It also adds symbol, marker,
// from-default and default-to-default references in StrLoad, and a jump-table reference in
// DynLoad. The header names .data as default section, .text as segment list and limit as symbol 1.
Sample sample(std::uint8_t fileEndian) {
  Sample s;
  objb::Object& o = s.o;
  o.header.module_type = objb::BootSegment;
  o.header.file_endian = fileEndian;
  o.header.machine = objb::machineWord(7, 1);
  // The contents are little-endian words even in a big-endian file. Contents are never swapped, so
  // the bytes must read back unchanged.
  s.text = o.addSection({.name = ".text", .lifetime = objb::DynLoad, .flags = objb::kAttr0 | objb::kAttr7,
                         .alignment = 32, .is_code = 1,
                         .contents = objb::wordBytes(objb::LittleEndian, {0x11, 0x22, 0x33, 0x44})});
  s.data = o.addSection({.name = ".data", .lifetime = objb::Perm, .alignment = 8, .endian = objb::BigEndian,
                         .caching = objb::Uncached, .is_private = 1,
                         .contents = objb::wordBytes(objb::BigEndian, {0xA, 0xB, 0xC, 0xD})});
  s.bss = o.addSection({.name = ".bss", .lifetime = objb::Perm, .has_data = 0, .caching = objb::CacheLocked,
                        .attribute_5 = 1, .size = 64});
  s.note = o.addSection({.name = ".note", .lifetime = objb::Obj, .contents = {1, 2, 3}});
  objb::ScatterId be = o.addScatter(objb::Load, std::vector<objb::Piece>{
                                                    {0xFF000000, 0, -24}, {0x00FF0000, 1, -16},
                                                    {0x0000FF00, 2, -8}, {0x000000FF, 3, 0}});
  s.main = o.addSymbol(objb::Load, {.name = o.addName(objb::Load, "main"), .scope = objb::GlobalScope,
                                    .type = objb::RelativeSymbol, .section = s.text, .offset = 8});
  s.limit = o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, "limit"), .scope = objb::GlobalScope,
                                     .type = objb::AbsoluteSymbol, .value = 0x12345678,
                                     .raw_8 = {0, 0, 0, 0, 0xC0, 0xC1, 0xC2, 0xC3}});
  s.param = o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, "___Rparam"), .scope = objb::GlobalScope,
                                     .type = objb::UnresolvedSymbol, .download_parameter = 1});
  // The unnamed fields get distinct byte patterns, so a field that is swapped or misplaced shows
  // up in the described text.
  o.addSymbol(objb::Load, {.name = o.addName(objb::Load, "counter"), .type = objb::CommonSymbol,
                           .half_8 = 0x0809, .word_12 = 0x0C0D0E0F});
  objb::ModuleId libc = o.addModule(objb::Load, {.name = o.addName(objb::Load, "libc"), .word_4 = 0x04050607,
                                                 .half_10 = 0x0A0B});
  o.addUnit(objb::Load, {.section = s.data, .data = 4, .word_8 = 0x08090A0B, .half_12 = 0x0C0D});
  // Three symbol references share the scatter be. Their addends are 0x100, 1 and 2.
  o.addSymRef(objb::StrLoad, {.scatter = be, .section = s.text, .location = 4, .symbol = s.main, .addend = 0x100});
  o.addSymRef(objb::StrLoad, {.scatter = be, .section = s.data, .location = 0, .symbol = s.limit, .addend = 1});
  o.addSymRef(objb::StrLoad, {.scatter = be, .section = s.data, .location = 8, .symbol = s.param, .addend = 2});
  o.addMarkerRef(objb::StrLoad, {.scatter = be, .section = s.data, .location = 12, .target_section = s.text,
                                 .target = 12});
  o.addJTabRef(objb::DynLoad, {.scatter = be, .section = s.text, .location = 0, .module = libc,
                               .word_16 = 0x16161616, .word_20 = 0x20202020});
  // From-default and default-to-default references give offsets, which the reader may turn into
  // addresses in the default section's data.
  o.addFromDefRef(objb::StrLoad, {.scatter = be, .location = 4, .target_section = s.text, .target = 2});
  o.addDefDefRef(objb::StrLoad, {.scatter = be, .location = 8, .target = 6});
  o.header.default_section = s.data;
  o.header.segment_list_section = s.text;
  o.header.header_symbol_1 = s.limit;
  return s;
}

// A text that says everything the reader made of an object, with host addresses written relative
// to the sections they point into, so that two opens compare equal.
class Describer {
 public:
  // Keeps the opened object. Every method reads its header, section table and system-section slots
  // directly.
  explicit Describer(FlatObject* object) : object_(object) {}

  // The first section with data whose range holds the address wins. Unsigned wrap in address -
  // data turns one comparison into a check of both bounds. For example, data+8 in .text gives
  // ".text+8". An address in the 32-byte descriptor table gives its index. Anything else is
  // printed in hex.
  std::string where(std::uint32_t address) const {
    const std::uint32_t count = object_->header->nr_of_sections.get();
    for (std::uint32_t i = 0; i < count; ++i) {
      const ObjRepr_Section& s = object_->sections[i];
      const std::uint32_t data = s.data.get();
      if ((s.flags.get() & SECT_HAS_DATA) && address - data < s.size.get())
        return std::string(s.name.ptr()) + "+" + std::to_string(address - data);
    }
    // The table's start, in the same form as the addresses held in the records. For example, 128
    // bytes past it is descriptor 4.
    const auto table = cageCompress(object_->sections);
    if (address - table < count * 32) return "descriptor " + std::to_string((address - table) / 32);
    std::ostringstream text;
    text << "0x" << std::hex << address;
    return text.str();
  }

  // One header line and one line per section, including the state of its lifetime. Then come the
  // records of each unpacked lifetime.
  std::string all() {
    std::ostringstream out;
    const ObjRepr_Header* h = object_->header;
    out << "header " << int(h->module_type) << " " << h->version.get() << " " << h->machine.get() << " default "
        << where(h->default_section.get()) << " segments " << where(h->segment_list_section.get()) << " symbol1 "
        << where(h->header_symbol_1.get()) << "\n";
    for (std::uint32_t i = 0; i < h->nr_of_sections.get(); ++i) {
      const ObjRepr_Section& s = object_->sections[i];
      out << "section " << s.name.ptr() << " flags " << std::hex << s.flags.get() << std::dec << " size "
          << s.size.get() << " align " << s.alignment.get() << " lifetime " << int(s.lifetime) << " state "
          << int(object_->lifetime_state[s.lifetime]) << "\n";
    }
    // Only lifetimes 1 to 8 that are unpacked print records, so a lifetime not loaded yet adds no
    // lines.
    for (int lifetime = 1; lifetime <= 8; ++lifetime) {
      if (object_->lifetime_state[lifetime] != LifetimeUnpacked) continue;
      records(lifetime, out);
    }
    return out.str();
  }

 private:
  // Walks a system section's slot from start to end in steps of the record size. A null start
  // yields no records.
  template <typename Record>
  static std::vector<Record*> recordsOf(FlatObject* object, int kind, int lifetime) {
    std::vector<Record*> result;
    const FlatObject_SystemSection& slot = object->system_sections[kind][lifetime];
    for (std::uint8_t* p = slot.start; p && p < slot.end; p += sizeof(Record))
      result.push_back(reinterpret_cast<Record*>(p));
    return result;
  }

  // Prints the symbols, scatters, modules, units and jump-table references of one lifetime. Any
  // address in them goes through where, so the text does not depend on host addresses.
  void records(int lifetime, std::ostringstream& out) {
    for (auto* r : recordsOf<ObjRepr_Symbol>(object_, Sym, lifetime)) {
      out << "symbol " << r->name.ptr() << " scope " << int(r->scope) << " type " << int(r->type) << " half6 "
          << r->unused6.get();
      if (r->type == RelativeSymbol) out << " at " << where(r->offset.get());
      if (r->type == AbsoluteSymbol) out << " value " << r->value.get() << " raw12 " << r->offset.get();
      if (r->type == CommonSymbol) out << " words " << r->value.get() << " " << r->offset.get();
      out << "\n";
    }
    for (auto* r : recordsOf<ObjRepr_Scatter>(object_, Sctr, lifetime))
      out << "scatter pieces " << QVScatter_length(r) << " first mask " << r->source.ptr()[0].get() << "\n";
    for (auto* r : recordsOf<ObjRepr_External_Module>(object_, Ext_Mod, lifetime))
      out << "module " << r->name.ptr() << " " << r->unused4.get() << " " << r->unused10.get() << "\n";
    for (auto* r : recordsOf<ObjRepr_Section_Unit>(object_, SUnit, lifetime))
      out << "unit " << r->section.ptr()->name.ptr() << " at " << where(r->data.get()) << " " << r->unused8.get()
          << " " << r->unused12.get() << "\n";
    for (auto* r : recordsOf<ObjRepr_JTab_Reference>(object_, JTab_Ref, lifetime))
      out << "jtab at " << where(r->location.get()) << " module " << r->module.ptr()->name.ptr() << " "
          << r->unused16.get() << " " << r->unused20.get() << "\n";
  }

  FlatObject* object_;
};

// Each byte order is opened, described and closed in turn. swap must be set only for the
// big-endian file, and the two descriptions must match as text.
TEST_F(ReaderTest, BothByteOrdersReadTheSame) {
  std::string described[2];
  for (std::uint8_t endian : {objb::LittleEndian, objb::BigEndian}) {
    SCOPED_TRACE(int(endian));
    ASSERT_NE(open(sample(endian).o), nullptr) << repGetLastFatalReport();
    EXPECT_EQ(object->swap, endian != objb::LittleEndian);
    described[endian] = Describer(object).all();
    closeObject();
  }
  EXPECT_EQ(described[0], described[1]);
  // What the text must say, in a few places.
  const std::string& d = described[1];
  EXPECT_NE(d.find("header 1 219 263 default descriptor 0 segments descriptor 4 symbol1 $Sym$Perm$+0"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("symbol main scope 1 type 3 half6 0 at .text+8"), std::string::npos) << d;
  // 305419896 is 0x12345678. 3284320704 is 0xC3C2C1C0, the raw bytes C0 C1 C2 C3 read unswapped.
  EXPECT_NE(d.find("symbol limit scope 1 type 2 half6 0 value 305419896 raw12 3284320704"), std::string::npos)
      << "an absolute symbol's bytes 12..15 are left as stored: " << d;
  EXPECT_NE(d.find("symbol counter scope 0 type 1 half6 0 words"), std::string::npos) << d;
  // 67438087 is 0x04050607 and 2571 is 0x0A0B, as set on libc.
  EXPECT_NE(d.find("module libc 67438087 2571"), std::string::npos) << d;
  // 134810123 is 0x08090A0B and 3085 is 0x0C0D, as set on the unit.
  EXPECT_NE(d.find("unit .data at .data+4 134810123 3085"), std::string::npos) << d;
  // 370546198 is 0x16161616 and 538976288 is 0x20202020. 4278190080, below, is the first mask,
  // 0xFF000000.
  EXPECT_NE(d.find("jtab at .text+0 module libc 370546198 538976288"), std::string::npos) << d;
  EXPECT_NE(d.find("scatter pieces 4 first mask 4278190080"), std::string::npos) << d;
}

TEST_F(ReaderTest, DescriptorsGetTheirDerivedFlagsAndContents) {
  Sample s = sample(objb::BigEndian);
  ASSERT_NE(open(s.o), nullptr) << repGetLastFatalReport();
  struct Case {
    const char* name;
    std::uint32_t flags;
  };
  // .text and .bss get SECT_SHARED, but the private .data does not. SECT_HAS_DATA goes to both
  // sections with contents, and .bss has none.
  const Case cases[] = {
      {".text", SECT_ATTR_0 | SECT_ATTR_7 | SECT_HAS_DATA | SECT_CODE | SECT_SHARED},
      {".data", SECT_HAS_DATA | SECT_UNCACHED},
      {".bss", SECT_ATTR_5 | SECT_CACHE_LOCKED | SECT_SHARED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjRepr_Section* section = FlatObject_get_section(object, c.name);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->flags.get(), c.flags);
  }
  ObjRepr_Section* data = FlatObject_get_section(object, ".data");
  // 16 bytes are the four big-endian words as built.
  EXPECT_EQ(std::vector<std::uint8_t>(data->data.ptr(), data->data.ptr() + 16),
            objb::wordBytes(objb::BigEndian, {0xA, 0xB, 0xC, 0xD}))
      << "contents are never byte-swapped";
  EXPECT_EQ(FlatObject_get_section(object, ".bss")->data.get(), 0u) << "no data: the no-data pointer";
  // default_data is the data address of .data, the header's default section.
  EXPECT_EQ(object->default_data, data->data.get());
  EXPECT_EQ(FlatObject_get_section(object, "$Sym$Load$"), nullptr) << "system sections are not found by name";
  EXPECT_EQ(FlatObject_get_section(object, "missing"), nullptr);
}

TEST_F(ReaderTest, LifetimesLoadWhenAskedFor) {
  Sample s = sample(objb::LittleEndian);
  struct Seen {
    std::vector<std::string> names;
  } seen;
  // Records, in the caller's list, the name of each section whose lifetime gets loaded.
  auto callback = [](FlatObject*, ObjRepr_Section* section, Pointer data) {
    static_cast<Seen*>(data)->names.push_back(section->name.ptr());
  };
  ASSERT_NE(open(s.o, 0, 0, 10000, callback, &seen), nullptr) << repGetLastFatalReport();
  // The state byte of each of the ten lifetimes right after open. Obj stays at zero because .note
  // has not been asked for.
  const std::uint8_t expected[10] = {0, 0, 0, 0, 0, 0, 2, 2, 2, 1};
  EXPECT_EQ(std::memcmp(object->lifetime_state, expected, 10), 0);
  // Every section of Load..Sys was reported once, in table order.
  for (const char* name : {".text", ".data", ".bss", "$Sym$Load$"})
    EXPECT_EQ(std::count(seen.names.begin(), seen.names.end(), std::string(name)), 1) << name;
  EXPECT_EQ(std::count(seen.names.begin(), seen.names.end(), std::string(".note")), 0);

  seen.names.clear();
  // A lookup by name loads the lifetime Obj on demand, and the callback reports .note alone.
  ObjRepr_Section* note = FlatObject_get_section(object, ".note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(object->lifetime_state[Obj], LifetimeUnpacked);
  EXPECT_EQ(seen.names, std::vector<std::string>{".note"});
  EXPECT_EQ(std::vector<std::uint8_t>(note->data.ptr(), note->data.ptr() + 3), (std::vector<std::uint8_t>{1, 2, 3}));
  // Admin has no symbol section, so the lookup returns null and leaves the lifetime unread.
  EXPECT_EQ(FlatObject_get_system_section(object, Sym, Admin), nullptr) << "empty slot: nothing loaded";
  EXPECT_EQ(object->lifetime_state[Admin], LifetimeNotRead);

  ObjRepr_Symbol* main = FlatObject_get_global_symbol(object, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->section.ptr(), FlatObject_get_section(object, ".text"));
  // counter was added with no scope, so a lookup of global symbols passes it by.
  EXPECT_EQ(FlatObject_get_global_symbol(object, "counter"), nullptr) << "local symbols are not global";
}

// One traversal callback: the section name, its size in that call, and how many of its symbol
// references point at an absolute symbol.
struct Chunk {
  std::string section;
  std::uint32_t size;
  std::uint32_t records;
};

// The sample's three symbol references plus two more make 100 bytes. A 48-byte buffer holds 48/20
// = 2 whole records, so the chunks are 40, 40 and 20, and no record is ever split. The marker
// (20), from-default (16) and default-to-default (12) sections each fit in one chunk.
TEST_F(ReaderTest, RelocationRecordsStreamInChunksOfWholeRecords) {
  Sample s = sample(objb::BigEndian);
  // Five symbol references of 20 bytes: with a 48-byte buffer, chunks of 2, 2 and 1.
  for (int i = 0; i < 2; ++i)
    s.o.addSymRef(objb::StrLoad, {.scatter = objb::ScatterId{0}, .section = s.data, .location = 4,
                                  .symbol = s.limit, .addend = 7});
  ASSERT_NE(open(s.o, 0, 0, 48), nullptr) << repGetLastFatalReport();
  std::vector<Chunk> chunks;
  // Reads the chunk in place. Each record pointing at the absolute symbol limit is counted: the
  // first sample reference and the two added here, 3 in all.
  auto record = [](ObjRepr_Section* section, Pointer data) {
    auto* list = static_cast<std::vector<Chunk>*>(data);
    list->push_back({section->name.ptr(), section->size.get(), 0});
    if (section->system_id == Sym_Ref) {
      auto* r = reinterpret_cast<ObjRepr_Symbol_Reference*>(section->data.ptr());
      for (std::uint32_t i = 0; i < section->size.get() / 20; ++i)
        if (r[i].symbol.ptr()->type == AbsoluteSymbol) ++list->back().records;
    }
  };
  // Two passes must give the same chunks, since streaming reads the file again each time.
  for (int pass = 0; pass < 2; ++pass) {
    chunks.clear();
    FlatObject_traverse_sections(object, record, StrLoad, StrLoad, &chunks);
    std::vector<std::string> names;
    for (const Chunk& c : chunks) names.push_back(c.section + ":" + std::to_string(c.size));
    EXPECT_EQ(names, (std::vector<std::string>{"$Sym_Ref$StrLoad$:40", "$Sym_Ref$StrLoad$:40", "$Sym_Ref$StrLoad$:20",
                                               "$Mrkr_Ref$StrLoad$:20", "$FromDef_Ref$StrLoad$:16",
                                               "$DefDef_Ref$StrLoad$:12"}))
        << "each traversal streams again";
  }
  EXPECT_EQ(chunks[0].records + chunks[1].records + chunks[2].records, 3u);
  // Streaming leaves StrLoad unread and gives the descriptor back its size of 100 and its file
  // offset. The next traversal then starts from a clean state.
  EXPECT_EQ(object->lifetime_state[StrLoad], LifetimeNotRead);
  ObjRepr_Section* refs = object->system_sections[Sym_Ref][StrLoad].section;
  EXPECT_EQ(refs->size.get(), 100u) << "size restored";
  // The index of refs in the section table picks its offset in a fresh layout of the same object.
  EXPECT_EQ(refs->data.get(), s.o.write().layout.contents[refs - object->sections]) << "data back to the offset";
}

// A buffer size of 0 reads the whole lifetime at once. Each of the four sections comes in one
// call, the symbol references as 3 × 20 = 60 bytes, and StrLoad is then marked unpacked.
TEST_F(ReaderTest, WithoutABufferStrLoadIsReadOnce) {
  Sample s = sample(objb::LittleEndian);
  ASSERT_NE(open(s.o, 0, 0, 0), nullptr) << repGetLastFatalReport();
  std::vector<Chunk> chunks;
  auto record = [](ObjRepr_Section* section, Pointer data) {
    static_cast<std::vector<Chunk>*>(data)->push_back({section->name.ptr(), section->size.get(), 0});
  };
  FlatObject_traverse_sections(object, record, StrLoad, StrLoad, &chunks);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].size, 60u);
  EXPECT_EQ(object->lifetime_state[StrLoad], LifetimeUnpacked);
  // The references of the default section are offsets in it turned into addresses.
  auto* inner = reinterpret_cast<ObjRepr_DefaultToDefault_Reference*>(
      object->system_sections[DefDef_Ref][StrLoad].start);
  // The sample's location 8 and target 6 become addresses 8 and 6 bytes into .data.
  EXPECT_EQ(inner->location.get(), object->default_data + 8);
  EXPECT_EQ(inner->target.get(), object->default_data + 6);
}

// With no default section, default_data is 0, and the offsets 8 and 6 stay as plain numbers after
// unpacking.
TEST_F(ReaderTest, WithoutADefaultSectionOffsetsStayPlain) {
  Sample s = sample(objb::LittleEndian);
  s.o.header.default_section = objb::Ref();
  ASSERT_NE(open(s.o, 0, 0, 0), nullptr) << repGetLastFatalReport();
  EXPECT_EQ(object->default_data, 0u);
  EXPECT_EQ(FlatObject_get_header(object)->default_section.get(), 0u);
  FlatObject_traverse_sections(object, [](ObjRepr_Section*, Pointer) {}, StrLoad, StrLoad, nullptr);
  auto* inner = reinterpret_cast<ObjRepr_DefaultToDefault_Reference*>(
      object->system_sections[DefDef_Ref][StrLoad].start);
  EXPECT_EQ(inner->location.get(), 8u);
  EXPECT_EQ(inner->target.get(), 6u);
}

// An object with no sections opens, finds nothing by name, calls no callback over lifetimes 0 to
// 9, and leaves every state at zero.
TEST_F(ReaderTest, AnEmptyTableOpens) {
  objb::Object o;
  ASSERT_NE(open(o), nullptr) << repGetLastFatalReport();
  EXPECT_EQ(FlatObject_get_section(object, ".text"), nullptr);
  EXPECT_EQ(FlatObject_get_global_symbol(object, "main"), nullptr);
  int calls = 0;
  FlatObject_traverse_sections(object, [](ObjRepr_Section*, Pointer n) { ++*static_cast<int*>(n); }, 0, 9, &calls);
  EXPECT_EQ(calls, 0);
  for (int lifetime = 0; lifetime < kNrOfLifetimes; ++lifetime) EXPECT_EQ(object->lifetime_state[lifetime], 0);
}

// Perm holds only a section without data. Its lifetime is still marked unpacked, so nothing is
// left to load.
TEST_F(ReaderTest, ALifetimeWithoutDataStillCountsAsRead) {
  objb::Object o;
  o.addSection({.name = ".bss", .lifetime = objb::Perm, .has_data = 0, .size = 16});
  ASSERT_NE(open(o), nullptr) << repGetLastFatalReport();
  EXPECT_EQ(object->lifetime_state[Perm], LifetimeUnpacked);
}

// The symbol's section is a system section. With encode set, its section field holds the small id
// 5; without it, the field holds the descriptor's address. Either way the offset becomes the
// table's data address.
TEST_F(ReaderTest, EncodedSystemIdsReplaceSystemSectionDescriptors) {
  objb::Object o;
  objb::SectionId symbols = o.systemSection(objb::Kind::Sym, objb::Load);
  o.addSymbol(objb::Load, {.name = o.addName(objb::Load, "self"), .scope = objb::GlobalScope,
                           .type = objb::RelativeSymbol, .section = symbols, .offset = 0});
  for (int encode : {0, 1}) {
    SCOPED_TRACE(encode);
    ASSERT_NE(open(o, encode), nullptr) << repGetLastFatalReport();
    ObjRepr_Symbol* self = FlatObject_get_global_symbol(object, "self");
    ASSERT_NE(self, nullptr);
    const ObjRepr_Section* table = object->system_sections[Sym][Load].section;
    EXPECT_EQ(self->section.get(), encode ? 5u : cageCompress(table));
    EXPECT_EQ(self->offset.get(), table->data.get()) << "the offset is an address all the same";
  }
}

// Opened with unshuffle set. DynLoad jump-table references into code sections get converted
// 32-piece scatters. References into a non-code section, and those in Load, keep the original
// scatter.
TEST_F(ReaderTest, JumpTablesAboveLoadCanBeKeptInThePlainLayout) {
  objb::Object o;
  objb::SectionId code = o.addSection({.name = ".text", .lifetime = objb::DynLoad, .is_code = 1,
                                       .contents = std::vector<std::uint8_t>(96)});
  objb::SectionId table = o.addSection({.name = ".jt", .lifetime = objb::DynLoad, .contents = std::vector<std::uint8_t>(8)});
  objb::ModuleId lib = o.addModule(objb::Perm, {.name = o.addName(objb::Perm, "lib")});
  std::vector<objb::Piece> word = {{0xFFFFFFFF, 0, 0}};
  // The scatters live in Perm, unpacked after the DynLoad references that use them.
  objb::ScatterId s1 = o.addScatter(objb::Perm, word);
  objb::ScatterId s2 = o.addScatter(objb::Perm, word);
  o.addJTabRef(objb::DynLoad, {.scatter = s1, .section = code, .location = 4, .module = lib});
  o.addJTabRef(objb::DynLoad, {.scatter = s2, .section = code, .location = 36, .module = lib});
  o.addJTabRef(objb::DynLoad, {.scatter = s1, .section = code, .location = 8, .module = lib});
  o.addJTabRef(objb::DynLoad, {.scatter = s1, .section = table, .location = 0, .module = lib});
  o.addJTabRef(objb::Load, {.scatter = s1, .section = code, .location = 4, .module = lib});
  ASSERT_NE(open(o, 0, 1), nullptr) << repGetLastFatalReport();
  auto* dyn = reinterpret_cast<ObjRepr_JTab_Reference*>(object->system_sections[JTab_Ref][DynLoad].start);
  auto* load = reinterpret_cast<ObjRepr_JTab_Reference*>(object->system_sections[JTab_Ref][Load].start);
  const std::uint32_t original = object->system_sections[Sctr][Perm].start - reinterpret_cast<std::uint8_t*>(0);
  (void)original;
  auto* firstScatter = reinterpret_cast<ObjRepr_Scatter*>(object->system_sections[Sctr][Perm].start);
  EXPECT_NE(dyn[0].scatter.ptr(), firstScatter) << "converted";
  EXPECT_EQ(QVScatter_length(dyn[0].scatter.ptr()), 32u);
  // Locations 4 and 36 differ by 32 and use the same scatter, so they share one converted scatter.
  EXPECT_EQ(dyn[1].scatter.ptr(), dyn[0].scatter.ptr()) << "equal scatters, same position modulo 32";
  // Location 8 is 8 modulo 32, not 4, so it gets a scatter of its own.
  EXPECT_NE(dyn[2].scatter.ptr(), dyn[0].scatter.ptr()) << "another position";
  EXPECT_EQ(dyn[3].scatter.ptr(), firstScatter) << "not code: kept";
  EXPECT_EQ(load[0].scatter.ptr(), firstScatter) << "Load: kept";
}

}  // namespace
