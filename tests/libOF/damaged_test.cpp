// Damaged files: each case changes one thing of a good file and names the exact report the reader
// must give. Every case runs on the file written in both byte orders; none may read or write
// outside a block (the sanitizer build checks that).
#include <functional>

#include "libOF/messages.h"
#include "objbuilder/words.h"
#include "reader_fixture.h"

namespace {

using readertest::ReaderTest;
using Bytes = std::vector<std::uint8_t>;

// The generic report that most of the damages below must produce.
constexpr const char* kInvalid = "Invalid object module";

// The undamaged object, plus handles to the sections, symbol and name that the damages aim at
// through the written layout.
struct Good {
  objb::Object o;
  objb::SectionId text, names, symbols, masks, pairs, scatters;
  objb::SymbolId main;
  objb::NameId mainName;
};

// Builds a BootSegment object with a 16-byte code section, an 8-byte data section, a global symbol
// main at .text+4, a two-piece scatter, and one symbol reference in StrLoad. The systemSection
// calls fetch the Load system sections that hold names, symbols, masks, pairs and scatters, so
// that each case can find their descriptors and contents in the layout.
Good good(std::uint8_t endian) {
  Good g;
  objb::Object& o = g.o;
  o.header.module_type = objb::BootSegment;
  o.header.file_endian = endian;
  g.text = o.addSection({.name = ".text", .lifetime = objb::Perm, .is_code = 1, .contents = Bytes(16)});
  o.addSection({.name = ".data", .lifetime = objb::Load, .contents = Bytes(8)});
  g.mainName = o.addName(objb::Load, "main");
  g.main = o.addSymbol(objb::Load, {.name = g.mainName, .scope = objb::GlobalScope,
                                    .type = objb::RelativeSymbol, .section = g.text, .offset = 4});
  objb::ScatterId scatter = o.addScatter(objb::Load, std::vector<objb::Piece>{{0xFFFF0000, 0, -16}, {0xFFFF, 2, 0}});
  o.addSymRef(objb::StrLoad, {.scatter = scatter, .section = g.text, .location = 0, .symbol = g.main});
  g.names = o.systemSection(objb::Kind::String, objb::Load);
  g.symbols = o.systemSection(objb::Kind::Sym, objb::Load);
  g.masks = o.systemSection(objb::Kind::Sctr_Src, objb::Load);
  g.pairs = o.systemSection(objb::Kind::Sctr_Dest, objb::Load);
  g.scatters = o.systemSection(objb::Kind::Sctr, objb::Load);
  return g;
}

// A damage is applied to a fresh copy of the good bytes. It gets the layout, the good object and
// the byte order, so it can find its target and write in the file's own order.
struct Case {
  const char* name;
  std::function<void(Bytes&, const objb::Layout&, const Good&, std::uint8_t endian)> damage;
  const char* report;  // "%V" stands for the version found
};

using objb::putWord;

// Every putWord here writes in the file's byte order. The damaged value is therefore read the same
// way whether the file is little- or big-endian.
const Case kCases[] = {
    {"short header", [](Bytes& b, auto&, auto&, auto) { b.resize(151); }, kInvalid},
    {"previous generation",
     [](Bytes& b, auto&, auto&, auto) { std::memcpy(b.data(), "KORU_Obj", 8); },
     "Old generation object format (SDK 1.0 and lower)"},
    {"magic", [](Bytes& b, auto&, auto&, auto e) { putWord(b, 20, 0x3C46F37B, e); }, "Wrong magic number detected"},
    {"old version", [](Bytes& b, auto&, auto&, auto e) { putWord(b, 8, 218, e); },
     "Old version encountered in object module: 218 iso. 219"},
    {"new version", [](Bytes& b, auto&, auto&, auto e) { putWord(b, 8, 220, e); },
     "Unknown version encountered in object module: 220 iso. 219"},
    {"table cut short", [](Bytes& b, auto& l, auto&, auto) { b.resize(l.table + 40); }, kInvalid},
    {"huge section count", [](Bytes& b, auto&, auto&, auto e) { putWord(b, 40, 0x08000000, e); }, kInvalid},
    {"huge name pool", [](Bytes& b, auto&, auto&, auto e) { putWord(b, 44, 0xFFFFFFF0, e); }, kInvalid},
    {"name past the pool",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.descriptor[g.text.index], 0x1000, e); }, kInvalid},
    {"name of length 0", [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.descriptor[g.text.index], 0, e); },
     kInvalid},
    {"name without its terminator",
     [](Bytes& b, auto& l, auto& g, auto) { b[l.name[g.text.index] + 5] = 'X'; }, kInvalid},
    {"lifetime above 9", [](Bytes& b, auto& l, auto& g, auto) { b[l.descriptor[g.text.index] + 20] = 10; }, kInvalid},
    {"system kind above 12",
     [](Bytes& b, auto& l, auto& g, auto) { b[l.descriptor[g.symbols.index] + 27] = 13; }, kInvalid},
    {"a second table of descriptors",
     [](Bytes& b, auto& l, auto& g, auto) { b[l.descriptor[g.names.index] + 27] = 3; }, kInvalid},
    {"system section without data",
     [](Bytes& b, auto& l, auto& g, auto) { b[l.descriptor[g.symbols.index] + 19] = 0; }, kInvalid},
    {"partial symbol record",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.descriptor[g.symbols.index] + 12, 17, e); }, kInvalid},
    {"contents past the end of the file",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.descriptor[g.text.index] + 8, static_cast<std::uint32_t>(b.size()) - 8, e); },
     kInvalid},
    {"contents at a huge offset",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.descriptor[g.text.index] + 8, 0xFFFFFFF0, e); }, kInvalid},
    {"reference lifetime above 9",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.record(g.main), 0x0A000000, e); }, kInvalid},
    {"reference at the end of its section",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.record(g.main), (objb::Load << 24) | 5, e); }, kInvalid},
    {"reference into an empty slot",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.record(g.main), objb::Admin << 24, e); }, kInvalid},
    {"reference into the middle of a record",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.record(g.main) + 8, (objb::Sys << 24) | 40, e); },
     kInvalid},
    {"reference past the last descriptor",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.record(g.main) + 8, (objb::Sys << 24) | 0x1000, e); },
     kInvalid},
    {"name without a terminator in its section",
     [](Bytes& b, auto& l, auto& g, auto) { b[l.record(g.mainName) + 4] = '!'; }, kInvalid},
    {"masks that never complete",
     [](Bytes& b, auto& l, auto& g, auto e) { putWord(b, l.contents[g.masks.index] + 4, 0x00FF, e); }, kInvalid},
    {"byte positions past their section",
     [](Bytes& b, auto& l, auto& g, auto e) {
       // Reference words carry a lifetime in the top byte and an offset in the low 24 bits. For
       // example, (Load << 24) | 2 is Load, offset 2.
       putWord(b, l.contents[g.scatters.index] + 4, (objb::Load << 24) | 2, e);
     },
     kInvalid},
    {"default section in the middle of a descriptor",
     [](Bytes& b, auto&, auto&, auto e) { putWord(b, 28, (objb::Sys << 24) | 4, e); }, kInvalid},
};

