// The decoder: any file the builder writes comes back as a description that writes the same bytes;
// references become handles exactly where they land on a record; files it cannot describe are
// refused with a message, and no input, however cut or damaged, makes it read outside the buffer.
#include "objbuilder/decode.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "objbuilder/fields.h"
#include "objbuilder/words.h"

namespace {

using namespace objb;

TEST(ObjectDecoder, RewritesVariedFilesToTheSameBytes) {
  // Every fixture, odd files included, must decode and write back byte for byte.
  for (const fixtures::Named& f : fixtures::varied()) {
    SCOPED_TRACE(f.name);
    Image img = f.object.write();
    Decoded d = decode(img.bytes);
    ASSERT_TRUE(d) << d.error;
    EXPECT_EQ(d.object.write().bytes, img.bytes);
  }
}

TEST(ObjectDecoder, WellFormedFilesComeBackWithHandles) {
  for (std::uint8_t endian : {LittleEndian, BigEndian}) {
    SCOPED_TRACE(endian == LittleEndian ? "little-endian" : "big-endian");
    // The same fixture is decoded once in each byte order of the file.
    Decoded d = decode(fixtures::everyRecord(endian).o.write().bytes);
    ASSERT_TRUE(d) << d.error;
    Object& o = d.object;
    // The one raw reference of the fixture is the FromDef_Ref's scatter 0.
    int raw = 0;
    // Walks every record kind that has a field list. It counts Ref fields left without a target,
    // that is, words the decoder did not turn into handles.
    forEachRecordKind(o, [&](Kind, auto& records) {
      for (auto& r : records)
        if constexpr (requires { fieldsOf(r); })
          for (const Field& f : fieldsOf(r))
            if (f.type == FieldType::Ref && !static_cast<Ref*>(f.value)->target) ++raw;
    });
    EXPECT_EQ(raw, 1);
    // The table is ordered by lifetime, so the Perm .data leads although the fixture adds .text
    // first.
    EXPECT_EQ(o.header.default_section, Ref(SectionId{0}));  // .data leads the table
    ASSERT_TRUE(o.header.header_symbol_2.target);
    EXPECT_EQ(o.at(SymbolId{o.header.header_symbol_2.target->index}).value, 0x11223344u);
    const SymbolRef& s = o.sym_refs.at(0);
    EXPECT_EQ(o.at(SectionId{s.section.target->index}).name, ".text");
    // The addend is read back as the raw word given to addSymRef.
    EXPECT_EQ(s.addend, 0xFFFFFFFCu);
    const Scatter& be32 = o.at(ScatterId{s.scatter.target->index});
    // The scatter's four pieces were stored as a mask list, one mask per byte, high byte first.
    EXPECT_EQ(o.at(MaskListId{be32.source.target->index}).masks,
              (std::vector<std::uint32_t>{0xFF000000, 0xFF0000, 0xFF00, 0xFF}));
    // Only "main" and "libc" were added as names.
    EXPECT_EQ(o.names.size(), 2u);
    EXPECT_TRUE(o.sort_by_lifetime);
    EXPECT_TRUE(o.patches.empty());
  }
}

TEST(ObjectDecoder, TurnsWordsIntoHandlesOnlyWhereTheyLand) {
  fixtures::EveryRecord r = fixtures::everyRecord(LittleEndian);
  Image img = r.o.write();
  // $Sym$Load$ holds four symbols (64 bytes); the table has 14 descriptors.
  struct Case {
    const char* name;
    const char* field;
    std::uint32_t word;
    std::optional<Handle> target;
    std::uint32_t value;
  };
  // The top byte picks the lifetime and the low bytes the offset, as the case names show. For
  // example, 0x0600003F is offset 63 = 3 * 16 + 15, so it is symbol 3 with 15 left over as the
  // value. At offset 64 nothing lands, and the whole word stays the value.
  const Case cases[] = {
      {"start of a symbol", "symbol", 0x06000020, Handle{Kind::Sym, 2}, 0},
      {"inside a symbol", "symbol", 0x06000023, Handle{Kind::Sym, 2}, 3},
      {"last byte of the section", "symbol", 0x0600003F, Handle{Kind::Sym, 3}, 15},
      {"end of the section", "symbol", 0x06000040, std::nullopt, 0x06000040},
      {"lifetime without a Sym section", "symbol", 0x05000000, std::nullopt, 0x05000000},
      {"lifetime above 9", "symbol", 0xFF000000, std::nullopt, 0xFF000000},
      {"descriptor", "section", 0x09000020, Handle{Kind::Sect, 1}, 0},
      {"inside a descriptor", "section", 0x0900002C, Handle{Kind::Sect, 1}, 12},
      {"past the table", "section", 0x09000000 + 32 * 14, std::nullopt, 0x09000000 + 32 * 14},
      {"descriptor offset in another lifetime", "section", 0x08000020, std::nullopt, 0x08000020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = img.bytes;
    // Only the chosen field of the one SymbolRef record is overwritten, in a fresh copy of the
    // file's bytes.
    putWord(bytes, img.layout.record(r.symRef) + fieldOffset(r.o, r.symRef, c.field), c.word,
            LittleEndian);
    Decoded d = decode(bytes);
    ASSERT_TRUE(d) << d.error;
    SymbolRef& s = d.object.sym_refs.at(0);
    const Ref& got = std::string_view(c.field) == "symbol" ? s.symbol : s.section;
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.value, c.value);
    // Whether the word became a handle or stayed raw, writing must reproduce the altered file
    // exactly.
    EXPECT_EQ(d.object.write().bytes, bytes);
  }
}

TEST(ObjectDecoder, RefusesFilesItCannotDescribe) {
  const std::vector<std::uint8_t> good = fixtures::small(LittleEndian).write().bytes;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "file is 0x0 bytes, shorter than the header (0x98)"},
      {"one byte short of the header", [](auto& b) { b.resize(151); },
       "file is 0x97 bytes, shorter than the header (0x98)"},
      {"name pool one byte short", [](auto& b) { b.resize(152 + 6 * 32 + 47); },
       "section table (nr_of_sections 0x6) and name pool (section_names_size 0x30) end at 0x188, "
       "beyond the end of the file at 0x187"},
      {"huge section count", [](auto& b) { putWord(b, 40, 0xFFFFFFFF, LittleEndian); },
       "section table (nr_of_sections 0xffffffff) and name pool (section_names_size 0x30) end at "
       "0x20000000a8, beyond the end of the file at 0x1c2"},
      {"huge name pool", [](auto& b) { putWord(b, 44, 0xFFFFFFFF, LittleEndian); },
       "section table (nr_of_sections 0x6) and name pool (section_names_size 0xffffffff) end at "
       "0x100000157, beyond the end of the file at 0x1c2"},
      {"little-endian counts read big-endian", [](auto& b) { b[1] = BigEndian; },
       "section table (nr_of_sections 0x6000000) and name pool (section_names_size 0x30000000) "
       "end at 0xf0000098, beyond the end of the file at 0x1c2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    Decoded d = decode(bytes);
    EXPECT_FALSE(d);
    EXPECT_EQ(d.error, c.error);
  }
}

