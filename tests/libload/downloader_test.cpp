// Whole loads: executables made with the object builder, loaded, relocated and turned into load
// images, in both byte orders; and every refusal with its code and text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_test_support.h"
#include "libasm/shuffle.h"
#include "libload/downloader.h"
#include "libstd/report.h"
#include "objbuilder/words.h"
#include "qv_tempfile.h"

namespace {

using namespace loadtest;

// kBase is where the image starts, so an address maps to image byte address - kBase. kSize, kMmio
// and kClock are handed unchanged to the relocate calls.
constexpr std::uint32_t kBase = 0x10000000, kSize = 0x100000, kMmio = 0xEFE00000, kClock = 178750000;

// A plain word of the code byte order, as a scatter of four byte pieces.
std::vector<objb::Piece> wordPieces(std::uint8_t endian) {
  if (endian == objb::LittleEndian)
    return {{0x000000FF, 0, 0}, {0x0000FF00, 1, -8}, {0x00FF0000, 2, -16}, {0xFF000000, 3, -24}};
  return {{0xFF000000, 0, -24}, {0x00FF0000, 1, -16}, {0x0000FF00, 2, -8}, {0x000000FF, 3, 0}};
}

// Holds the ids returned by the builder, so tests can add records against the same sections,
// symbol and scatter.
struct Executable {
  objb::Object o;
  objb::SectionId boot, text, data, bss;
  objb::SymbolId main;
  objb::ScatterId word;
};

// Adds an unresolved global in the Perm lifetime, flagged as a download parameter.
// QVDwnLdr_resolve_symbol accepts only flagged symbols, as RefusalsWithTheirCodes shows with an
// unflagged one.
objb::SymbolId parameter(objb::Object& o, const std::string& name) {
  return o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, name), .scope = objb::GlobalScope,
                                  .type = objb::UnresolvedSymbol, .download_parameter = 1});
}

// A boot executable: boot code, code, data and zeroed data, relocation records of every kind that
// the loaded callback applies, and the system symbols it wants defined.
Executable executable(std::uint8_t fileEndian, std::uint8_t codeEndian) {
  Executable e;
  objb::Object& o = e.o;
  o.header.module_type = objb::BootSegment;
  o.header.file_endian = fileEndian;
  o.header.code_endian = codeEndian;
  // The boot code is 64-byte aligned, and the whole-load test expects it placed first, at the
  // base.
  e.boot = o.addSection({.name = ".boot", .lifetime = objb::DynLoad, .flags = objb::kAttr0 | objb::kAttr1 | objb::kAttr7,
                         .alignment = 64, .endian = codeEndian, .is_code = 1, .contents = pattern(64, 0x40)});
  e.text = o.addSection({.name = ".text", .lifetime = objb::DynLoad, .alignment = 32, .endian = codeEndian,
                         .is_code = 1, .contents = pattern(96, 0x80)});
  e.data = o.addSection({.name = ".data", .lifetime = objb::Perm, .alignment = 8, .endian = codeEndian,
                         .contents = std::vector<std::uint8_t>(32)});
  // This section has no contents, only a size; the image must hold 48 zero bytes there.
  e.bss = o.addSection({.name = ".bss", .lifetime = objb::Perm, .alignment = 16, .has_data = 0, .size = 48});
  e.word = o.addScatter(objb::Load, wordPieces(codeEndian));
  e.main = o.addSymbol(objb::Load, {.name = o.addName(objb::Load, "main"), .scope = objb::GlobalScope,
                                    .type = objb::RelativeSymbol, .section = e.text, .offset = 8});
  o.addSymbol(objb::Load, {.name = o.addName(objb::Load, "counter"), .scope = objb::GlobalScope,
                           .type = objb::RelativeSymbol, .section = e.data, .offset = 20});
  objb::SymbolId beginMem = parameter(o, "__begin_mem");
  for (const char* name : {"__end_mem", "__MMIO_base0_init", "__clock_freq_init", "__host_type_init",
                           "___Rload_image_size", "__.bss_base", "__.bss_length"})
    parameter(o, name);
  // Each record patches a 32-bit word through the same four-piece scatter. data+0 gets
  // __begin_mem, data+8 gets main+4, data+12 gets the address 16 into .bss, and text+4 gets main
  // itself.
  o.addSymRef(objb::StrLoad, {.scatter = e.word, .section = e.data, .location = 0, .symbol = beginMem});
  o.addSymRef(objb::StrLoad, {.scatter = e.word, .section = e.data, .location = 8, .symbol = e.main, .addend = 4});
  o.addMarkerRef(objb::StrLoad, {.scatter = e.word, .section = e.data, .location = 12, .target_section = e.bss,
                                 .target = 16});
  o.addSymRef(objb::StrLoad, {.scatter = e.word, .section = e.text, .location = 4, .symbol = e.main});
  // The default-to-default record below names no section. Its location 16 and target 4 are both
  // taken in the header's default section, .data.
  o.header.default_section = e.data;
  o.addDefDefRef(objb::StrLoad, {.scatter = e.word, .location = 16, .target = 4});
  return e;
}

