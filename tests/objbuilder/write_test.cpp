// The writer against the file format: header, descriptors, name pool and contents at their
// documented offsets, packed references, every record field by field, in both byte orders; the
// overrides that make damaged files; descriptions it must refuse.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixtures.h"
#include "objbuilder/words.h"

namespace {

using namespace objb;

// Both byte orders, in the order each writer test walks them; the SCOPED_TRACE beside every loop
// names the one in force, so a failure shows which order broke.
const std::uint8_t kEndians[] = {LittleEndian, BigEndian};

// Reads an unsigned number of width bytes at offset at, in the given order, through getNumber. A
// read running past the file is reported as a test failure and answered with a fixed value instead
// of a read, so the caller's comparison still runs and the test goes on.
std::uint32_t num(const Image& img, std::size_t at, unsigned width, std::uint8_t endian) {
  // For example, a 4-byte read at 448 in the 450-byte small file needs 452 bytes and is refused.
  if (at + width > img.bytes.size()) {
    ADD_FAILURE() << "offset " << at << " lies beyond the file";
    return 0xBAD;
  }
  return getNumber(img.bytes, at, width, endian);
}

// Copies length raw bytes from at with no bounds check, so callers keep the range inside the file;
// the file-offset and patch cases assert the size before calling it.
std::string text(const Image& img, std::size_t at, std::size_t length) {
  return std::string(img.bytes.begin() + at, img.bytes.begin() + at + length);
}

// One expected field: byte offset, width in bytes, and the value as read in the file's own order.
struct Expect {
  std::uint32_t offset, width, value;
};

TEST(ObjectWriter, HeaderFieldsAtTheirOffsets) {
  for (std::uint8_t endian : kEndians) {
    SCOPED_TRACE(endian == LittleEndian ? "little-endian" : "big-endian");
    // The small fixture is built for this order, so every expected number below reads the same in
    // both runs and only the bytes on disk differ.
    Image img = fixtures::small(endian).write();
    // Worked references: 0x09000040 unpacks as 0x09 << 24 | 64, and 64 / 32 is descriptor 2;
    // 0x06000010 points 16 bytes, one 16-byte symbol record, into $Sym$Load$. Offsets 24 and 74
    // are left out here because they hold byte strings, checked below.
    const Expect fields[] = {
        {0, 1, DllSegment},  {1, 1, endian},      {2, 1, BigEndian},   {3, 1, 0x33},
        {4, 4, 0x06000010},  // header_symbol_1: the second record of $Sym$Load$
        {8, 4, 219},         {12, 4, 0xABCD0105}, {16, 4, 0x10111213}, {20, 4, 0x3C46F37A},
        {28, 4, 0x09000000},  // default_section: descriptor 0
        {32, 4, 0x09000040},  // segment_list_section: descriptor 2
        {36, 4, 0x06000004},  // header_symbol_2: 4 bytes into the first symbol
        {40, 4, 6},          {44, 4, 48},         {48, 4, 0x30313233}, {52, 4, 0x34353637},
        {56, 4, 0x38393A3B}, {60, 4, 0x3C3D3E3F}, {64, 2, 0x4041},     {66, 2, 0x4243},
        {68, 4, 0x44454647}, {72, 2, 0x4849},     {76, 4, 0x4C4D4E4F}, {80, 2, 0x5051},
        {82, 2, 0x5253},     {84, 4, 0x54555657},
    };
    for (const Expect& f : fields) {
      SCOPED_TRACE(testing::Message() << "offset " << f.offset);
      EXPECT_EQ(num(img, f.offset, f.width, endian), f.value);
    }
    // Byte strings stay in their order whatever the file's.
    EXPECT_EQ(num(img, 24, 4, BigEndian), 0x24252627u);
    EXPECT_EQ(num(img, 74, 2, BigEndian), 0x4A4Bu);
    // The 64 bytes at 88 run up to 152, where the descriptor table begins, so the header takes 152
    // bytes.
    for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(img.bytes[88 + i], 0x58 + i);
  }
}

TEST(ObjectWriter, TableNamePoolAndContents) {
  // Expected values of the descriptor fields checked for every section; nameLength counts the
  // terminating NUL, so ".data" gives 6.
  struct Descriptor {
    const char* name;
    std::uint32_t nameLength, data, size;
    std::uint8_t lifetime, hasData, isSystem, systemId;
  };
  // By lifetime, highest first; contents from the aligned end of the pool, in table order.
  const Descriptor table[] = {
      {".data", 6, 392, 5, Perm, 1, 0, 0},
      {".bss", 5, 0, 0x40, Perm, 0, 0, 0},
      {".text", 6, 400, 8, Load, 1, 0, 0},
      {"$String$Load$", 14, 408, 5, Load, 1, 1, std::uint8_t(Kind::String)},
      {"$Sym$Load$", 11, 416, 32, Load, 1, 1, std::uint8_t(Kind::Sym)},
      {".note", 6, 448, 2, Obj, 1, 0, 0},
  };
  for (std::uint8_t endian : kEndians) {
    SCOPED_TRACE(endian == LittleEndian ? "little-endian" : "big-endian");
    Image img = fixtures::small(endian).write();
    // Worked from the table: the pool ends at 344 + 48 = 392, .data's 5 bytes pad to 400, .text's
    // 8 end at 408, the 5 string bytes pad to 416, the 32 symbol bytes end at 448, and .note's 2
    // bytes end the file at 450 with no trailing padding. .bss has no data and takes no bytes.
    ASSERT_EQ(img.bytes.size(), 450u);
    // The pool starts right after six 32-byte descriptors (152 + 192 = 344) and holds the names in
    // table order, each with its NUL: 6 + 5 + 6 + 14 + 11 + 6 = 48.
    EXPECT_EQ(text(img, 344, 48),
              std::string(".data\0.bss\0.text\0$String$Load$\0$Sym$Load$\0.note\0", 48));
    for (std::uint32_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(table[i].name);
      std::uint32_t at = 152 + 32 * i;
      // layout.descriptor gives the file offset at which the writer put a section's descriptor;
      // here it must match the sorted table position.
      EXPECT_EQ(img.layout.descriptor[i], at);
      EXPECT_EQ(num(img, at + 0, 4, endian), table[i].nameLength);
      EXPECT_EQ(num(img, at + 8, 4, endian), table[i].data);
      EXPECT_EQ(num(img, at + 12, 4, endian), table[i].size);
      // Single-byte fields are read directly, since byte order cannot change them.
      EXPECT_EQ(img.bytes[at + 19], table[i].hasData);
      EXPECT_EQ(img.bytes[at + 20], table[i].lifetime);
      EXPECT_EQ(img.bytes[at + 21], table[i].isSystem);
      EXPECT_EQ(img.bytes[at + 27], table[i].systemId);
    }
    // Every other field of .text's descriptor, and the defaults in .data's.
    const Expect textFields[] = {{4, 4, 0xC7}, {16, 2, 32},          {18, 1, BigEndian},
                                 {22, 1, 1},   {23, 1, CacheLocked}, {24, 1, 0x24},
                                 {25, 1, 1},   {26, 1, 1},           {28, 4, 0x12345678}};
    const Expect dataFields[] = {{4, 4, 0},  {16, 2, 4},      {18, 1, LittleEndian},
                                 {22, 1, 0}, {23, 1, Cached}, {24, 1, 0},
                                 {25, 1, 0}, {26, 1, 0},      {28, 4, 0}};
    // Both arrays list the same offsets in the same order, so one loop checks .text's descriptor
    // (table index 2, at 152 + 64) and .data's (index 0, at 152) field for field.
    for (std::size_t i = 0; i < std::size(textFields); ++i) {
      const Expect& t = textFields[i];
      const Expect& d = dataFields[i];
      SCOPED_TRACE(testing::Message() << "descriptor offset " << t.offset);
      EXPECT_EQ(num(img, 152 + 64 + t.offset, t.width, endian), t.value);
      EXPECT_EQ(num(img, 152 + d.offset, d.width, endian), d.value);
    }
    EXPECT_EQ(text(img, 392, 8), std::string("ABCDE\0\0\0", 8));  // padded to 4
    EXPECT_EQ(text(img, 400, 8), std::string("\1\2\3\4\5\6\7\10", 8));
    // $String$Load$ holds "main\0", padded to 8 like .data.
    EXPECT_EQ(text(img, 408, 8), std::string("main\0\0\0\0", 8));
    // .note is last and unpadded, so it ends the file at 450.
    EXPECT_EQ(text(img, 448, 2), "\xAA\xBB");
  }
}

TEST(ObjectWriter, RecordsFieldByField) {
  for (std::uint8_t endian : kEndians) {
    SCOPED_TRACE(endian == LittleEndian ? "little-endian" : "big-endian");
    // everyRecord gives the object plus a handle to each record kind, so the rows below find
    // records by handle rather than by fixed offset.
    fixtures::EveryRecord r = fixtures::everyRecord(endian);
    Image img = r.o.write();
    // Where the records lie: their section (by table index) and their place in it.
    struct Where {
      Handle h;
      std::uint32_t table, within;
    };
    // within is the record's byte offset from the start of its section's contents; table is that
    // section's index in the written descriptor table.
    const Where where[] = {{r.be32, 5, 0},      {r.half, 5, 8},      {r.masks2, 6, 16},
                           {r.pairs2, 7, 8},    {r.nameLibc, 8, 5},  {r.abs, 9, 16},
                           {r.common, 9, 48},   {r.libc, 10, 0},     {r.unit, 1, 0},
                           {r.defDefRef, 2, 0}, {r.jtabRef, 3, 0},   {r.fromDefRef, 11, 0},
                           {r.symRef, 12, 0},   {r.markerRef, 13, 0}};
    for (const Where& w : where) {
      SCOPED_TRACE(testing::Message() << "kind " << int(w.h.kind) << " #" << w.h.index);
      // A record's address must equal its section's data offset, read from descriptor field 8,
      // plus its place within the section.
      EXPECT_EQ(img.layout.record(w.h), num(img, 152 + 32 * w.table + 8, 4, endian) + w.within);
    }
    // Refs: Sect is 0x09 << 24 | 32 * table index (.data 0, .text 4); the others lifetime << 24
    // | offset in their system section. raw: bytes in file order, never swapped.
    struct Row {
      Handle h;
      std::uint32_t offset, width, value;
      bool raw = false;
    };
    // clang-format off
    const Row rows[] = {
        {r.be32, 0, 4, 0x06000000}, {r.be32, 4, 4, 0x06000000},
        {r.half, 0, 4, 0x06000010}, {r.half, 4, 4, 0x0600000A},
        {MaskListId{0}, 0, 4, 0xFF000000}, {MaskListId{0}, 12, 4, 0x000000FF},
        {r.masks2, 0, 4, 0xFFFF0000}, {r.masks2, 4, 4, 0x0000FFFF},
        {PairListId{0}, 0, 2, 0x00E8, true}, {PairListId{0}, 6, 2, 0x0300, true},
        {r.pairs2, 0, 2, 0x0707, true}, {r.pairs2, 2, 2, 0x00F0, true},
        {r.nameMain, 0, 4, 0x6D61696E, true}, {r.nameMain, 4, 2, 0x006C, true},
        {r.main, 0, 4, 0x06000000}, {r.main, 4, 1, GlobalScope}, {r.main, 5, 1, RelativeSymbol},
        {r.main, 6, 2, 0x0607}, {r.main, 8, 4, 0x09000080}, {r.main, 12, 4, 4},
        {r.abs, 0, 4, 0x06000001}, {r.abs, 4, 1, LocalScope}, {r.abs, 5, 1, AbsoluteSymbol},
        {r.abs, 6, 2, 0x1617}, {r.abs, 8, 4, 0x11223344}, {r.abs, 12, 4, 0xC0C1C2C3, true},
        {r.unres, 0, 4, 0x06000005}, {r.unres, 4, 1, DynamicScope},
        {r.unres, 5, 1, UnresolvedSymbol}, {r.unres, 8, 1, 1},
        {r.unres, 9, 4, 0xD1D2D3D4, true}, {r.unres, 13, 3, 0xD5D6D7, true},
        {r.common, 0, 4, 0x06000000}, {r.common, 5, 1, CommonSymbol}, {r.common, 8, 2, 0x0809},
        {r.common, 10, 2, 0xEAEB, true}, {r.common, 12, 4, 0x0C0D0E0F},
        {r.libc, 0, 4, 0x06000005}, {r.libc, 4, 4, 0x04050607}, {r.libc, 8, 2, 0x0809, true},
        {r.libc, 10, 2, 0x0A0B}, {r.libc, 12, 4, 0x0C0D0E0F, true},
        {r.libc, 20, 4, 0x14151617, true},
        {r.unit, 0, 4, 0x09000000}, {r.unit, 4, 4, 4}, {r.unit, 8, 4, 0x08090A0B},
        {r.unit, 12, 2, 0x0C0D}, {r.unit, 14, 2, 0x0E0F, true},
        {r.symRef, 0, 4, 0x06000000}, {r.symRef, 4, 4, 0x09000080}, {r.symRef, 8, 4, 8},
        {r.symRef, 12, 4, 0x06000010}, {r.symRef, 16, 4, 0xFFFFFFFC},
        {r.markerRef, 0, 4, 0x06000008}, {r.markerRef, 4, 4, 0x09000080},
        {r.markerRef, 8, 4, 12}, {r.markerRef, 12, 4, 0x09000000}, {r.markerRef, 16, 4, 4},
        {r.jtabRef, 0, 4, 0x06000000}, {r.jtabRef, 4, 4, 0x09000080}, {r.jtabRef, 8, 4, 0},
        {r.jtabRef, 12, 4, 0x06000000}, {r.jtabRef, 16, 4, 0x10111213},
        {r.jtabRef, 20, 4, 0x14151617},
        {r.fromDefRef, 0, 4, 0}, {r.fromDefRef, 4, 4, 4}, {r.fromDefRef, 8, 4, 0x09000080},
        {r.fromDefRef, 12, 4, 8},
        {r.defDefRef, 0, 4, 0x06000000}, {r.defDefRef, 4, 4, 0}, {r.defDefRef, 8, 4, 4},
    };
    // clang-format on
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << "kind " << int(row.h.kind) << " #" << row.h.index
                                      << " offset " << row.offset);
      // Each row is read at the record's laid-out address plus its offset, with widths of 1 to 4
      // bytes, as in r.unres's 3-byte field at 13. Worked rows: r.main at 8 is 0x09000080, 0x09 <<
      // 24 | 32 * 4, the .text descriptor; r.symRef at 16 reads 0xFFFFFFFC, the 32-bit form of -4.
      EXPECT_EQ(num(img, img.layout.record(row.h) + row.offset, row.width,
                    row.raw ? std::uint8_t(BigEndian) : endian),
                row.value);
    }
  }
}