// Every prefix of a file, and every byte of it set to two other values: the decoder either
// refuses or gives a description that writes exactly the input. Each input is a buffer of its
// own size, so the sanitizers see any read past it.
TEST(ObjectDecoder, EveryTruncationAndByteDamageDecodesExactlyOrIsRefused) {
  // A refused input must still carry a message. An accepted one must write back exactly, so no
  // damage is quietly normalised.
  auto check = [](const std::vector<std::uint8_t>& input) {
    Decoded d = decode(input);
    if (d)
      ASSERT_EQ(d.object.write().bytes, input);
    else
      ASSERT_FALSE(d.error.empty());
  };
  for (std::uint8_t endian : {LittleEndian, BigEndian}) {
    const std::vector<std::uint8_t> good = fixtures::everyRecord(endian).o.write().bytes;
    for (std::size_t length = 0; length <= good.size(); ++length) {
      SCOPED_TRACE(testing::Message()
                   << "endian " << int(endian) << ", first " << length << " bytes");
      check(std::vector<std::uint8_t>(good.begin(), good.begin() + length));
    }
    for (std::size_t at = 0; at < good.size(); ++at) {
      // The XOR with 0x5A always changes the byte. 0xFF may equal the original byte and then
      // checks the undamaged file again.
      for (std::uint8_t value : {std::uint8_t(0xFF), std::uint8_t(good[at] ^ 0x5A)}) {
        SCOPED_TRACE(testing::Message()
                     << "endian " << int(endian) << ", byte " << at << " = " << int(value));
        std::vector<std::uint8_t> bytes = good;
        bytes[at] = value;
        check(bytes);
      }
    }
  }
}

}  // namespace