std::vector<std::uint8_t> bytesOf(const objb::Object& o) { return o.write().bytes; }

struct Relocated {
  std::vector<std::uint8_t> image;
  QVDwnLdr_Status status;
};

// Load, image size, relocate, memory image: the order in which the runner does it.
Relocated relocateAndImage(QVDwnLdr_Object* object, std::uint32_t base = kBase, std::uint32_t size = kSize) {
  Relocated r{};
  std::uint32_t imageSize = 0, alignment = 0;
  r.status = QVDwnLdr_get_image_size(object, &imageSize, &alignment);
  if (r.status != QVDwnLdr_OK) return r;
  r.status = QVDwnLdr_relocate(object, 5, kMmio, kClock, base, size, 2);
  if (r.status != QVDwnLdr_OK) return r;
  r.image.assign(imageSize, 0);
  r.status = QVDwnLdr_get_memory_image(object, r.image.data());
  return r;
}

// This uses EXPECT rather than ASSERT: a missing section is reported, and the address of the
// zeroed info, 0, is returned.
std::uint32_t sectionAddress(QVDwnLdr_Object* object, const char* name) {
  QVDwnLdr_SectionInfo info{};
  EXPECT_EQ(QVDwnLdr_get_section(object, name, &info), QVDwnLdr_OK) << name;
  return info.address;
}

TEST(Downloader, WholeLoadInEveryByteOrder) {
  // Covers all four pairings of file byte order and code byte order.
  for (std::uint8_t fileEndian : {objb::LittleEndian, objb::BigEndian})
    for (std::uint8_t codeEndian : {objb::LittleEndian, objb::BigEndian}) {
      SCOPED_TRACE(testing::Message() << "file " << int(fileEndian) << " code " << int(codeEndian));
      Executable e = executable(fileEndian, codeEndian);
      Loaded loaded(e.o);
      ASSERT_EQ(loaded.status(), QVDwnLdr_OK) << QVDwnLdr_get_last_error(loaded.status());
      Relocated r = relocateAndImage(loaded.get());
      ASSERT_EQ(r.status, QVDwnLdr_OK) << QVDwnLdr_get_last_error(r.status);

      Endian endian;
      ASSERT_EQ(QVDwnLdr_get_endian(loaded.get(), &endian), QVDwnLdr_OK);
      // The reported byte order is that of the code, whatever the file's order.
      EXPECT_EQ(endian, codeEndian);
      const std::uint32_t boot = sectionAddress(loaded.get(), ".boot");
      const std::uint32_t text = sectionAddress(loaded.get(), ".text");
      const std::uint32_t data = sectionAddress(loaded.get(), ".data");
      const std::uint32_t bss = sectionAddress(loaded.get(), ".bss");
      EXPECT_EQ(boot, kBase) << "boot code first, at the base";
      EXPECT_EQ(text % 32, 0u);
      EXPECT_GT(data, text);
      EXPECT_GT(bss, data);

      // Data words in the image, in the code byte order.
      auto word = [&](std::uint32_t address) { return objb::getWord(r.image, address - kBase, codeEndian); };
      // Image words are read at address - kBase in the code byte order. __begin_mem resolves to
      // the base given to the relocate call.
      EXPECT_EQ(word(data + 0), kBase) << "__begin_mem";
      EXPECT_EQ(word(data + 8), text + 8 + 4) << "main + 4";
      EXPECT_EQ(word(data + 12), bss + 16) << "marker in the zeroed data";
      EXPECT_EQ(word(data + 16), data + 4) << "within the default section";
      // Zeroed data is zero in the image.
      for (std::uint32_t i = 0; i < 48; ++i) ASSERT_EQ(r.image[bss - kBase + i], 0);

      // Code groups are shuffled in the image: unshuffling is not needed to compare, shuffling the
      // expected bytes is.
      std::vector<std::uint8_t> expectedText = pattern(96, 0x80);
      // The text bytes as built, with main's address (text + 8) at offset 4, are then shuffled in
      // 32-byte blocks; 96 bytes make three.
      objb::putWord(expectedText, 4, text + 8, codeEndian);
      std::vector<std::uint8_t> shuffled(96);
      ASSERT_EQ(SHFL_shuffle(expectedText.data(), shuffled.data(), 96, 0), 0);
      EXPECT_EQ(std::vector<std::uint8_t>(r.image.begin() + (text - kBase), r.image.begin() + (text - kBase) + 96),
                shuffled);

      // The relocated object answers for its data words.
      std::uint32_t counter = 1;
      // counter was preset to 1, so the check can only pass if the read fetched the patched word.
      EXPECT_EQ(QVDwnLdr_patch_value(loaded.get(), "counter", 0xCAFEF00D), QVDwnLdr_OK);
      EXPECT_EQ(QVDwnLdr_get_contents(loaded.get(), "counter", &counter), QVDwnLdr_OK);
      EXPECT_EQ(counter, 0xCAFEF00Du);
      // main lies in code, which patching refuses; a name the object lacks is undefined.
      EXPECT_EQ(QVDwnLdr_patch_value(loaded.get(), "main", 1), QVDwnLdr_NotInitializedData) << "code";
      EXPECT_EQ(QVDwnLdr_patch_value(loaded.get(), "nothing", 1), QVDwnLdr_SymbolUndefined);
    }
}