TEST(ObjectWriter, ByteOrdersDifferExactlyInTheSwappedFields) {
  // The walk below reads both files at the little-endian layout's addresses, so it expects both
  // files laid out alike; the size check guards the byte indexing.
  fixtures::EveryRecord r = fixtures::everyRecord(LittleEndian);
  Image little = r.o.write();
  Image big = fixtures::everyRecord(BigEndian).o.write();
  ASSERT_EQ(little.bytes.size(), big.bytes.size());
  // The multi-byte fields, by the format's tables: file offset -> width.
  using Fields = std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>;
  // File offset of every multi-byte field the order swaps, mapped to its width; any offset not
  // listed is compared as a single byte and must be identical in both files.
  std::map<std::uint32_t, std::uint32_t> swapped;
  auto add = [&](std::uint32_t base, Fields fields) {
    for (auto [offset, width] : fields) swapped[base + offset] = width;
  };
  auto at = [&](Handle h) { return little.layout.record(h); };
  // Header fields as in HeaderFieldsAtTheirOffsets; 24, 74 and 88 onward are byte strings and so
  // stay out.
  add(0, {{4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 4}, {28, 4}, {32, 4}, {36, 4},
          {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {64, 2}, {66, 2},
          {68, 4}, {72, 2}, {76, 4}, {80, 2}, {82, 2}, {84, 4}});
  // The same six multi-byte descriptor fields for every section in the table.
  for (std::uint32_t i = 0; i < r.o.sections.size(); ++i)
    add(152 + 32 * i, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 2}, {28, 4}});
  for (Handle h : {Handle(r.be32), Handle(r.half)}) add(at(h), {{0, 4}, {4, 4}});
  add(at(MaskListId{0}), {{0, 4}, {4, 4}, {8, 4}, {12, 4}});
  add(at(r.masks2), {{0, 4}, {4, 4}});
  // Raw record fields, such as abs at 12 and unres from 9, are not listed, so they must match byte
  // for byte.
  add(at(r.main), {{0, 4}, {6, 2}, {8, 4}, {12, 4}});
  add(at(r.abs), {{0, 4}, {6, 2}, {8, 4}});
  add(at(r.unres), {{0, 4}, {6, 2}});
  add(at(r.common), {{0, 4}, {6, 2}, {8, 2}, {12, 4}});
  add(at(r.libc), {{0, 4}, {4, 4}, {10, 2}});
  add(at(r.unit), {{0, 4}, {4, 4}, {8, 4}, {12, 2}});
  add(at(r.symRef), {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}});
  add(at(r.markerRef), {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}});
  add(at(r.jtabRef), {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}});
  add(at(r.fromDefRef), {{0, 4}, {4, 4}, {8, 4}, {12, 4}});
  add(at(r.defDefRef), {{0, 4}, {4, 4}, {8, 4}});

  // Byte 1 is the order marker, the single byte expected to differ; the walk starts at offset 2.
  EXPECT_EQ(big.bytes[1] - little.bytes[1], BigEndian - LittleEndian);
  // Steps field by field: a listed field must appear reversed, e.g. little-endian bytes 10 00 00
  // 06 must read 06 00 00 10 in the big file, while an unlisted byte has width 1 and so must be
  // equal. Advancing by width keeps a field's inner bytes from being checked again singly.
  for (std::size_t i = 2; i < little.bytes.size();) {
    SCOPED_TRACE(testing::Message() << "file offset " << i);
    auto field = swapped.find(static_cast<std::uint32_t>(i));
    std::size_t width = field == swapped.end() ? 1 : field->second;
    for (std::size_t k = 0; k < width; ++k)
      ASSERT_EQ(big.bytes[i + k], little.bytes[i + width - 1 - k]);
    i += width;
  }
}