// The undamaged image must open first, so any later refusal comes from the damage alone. Each case
// works on its own copy of the image, so damages never add up.
TEST_F(ReaderTest, DamagedFilesAreRefusedWithTheirReport) {
  for (std::uint8_t endian : {objb::LittleEndian, objb::BigEndian}) {
    Good g = good(endian);
    objb::Image image = g.o.write();
    ASSERT_NE(openBytes(image.bytes), nullptr) << "the undamaged file opens: " << repGetLastFatalReport();
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (endian == objb::LittleEndian ? " (little-endian)" : " (big-endian)"));
      Bytes damaged = image.bytes;
      c.damage(damaged, image.layout, g, endian);
      EXPECT_EQ(openBytes(damaged), nullptr);
      // The report must match exactly, not just be some failure.
      EXPECT_STREQ(repGetLastFatalReport(), c.report);
    }
  }
}

// Damage that only shows when a lifetime is read later: the raise reaches the caller's block.
TEST_F(ReaderTest, DamageFoundWhileStreamingRaisesToTheCaller) {
  // These damages sit in StrLoad, which is streamed rather than read at open, so opening still
  // succeeds.
  for (std::uint8_t endian : {objb::LittleEndian, objb::BigEndian}) {
    SCOPED_TRACE(int(endian));
    Good g = good(endian);
    // The StrLoad symbol-reference section is fetched before write, so its descriptor and contents
    // get positions in the layout.
    objb::SectionId refs = g.o.systemSection(objb::Kind::Sym_Ref, objb::StrLoad);
    objb::Image image = g.o.write();
    struct Damage {
      const char* name;
      std::uint32_t at;
      std::uint32_t value;
    };
    // Each damage overwrites one word: the section's stored offset, the symbol field of its one
    // record, or the record's first word.
    const Damage damages[] = {
        {"records past the end of the file", image.layout.descriptor[refs.index] + 8,
         static_cast<std::uint32_t>(image.bytes.size()) - 4},
        {"symbol reference into nowhere", image.layout.contents[refs.index] + 12, (objb::Load << 24) | 32},
        {"scatter reference into the Sys lifetime", image.layout.contents[refs.index], objb::Sys << 24},
    };
    for (const Damage& d : damages) {
      SCOPED_TRACE(d.name);
      Bytes damaged = image.bytes;
      putWord(damaged, d.at, d.value, endian);
      ASSERT_NE(openBytes(damaged), nullptr) << repGetLastFatalReport();
      // raised runs the traversal in a protected block and returns the last fatal report, or "" if
      // nothing was raised.
      EXPECT_EQ(raised([&] { FlatObject_traverse_sections(object, [](ObjRepr_Section*, Pointer) {}, StrLoad, StrLoad, nullptr); }),
                kInvalid);
      ObjRepr_Section* section = object->system_sections[Sym_Ref][StrLoad].section;
      // 20 is the size of the one symbol-reference record in this section, so after the failed
      // chunk the descriptor holds its stored size again.
      EXPECT_EQ(section->size.get(), 20u) << "the descriptor is restored after a failed chunk";
    }
  }
}

// A reference one byte before the end of a name section designates its last byte, an empty name.
TEST_F(ReaderTest, AReferenceToTheLastByteOfItsSectionIsValid) {
  // Offset 5 is refused above as the end of the name section. Offset 4 is its last byte, a zero,
  // so it reads as an empty name.
  Good g = good(objb::LittleEndian);
  objb::Image image = g.o.write();
  Bytes file = image.bytes;
  putWord(file, image.layout.record(g.main), (objb::Load << 24) | 4, objb::LittleEndian);
  ASSERT_NE(openBytes(file), nullptr) << repGetLastFatalReport();
  // The first record of the Load symbol table is main's, the only Load symbol in the good object.
  auto* symbol = reinterpret_cast<ObjRepr_Symbol*>(object->system_sections[Sym][Load].start);
  EXPECT_STREQ(symbol->name.ptr(), "");
}

}  // namespace