TEST(Downloader, SectionQueryFillsOnlyItsWords) {
  Executable e = executable(objb::LittleEndian, objb::LittleEndian);
  Loaded loaded(e.o);
  ASSERT_EQ(loaded.status(), QVDwnLdr_OK);
  QVDwnLdr_SectionInfo info;
  // The struct is filled with 0xEE, so the fields checked below keep 0xEEEEEEEE: the query leaves
  // them unwritten.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(QVDwnLdr_get_section(loaded.get(), ".text", &info), QVDwnLdr_OK);
  EXPECT_STREQ(info.name, ".text");
  EXPECT_EQ(info.size, 96u);
  EXPECT_EQ(info.alignment, 32u);
  EXPECT_EQ(info.hasData, 1u);
  EXPECT_EQ(info.isCode, 1u);
  for (std::uint32_t untouched : {info.attr0, info.attr1, info.attr2, info.attr6, info.attr7, info.isSystem,
                                  info.lifetime, info.systemId})
    EXPECT_EQ(untouched, 0xEEEEEEEEu);
  EXPECT_EQ(QVDwnLdr_get_section(loaded.get(), ".nothing", &info), QVDwnLdr_NotFound);
}

TEST(Downloader, UnresolvedSymbolsAreListed) {
  struct Case {
    std::vector<std::string> names;
    std::string report;
  };
  // Long lists are cut. With a 60-character and a 50-character name, the text keeps 38 characters
  // of the second name and ends in "...". One name gives "symbol"; more give "symbols" with ", "
  // between names.
  const std::string sixty(60, 'a'), fifty(50, 'b');
  const Case cases[] = {
      {{"foo"}, "Unresolved symbol foo"},
      {{"bar", "foo"}, "Unresolved symbols bar, foo"},
      {{sixty, fifty}, "Unresolved symbols " + sixty + ", " + fifty.substr(0, 38) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Executable e = executable(objb::LittleEndian, objb::LittleEndian);
    for (const std::string& name : c.names) {
      objb::SymbolId s = e.o.addSymbol(objb::Load, {.name = e.o.addName(objb::Load, name),
                                                    .scope = objb::GlobalScope, .type = objb::UnresolvedSymbol});
      // Each added symbol gets a reference at data+24, so relocation needs its value. Loading
      // still succeeds, and only the relocate step reports the symbol.
      e.o.addSymRef(objb::StrLoad, {.scatter = e.word, .section = e.data, .location = 24, .symbol = s});
    }
    Loaded loaded(e.o);
    ASSERT_EQ(loaded.status(), QVDwnLdr_OK);
    Relocated r = relocateAndImage(loaded.get());
    EXPECT_EQ(r.status, QVDwnLdr_UnresolvedSymbols);
    EXPECT_EQ(QVDwnLdr_get_last_error(r.status), c.report);
  }
}

TEST(Downloader, RefusalsWithTheirCodes) {
  Executable good = executable(objb::LittleEndian, objb::LittleEndian);
  {
    Executable app = good;
    // Only a boot segment is accepted.
    app.o.header.module_type = objb::AppSegment;
    Loaded loaded(app.o);
    EXPECT_EQ(loaded.status(), QVDwnLdr_NotABootSegment);
    EXPECT_EQ(loaded.get(), nullptr) << "no handle left behind";
  }
  {
    Loaded loaded(good.o);
    ASSERT_EQ(loaded.status(), QVDwnLdr_OK);
    std::uint32_t bases[3] = {1, 2, 3};
    // Node 1 of a single node is too large, so node numbers run from 0 up to one below the node
    // count.
    EXPECT_EQ(QVDwnLdr_multiproc_relocate(loaded.get(), 5, bases, 1, 1, kClock, kBase, kSize, 2),
              QVDwnLdr_NodeNumberTooLarge);
    EXPECT_EQ(QVDwnLdr_multiproc_relocate(loaded.get(), 5, bases, 0, 3, kClock, kBase, kSize, 2),
              QVDwnLdr_NumberOfNodesTooLarge)
        << "one MMIO slot, three nodes";
  }
  {
    Loaded loaded(good.o);
    // 0x100 bytes of memory cannot hold the image.
    EXPECT_EQ(QVDwnLdr_relocate(loaded.get(), 5, kMmio, kClock, kBase, 0x100, 2), QVDwnLdr_SdramTooSmall);
  }
  {
    Loaded loaded(good.o);
    // kBase + 32 breaks the alignment that kBase itself meets.
    EXPECT_EQ(QVDwnLdr_relocate(loaded.get(), 5, kMmio, kClock, kBase + 32, kSize, 2), QVDwnLdr_ImproperAlignment);
  }
  {
    Loaded loaded(good.o);
    // A name the object does not contain cannot be resolved.
    EXPECT_EQ(QVDwnLdr_resolve_symbol(loaded.get(), "___Rdo_unpack", 1), QVDwnLdr_SymbolUndefined);
    EXPECT_EQ(QVDwnLdr_resolve_symbol(loaded.get(), "main", 1), QVDwnLdr_SymbolUndefined) << "not unresolved";
    EXPECT_EQ(QVDwnLdr_resolve_symbol(loaded.get(), "__begin_mem", 1), QVDwnLdr_OK);
    EXPECT_EQ(QVDwnLdr_resolve_symbol(loaded.get(), "__begin_mem", 2), QVDwnLdr_SymbolUndefined) << "once";
  }
  {
    Executable plain = good;
    // This symbol is unresolved like the parameters, but lacks the download_parameter flag.
    plain.o.addSymbol(objb::Perm, {.name = plain.o.addName(objb::Perm, "___Rdo_unpack"),
                                   .scope = objb::GlobalScope, .type = objb::UnresolvedSymbol});
    Loaded loaded(plain.o);
    EXPECT_EQ(QVDwnLdr_resolve_symbol(loaded.get(), "___Rdo_unpack", 1), QVDwnLdr_NotADownloadParameter);
  }
}

TEST(Downloader, ObjectsOfOneTableShareSectionsAndByteOrder) {
  QVDwnLdr_SharedSections* table = nullptr;
  ASSERT_EQ(QVDwnLdr_create_shared_section_table(&table), QVDwnLdr_OK);
  Executable first = executable(objb::LittleEndian, objb::LittleEndian);
  // Making .data non-private lets the table share it between objects loaded into that table.
  first.o.at(first.data).is_private = 0;  // shared
  // Two separate copies of the same file bytes, loaded as two objects.
  std::vector<std::uint8_t> a = bytesOf(first.o), b = a;
  QVDwnLdr_Object *one = nullptr, *two = nullptr, *other = nullptr;
  ASSERT_EQ(QVDwnLdr_load_object_from_mem(a.data(), a.size(), table, &one), QVDwnLdr_OK);
  std::uint32_t size1 = 0, align = 0;
  ASSERT_EQ(QVDwnLdr_get_image_size(one, &size1, &align), QVDwnLdr_OK);
  // The shared .data gets its address in the first object's relocation; the second object reports
  // the same address.
  ASSERT_EQ(QVDwnLdr_relocate(one, 5, kMmio, kClock, kBase, kSize, 2), QVDwnLdr_OK);
  const std::uint32_t placed = sectionAddress(one, ".data");

  ASSERT_EQ(QVDwnLdr_load_object_from_mem(b.data(), b.size(), table, &two), QVDwnLdr_OK);
  std::uint32_t size2 = 0;
  ASSERT_EQ(QVDwnLdr_get_image_size(two, &size2, &align), QVDwnLdr_OK);
  EXPECT_LT(size2, size1) << "the shared section takes no space in the second object";
  ASSERT_EQ(QVDwnLdr_relocate(two, 5, kMmio, kClock, kBase, kSize, 2), QVDwnLdr_OK);
  EXPECT_EQ(sectionAddress(two, ".data"), placed);

  Executable big = executable(objb::LittleEndian, objb::BigEndian);
  std::vector<std::uint8_t> c = bytesOf(big.o);
  // The table already holds little-endian code, so big-endian code is refused and no handle is
  // returned.
  EXPECT_EQ(QVDwnLdr_load_object_from_mem(c.data(), c.size(), table, &other), QVDwnLdr_MixedEndianness);
  EXPECT_EQ(other, nullptr);

  EXPECT_EQ(QVDwnLdr_unload_object(one), QVDwnLdr_OK);
  EXPECT_EQ(QVDwnLdr_unload_object(two), QVDwnLdr_OK);
  // A handle is invalid once it has been unloaded.
  EXPECT_EQ(QVDwnLdr_unload_object(two), QVDwnLdr_InvalidHandle);
  EXPECT_EQ(QVDwnLdr_unload_shared_section_table(table), QVDwnLdr_OK);
  EXPECT_EQ(QVDwnLdr_unload_shared_section_table(table), QVDwnLdr_InvalidHandle) << "gone after the last unload";
}

TEST(Downloader, FilesThatCannotBeReadAndTheirTexts) {
  // A code the library does not know gets a fixed text.
  EXPECT_STREQ(QVDwnLdr_get_last_error(22), "Unknown error");
  QVDwnLdr_Object* object = nullptr;
  EXPECT_EQ(QVDwnLdr_load_object_from_file("/nonexistent/exe.out", nullptr, &object), QVDwnLdr_ReadingFailed);
  EXPECT_STREQ(QVDwnLdr_get_last_error(QVDwnLdr_ReadingFailed), "reading object failed");

  Executable e = executable(objb::LittleEndian, objb::LittleEndian);
  std::vector<std::uint8_t> bytes = bytesOf(e.o);
  // Overwrites the file word at byte 20 with little-endian 0x12345678, which the reader rejects as
  // a wrong magic number.
  objb::putWord(bytes, 20, 0x12345678, objb::LittleEndian);
  qvtest::TempFile file(bytes);
  EXPECT_EQ(QVDwnLdr_load_object_from_file(file.path().c_str(), nullptr, &object), QVDwnLdr_ReadingFailed);
  // The text for ReadingFailed now carries the reason of the last failure. After the missing file
  // it was the plain "reading object failed".
  EXPECT_STREQ(QVDwnLdr_get_last_error(QVDwnLdr_ReadingFailed), "Reading object file failed: Wrong magic number detected");
  EXPECT_EQ(object, nullptr);

  qvtest::TempFile good(bytesOf(e.o));
  ASSERT_EQ(QVDwnLdr_load_object_from_file(good.path().c_str(), nullptr, &object), QVDwnLdr_OK);
  EXPECT_STREQ(QVDwnLdr_get_last_error(QVDwnLdr_OK), "no error");
  EXPECT_EQ(QVDwnLdr_unload_object(object), QVDwnLdr_OK);
}

// A relocation record that would patch bytes outside its section is a damaged object, not a write
// into whatever lies next to the section.
TEST(Downloader, PatchesOutsideTheirSectionAreRefused) {
  // .data is 32 bytes. A four-byte word at 29 runs one byte past its end, and one at 32 starts at
  // its end. 0x7FFFFFF0 lies far outside, and 0xFFFFFFFC + 4 wraps to 0 in 32 bits.
  for (std::uint32_t location : {29u, 32u, 0x7FFFFFF0u, 0xFFFFFFFCu}) {
    SCOPED_TRACE(location);
    Executable e = executable(objb::LittleEndian, objb::LittleEndian);
    e.o.addSymRef(objb::StrLoad, {.scatter = e.word, .section = e.data, .location = location, .symbol = e.main});
    Loaded loaded(e.o);
    ASSERT_EQ(loaded.status(), QVDwnLdr_OK);
    // The object still loads; the refusal comes from relocation.
    Relocated r = relocateAndImage(loaded.get());
    EXPECT_EQ(r.status, QVDwnLdr_InconsistentObject);
    EXPECT_STREQ(QVDwnLdr_get_last_error(r.status), "Invalid object module");
  }
}

// Relocation records the reader would leave packed: a second section of one kind in a lifetime, or
// address-holding records in the system lifetime. Applied raw, they would point anywhere.
TEST(Downloader, RecordsThatWouldStayPackedAreRefused) {
  for (const bool secondSection : {true, false}) {
    SCOPED_TRACE(secondSection ? "second section of a kind" : "records in the system lifetime");
    Executable e = executable(objb::LittleEndian, objb::LittleEndian);
    // The executable already has StrLoad symbol references, so a further Sym_Ref section in
    // StrLoad is a second one of that kind. The other round puts the section in Sys.
    const objb::SectionId extra = e.o.addSystemSection(objb::Kind::Sym_Ref, secondSection ? objb::StrLoad : objb::Sys);
    e.o.addSymRef(extra, {.scatter = e.word, .section = e.data, .location = 4, .symbol = e.main});
    Loaded loaded(e.o);
    // Here the load itself fails and leaves no handle.
    EXPECT_NE(loaded.status(), QVDwnLdr_OK);
    EXPECT_EQ(loaded.get(), nullptr);
    EXPECT_STREQ(QVDwnLdr_get_last_error(loaded.status()), "Reading object file failed: Invalid object module");
  }
}

// A failed load of one lifetime leaves its records half unpacked: relocation records streamed
// afterwards that refer into it are refused, never applied through a packed reference.
TEST(Downloader, NothingIsStreamedAfterAFailedLoad) {
  Executable e = executable(objb::LittleEndian, objb::LittleEndian);
  e.o.addSymbol(objb::Admin, {.name = e.o.addName(objb::Admin, "good"), .scope = objb::GlobalScope,
                              .type = objb::AbsoluteSymbol, .value = 1});
  // This symbol's name is a raw reference value, not one made by addName.
  const objb::SymbolId bad = e.o.addSymbol(objb::Admin, {.name = objb::Ref::raw(0x02FFFFF0), .scope = objb::GlobalScope,
                                                         .type = objb::UnresolvedSymbol});
  // This StrLoad reference points at the bad Admin symbol, so relocation reaches into the lifetime
  // whose load failed.
  e.o.addSymRef(objb::StrLoad, {.scatter = e.word, .section = e.data, .location = 4, .symbol = bad});
  Loaded loaded(e.o);
  ASSERT_EQ(loaded.status(), QVDwnLdr_OK);
  std::int32_t value = 0;
  // The lookup fails on the raw name.
  EXPECT_NE(QVDwnLdr_get_value(loaded.get(), "nothing", &value), QVDwnLdr_OK) << "the symbol search loads Admin";
  const Relocated r = relocateAndImage(loaded.get());
  EXPECT_NE(r.status, QVDwnLdr_OK);
  EXPECT_STREQ(QVDwnLdr_get_last_error(r.status), "Invalid object module");
}

}  // namespace
