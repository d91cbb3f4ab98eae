/*
 * Builds a boot-segment object whose boot code begins with a 64-byte record: "QVSM", the word 1 at
 * offset 4 and the program parameter at offset 48, padded with 64 zero bytes. A .rodata section
 * holds the NUL-terminated program name, and a 256-byte .bss carries no data. Relocations through
 * one four-byte scatter write the name's address into record offset 8. They also write nine
 * unresolved machine symbols into the words that follow. A further unresolved symbol,
 * _QVManShared, is declared without a reference.
 */
#include "sample_executable.h"

#include <cstring>
#include <vector>

#include "objbuilder/words.h"

namespace qvexample {
namespace {

constexpr std::uint32_t kRecordSize = 64;

// There is one piece per byte of a 32-bit word. The little-endian list takes the low byte (mask
// 0x000000FF) first, and the big-endian list takes the high byte first.
std::vector<objb::Piece> wordPieces(std::uint8_t endian) {
  if (endian == objb::LittleEndian)
    return {{0x000000FF, 0, 0}, {0x0000FF00, 1, -8}, {0x00FF0000, 2, -16}, {0xFF000000, 3, -24}};
  // Any endian value other than LittleEndian gets the big-endian pieces.
  return {{0xFF000000, 0, -24}, {0x00FF0000, 1, -16}, {0x0000FF00, 2, -8}, {0x000000FF, 3, 0}};
}

}  // namespace

objb::Object sampleExecutable(const std::string& name, std::uint8_t endian, std::uint32_t parameter) {
  objb::Object o;
  o.header.module_type = objb::BootSegment;
  o.header.file_endian = endian;
  o.header.code_endian = endian;

  std::vector<std::uint8_t> record(kRecordSize, 0);
  std::memcpy(record.data(), "QVSM", 4);
  objb::putWord(record, 4, 1, endian);
  objb::putWord(record, 48, parameter, endian);
  // Boot code: the record, then a little room as a program would have.
  record.resize(kRecordSize + 64, 0);
  objb::SectionId boot = o.addSection({.name = ".boot", .lifetime = objb::DynLoad,
                                       .flags = objb::kAttr0 | objb::kAttr1 | objb::kAttr7, .alignment = 64,
                                       .endian = endian, .is_code = 1, .contents = record});
  std::vector<std::uint8_t> text(name.begin(), name.end());
  text.push_back(0);
  objb::SectionId rodata = o.addSection({.name = ".rodata", .lifetime = objb::Perm, .alignment = 8,
                                         .endian = endian, .contents = text});
  // With has_data 0, only the size of 256 is recorded and no contents are stored.
  o.addSection({.name = ".bss", .lifetime = objb::Perm, .alignment = 16, .has_data = 0, .size = 256});

  objb::ScatterId word = o.addScatter(objb::Load, wordPieces(endian));
  // Record offset 8 receives the address of .rodata offset 0, the start of the program name.
  o.addMarkerRef(objb::StrLoad, {.scatter = word, .section = boot, .location = 8, .target_section = rodata, .target = 0});
  const char* machine[] = {"__begin_heap_init", "__begin_stack_init", "__begin_mem",        "__end_mem",
                           "__clock_freq_init", "__MMIO_base_init",   "__node_number_init", "__number_of_nodes_init",
                           "__host_type_init"};
  // Nine words from offset 12 in steps of 4 fill offsets 12 to 44 and stop just before the
  // parameter at 48 (12 + 9 × 4 = 48).
  std::uint32_t location = 12;
  for (const char* symbolName : machine) {
    objb::SymbolId symbol = o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, symbolName),
                                                     .scope = objb::GlobalScope, .type = objb::UnresolvedSymbol,
                                                     .download_parameter = 1});
    o.addSymRef(objb::StrLoad, {.scatter = word, .section = boot, .location = location, .symbol = symbol});
    location += 4;
  }
  // Linked for a host: the manager defines the shared area.
  o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, "_QVManShared"), .scope = objb::GlobalScope,
                           .type = objb::UnresolvedSymbol, .download_parameter = 1});
  return o;
}

}  // namespace qvexample
