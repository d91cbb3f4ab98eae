// qvobj dump: the same text for a file written in either byte order but for the one line naming
// the order; records shown with their sections and offsets, also where the reader unpacked them
// before the section they point into was read; refused files give the reader's report and status 1.
#include <sstream>

#include "fixtures.h"
#include "qvobj_support.h"

namespace {

using namespace objb;
using namespace qvobjtest;

// The boot executable with every other kind of record dump shows, and records unpacked at every
// stage of loading: symbols in Load pointing into Obj (read later), in Obj pointing into Obj and
// Perm, in Unused pointing into Obj (read after Unused).
Object rich(std::uint8_t fileEndian) {
  // This builds on the boot fixture, which already has its own symbols, references and first Load
  // scatter. That is why the expected dump also lists counter, table and _QVManShared.
  Object o = boot({.fileEndian = fileEndian});
  // The dump shows this machine word as 0xabcd0105, naming architecture 5 and shuffle variant 1.
  o.header.machine = machineWord(5, 1, 0xABCD);
  const SectionId data{0};
  // The dump lists .text as [4], with flags 0x00000259: the two given attributes plus HAS_DATA,
  // CODE and CACHE_LOCKED, which come from its contents, is_code and caching.
  const SectionId text = o.addSection({.name = ".text",
                                       .lifetime = DynLoad,
                                       .flags = kAttr0 | kAttr6,
                                       .alignment = 32,
                                       .is_code = 1,
                                       .caching = CacheLocked,
                                       .is_private = 1,
                                       .contents = pattern(16, 0xC0)});
  // .note has lifetime Obj, which is read after Load. This means note_mark is unpacked before the
  // section it points into has been read, and it must still show as .note+0x2.
  const SectionId note = o.addSection({.name = ".note", .lifetime = Obj, .contents = {0xAA, 0xBB, 0xCC, 0xDD}});
  auto name = [&](std::uint8_t lifetime, const char* text) { return o.addName(lifetime, text); };
  o.addSymbol(Load, {.name = name(Load, "note_mark"), .scope = GlobalScope, .type = RelativeSymbol, .section = note,
                     .offset = 2});
  // limit is listed as LocalScope because no scope is given. The header names it as its second
  // symbol.
  const SymbolId limit =
      o.addSymbol(Load, {.name = name(Load, "limit"), .type = AbsoluteSymbol, .value = 0xFFFFF000});
  o.addSymbol(Load, {.name = name(Load, "common_buffer"), .scope = DynamicScope, .type = CommonSymbol,
                     .half_8 = 0x0809, .word_12 = 0x0C0D0E0F});
  o.addSymbol(Obj, {.name = name(Obj, "obj_data"), .type = RelativeSymbol, .section = data, .offset = 4});
  o.addSymbol(Obj, {.name = name(Obj, "obj_note"), .type = RelativeSymbol, .section = note, .offset = 1});
  // The Unused lifetime is read last, after Obj, so unused_note points back into a section that is
  // already loaded.
  o.addSymbol(Unused, {.name = name(Unused, "unused_note"), .type = RelativeSymbol, .section = note, .offset = 3});

  // Each piece is a mask, a byte and a shift. The dump shows this scatter as Load[1] because boot
  // already supplies Load[0].
  const ScatterId half = o.addScatter(Load, std::vector<Piece>{{0xFFFF0000, 2, -16}, {0x0000FFFF, 0, 0}});
  const ModuleId libc = o.addModule(Load, {.name = name(Load, "libc")});
  // No section is named for the next two references, and they dump against .data, the section with
  // id 0.
  o.addJTabRef(DynLoad, {.scatter = half, .section = text, .location = 4, .module = libc, .word_16 = 0x10111213,
                         .word_20 = 0x14151617});
  o.addFromDefRef(Load, {.scatter = half, .location = 4, .target_section = text, .target = 8});
  o.addDefDefRef(Perm, {.scatter = half, .location = 0, .target = 12});
  o.header.default_section = data;
  o.header.segment_list_section = text;
  o.header.header_symbol_1 = SymbolId{0};  // counter
  o.header.header_symbol_2 = limit;
  return o;
}

// Splits on newlines. A final newline does not add an empty line.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each fixture is written in both byte orders. The first line must name the order, no later line
// may mention it, and the remaining lines must match between the two files.
TEST(Dump, OnlyTheFileByteOrderLineDependsOnTheFileByteOrder) {
  const struct {
    const char* what;
    Object (*make)(std::uint8_t);
  } cases[] = {
      {"boot executable", [](std::uint8_t e) { return boot({.fileEndian = e}); }},
      {"every kind of record", rich},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDir dir;
    std::vector<std::string> texts[2];
    for (std::uint8_t endian : {LittleEndian, BigEndian}) {
      const Outcome dumped = qvobj(dir, {"dump", writeObject(dir, "x.obj", c.make(endian))});
      ASSERT_EQ(dumped.status, 0) << dumped.err;
      EXPECT_EQ(dumped.err, "");
      std::vector<std::string> lines = linesOf(dumped.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], endian == LittleEndian ? "file byte order: LittleEndian" : "file byte order: BigEndian");
      lines.erase(lines.begin());
      for (const std::string& line : lines) EXPECT_EQ(line.find("file byte order"), std::string::npos) << line;
      texts[endian] = lines;
    }
    EXPECT_EQ(texts[LittleEndian], texts[BigEndian]);
  }
}