TEST(ObjectWriter, OverridesReachTheFile) {
  // File offset of the descriptor at a given table index.
  auto desc = [](std::uint32_t tableIndex) { return 152 + 32 * tableIndex; };
  struct Case {
    const char* name;
    std::function<void(Object&)> change;
    std::function<void(const Image&)> check;
  };
  const Case cases[] = {
      {"raw reference", [](Object& o) { o.header.default_section = Ref::raw(0xDEADBEEF); },
       [](const Image& img) { EXPECT_EQ(num(img, 28, 4, 1), 0xDEADBEEFu); }},
      {"reference with a distance", [](Object& o) { o.symbols[0].section = Ref(SectionId{2}, 3); },
       [](const Image& img) {
         // The distance is added into the low 24 bits: descriptor 2 is 0x09000040, plus 3 gives
         // 0x09000043.
         EXPECT_EQ(num(img, img.layout.record(SymbolId{0}) + 8, 4, 1), 0x09000043u);
       }},
      {"name length", [](Object& o) { o.sections[2].name_length = 99; },
       [&](const Image& img) {
         EXPECT_EQ(num(img, desc(2), 4, 1), 99u);
         // The pool is untouched: .text's name still sits after ".data\0" and ".bss\0", 6 + 5 = 11
         // bytes in.
         EXPECT_EQ(text(img, 344 + 11, 6), std::string(".text\0", 6));
       }},
      {"size", [](Object& o) { o.sections[0].size = 0x1234; },
       [&](const Image& img) {
         EXPECT_EQ(num(img, desc(0) + 12, 4, 1), 0x1234u);
         // Placement follows the contents, not the declared size: .data's 5 bytes still pad to 8,
         // so .text stays at 400.
         EXPECT_EQ(num(img, desc(2) + 8, 4, 1), 400u);
       }},
      {"file offset", [](Object& o) { o.sections[5].offset = 0x1000; },
       [&](const Image& img) {
         EXPECT_EQ(num(img, desc(5) + 8, 4, 1), 0x1000u);
         // .note moves to the given offset and the file grows to end after its 2 bytes.
         ASSERT_EQ(img.bytes.size(), 0x1002u);
         EXPECT_EQ(text(img, 0x1000, 2), "\xAA\xBB");
       }},
      {"counts",
       [](Object& o) {
         o.header.nr_of_sections = 1;
         o.header.section_names_size = 3;
       },
       [&](const Image& img) {
         // The header counts are written as given even though they no longer match the table.
         EXPECT_EQ(num(img, 40, 4, 1), 1u);
         EXPECT_EQ(num(img, 44, 4, 1), 3u);
         EXPECT_EQ(num(img, desc(5) + 8, 4, 1), 448u);  // the table is still written whole
       }},
      {"name pool",
       [](Object& o) {
         o.name_pool = std::vector<std::uint8_t>{'x', 0};
       },
       [&](const Image& img) {
         EXPECT_EQ(num(img, 44, 4, 1), 2u);
         EXPECT_EQ(text(img, 344, 2), std::string("x\0", 2));
         // The pool shrinks to 2 bytes, 344 to 346, and contents start at the next multiple of 4,
         // 348.
         EXPECT_EQ(num(img, desc(0) + 8, 4, 1), 348u);
       }},
      {"sorted: a Sys section added last comes first",
       [](Object& o) { o.addSection({.name = ".sys", .lifetime = Sys}); },
       [&](const Image& img) { EXPECT_EQ(img.layout.descriptor[6], desc(0)); }},
      {"unsorted: it stays last",
       [](Object& o) {
         o.addSection({.name = ".sys", .lifetime = Sys});
         // The added section is section 6 in the object either way; layout.descriptor[6] shows
         // whether sorting by lifetime moved its descriptor to the front or left it in the order
         // of addition.
         o.sort_by_lifetime = false;
       },
       [&](const Image& img) { EXPECT_EQ(img.layout.descriptor[6], desc(6)); }},
      {"no alignment", [](Object& o) { o.content_alignment = 1; },
       [&](const Image& img) {
         // With alignment 1 nothing pads: .data's 5 bytes at 392 are followed directly by .text at
         // 397.
         EXPECT_EQ(num(img, desc(0) + 8, 4, 1), 392u);
         EXPECT_EQ(num(img, desc(2) + 8, 4, 1), 397u);
       }},
      {"bytes after the records", [](Object& o) { o.sections[4].contents = {0xEE}; },
       [&](const Image& img) {
         // Extra contents follow the 32 bytes of records: the size becomes 33, the byte lands at
         // 416 + 32, and .note moves to the next multiple of 4 after 449, which is 452.
         EXPECT_EQ(num(img, desc(4) + 12, 4, 1), 33u);
         EXPECT_EQ(img.bytes[416 + 32], 0xEE);
         EXPECT_EQ(num(img, desc(5) + 8, 4, 1), 452u);
       }},
      {"patch",
       [](Object& o) {
         // Patches are given out of offset order; one past the end extends the file to 2002 bytes,
         // and one inside overwrites .text's first byte at 400 after the contents are placed.
         o.patches = {{2000, {1, 2}}, {400, {0x77}}};
       },
       [&](const Image& img) {
         ASSERT_EQ(img.bytes.size(), 2002u);
         EXPECT_EQ(text(img, 2000, 2), "\1\2");
         EXPECT_EQ(img.bytes[400], 0x77);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh fixture, so one change never leaks into the next.
    Object o = fixtures::small(LittleEndian);
    c.change(o);
    c.check(o.write());
  }
}

TEST(ObjectWriter, RefusesDescriptionsItCannotWrite) {
  struct Case {
    const char* name;
    std::function<void(fixtures::EveryRecord&)> change;
  };
  // Each change leaves the description unwritable, and write must throw Error rather than produce
  // a file. In the distance case r.abs lies 16 bytes into its section, so 16 + 0xFFFFF0 =
  // 0x1000000 needs 25 bits.
  const Case cases[] = {
      {"reference to another kind", [](auto& r) { r.o.at(r.symRef).symbol = r.nameMain; }},
      {"reference to a missing record", [](auto& r) { r.o.at(r.symRef).symbol = SymbolId{99}; }},
      {"reference to a missing section", [](auto& r) { r.o.at(r.symRef).section = SectionId{99}; }},
      {"distance beyond 24 bits", [](auto& r) { r.o.at(r.symRef).symbol = Ref(r.abs, 0xFFFFF0); }},
      {"record in a missing section", [](auto& r) { r.o.at(r.abs).in = SectionId{99}; }},
      {"contents far out", [](auto& r) { r.o.at(r.text).offset = 0xF0000000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::EveryRecord r = fixtures::everyRecord(LittleEndian);
    c.change(r);
    EXPECT_THROW(r.o.write(), Error);
  }
  // An empty object has no section 0, so addSymbol refuses at once, before any write.
  Object o;
  EXPECT_THROW(o.addSymbol(SectionId{0}, {}), Error);
}

}  // namespace