// Each expected line must appear exactly once anywhere in the output. Their order is not checked.
TEST(Dump, ShowsHeaderSectionsSymbolsReferencesAndScatters) {
  qvtest::TempDir dir;
  const Outcome dumped = qvobj(dir, {"dump", writeObject(dir, "rich.obj", rich(BigEndian))});
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  const std::vector<std::string> lines = linesOf(dumped.out);
  const char* const expected[] = {
      "  module type: BootSegment",
      "  machine: 0xabcd0105 (architecture 5, shuffle variant 1)",
      "  default section: .data",
      "  segment list section: .text",
      "  header symbols: counter, limit",
      "  [4] .text: lifetime DynLoad, flags 0x00000259 (ATTR_0 HAS_DATA CODE ATTR_6 CACHE_LOCKED), alignment 32, "
      "size 0x10, endian LittleEndian, caching CacheLocked, address 0x00000000",
      "  [1] .bss: lifetime Perm, flags 0x40000000 (SHARED), alignment 8, size 0x20, endian LittleEndian, caching "
      "Cached, address 0x00000000",
      "  [1] table: GlobalScope, relative .data+0x8",
      "  [3] _QVManShared: GlobalScope, undefined, download parameter",
      "  [9] note_mark: GlobalScope, relative .note+0x2",
      "  [10] limit: LocalScope, absolute 0xfffff000",
      "  [11] common_buffer: DynamicScope, common",
      "  [0] obj_data: LocalScope, relative .data+0x4",
      "  [1] obj_note: LocalScope, relative .note+0x1",
      "  [0] unused_note: LocalScope, relative .note+0x3",
      "  [4] .rodata+0x8 <- __begin_mem+0x10 (symbol Load[7]), scatter Load[0]",
      "  [0] .data+0xc <- .bss+0x4, scatter Load[0]",
      "  [0] .text+0x4 <- module libc, scatter Load[1], words 0x10111213 0x14151617",
      "  [0] .data+0x4 <- .text+0x8, scatter Load[1]",
      "  [0] .data+0x0 <- .data+0xc, scatter Load[1]",
      "  [1] 2 pieces: 0xffff0000 -> byte 2 shift -16, 0x0000ffff -> byte 0 shift 0",
  };
  for (const char* line : expected) {
    SCOPED_TRACE(line);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << dumped.out;
  }
}

// A refused file must give status 1, no standard output, and one line made of the tool name, the
// path and the reader's report.
TEST(Dump, ARefusedFileGivesTheReadersReport) {
  qvtest::TempDir dir;
  auto damaged = [](void (*damage)(Object&)) {
    Object o = boot({});
    damage(o);
    return o;
  };
  const struct {
    const char* what;
    std::optional<Object> object;  // none: no file at all
    std::size_t keep;              // bytes of the file kept (0: all)
    const char* report;
  } cases[] = {
      {"wrong magic", damaged([](Object& o) { o.header.magic = 0x3C46F37B; }), 0, "Wrong magic number detected"},
      {"old version", damaged([](Object& o) { o.header.version = 218; }), 0,
       "Old version encountered in object module: 218 iso. 219"},
      {"cut inside the section table", boot({}), 200, "Invalid object module"},
      // Unused is read after opening, when dump loads the lower lifetimes.
      {"bad name reference in a lifetime read late",
       damaged([](Object& o) { o.addSymbol(Unused, {.name = Ref::raw(0x01000040), .type = AbsoluteSymbol}); }), 0,
       "Invalid object module"},
      {"no such file", std::nullopt, 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "damaged.obj";
    // The previous case's file is removed so that the no-such-file case really has no file.
    std::remove(path.c_str());
    if (c.object) {
      writeObject(dir, "damaged.obj", *c.object);
      // Keeping only the first 200 bytes cuts the file inside its section table.
      if (c.keep) qvtest::writeFile(path, qvtest::readFile(path).substr(0, c.keep));
    }
    const Outcome dumped = qvobj(dir, {"dump", path});
    EXPECT_EQ(dumped.status, 1);
    EXPECT_EQ(dumped.out, "");
    EXPECT_EQ(dumped.err, "qvobj: " + path + ": " + c.report + "\n");
  }
}

// Hostile and odd files: dump either describes them or refuses them with one line; it never
// fails otherwise (the sanitizers watch the child).
TEST(Dump, OddFilesAreDescribedOrRefusedInOneLine) {
  // A dump that succeeds must print nothing to standard error and start with the byte-order line.
  // A refused file must print only one line to standard error.
  for (const fixtures::Named& f : fixtures::varied()) {
    SCOPED_TRACE(f.name);
    qvtest::TempDir dir;
    const Outcome dumped = qvobj(dir, {"dump", writeObject(dir, "odd.obj", f.object)});
    if (dumped.status == 0) {
      EXPECT_EQ(dumped.err, "");
      EXPECT_TRUE(dumped.out.starts_with("file byte order: ")) << dumped.out;
    } else {
      EXPECT_EQ(dumped.status, 1);
      EXPECT_EQ(dumped.out, "");
      EXPECT_TRUE(dumped.err.starts_with("qvobj: ")) << dumped.err;
      EXPECT_EQ(std::count(dumped.err.begin(), dumped.err.end(), '\n'), 1) << dumped.err;
    }
  }
}

}  // namespace
