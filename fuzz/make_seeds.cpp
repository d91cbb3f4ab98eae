// make_seeds DIR: writes the seed corpus of the downloader fuzz target: small executables made with
// the object builder, in both byte orders, with records of every kind.
#include <fstream>
#include <string>
#include <vector>

#include "objbuilder/object.h"
#include "objbuilder/words.h"

namespace {

// Builds one seed with four sections (.boot, .text, .data, .bss), one scatter, two symbols, a
// module and references of each kind. endian sets the file, code and section byte order; streamed
// puts the reference records under StrLoad instead of Load; shuffled only changes the second
// argument to machineWord.
objb::Object seed(std::uint8_t endian, bool streamed, bool shuffled) {
  objb::Object o;
  o.header.module_type = objb::BootSegment;
  o.header.file_endian = endian;
  o.header.code_endian = endian;
  o.header.machine = objb::machineWord(1, shuffled ? 1 : 0);
  objb::SectionId boot = o.addSection({.name = ".boot", .lifetime = objb::DynLoad,
                                       .flags = objb::kAttr0 | objb::kAttr1 | objb::kAttr7, .alignment = 64,
                                       .endian = endian, .is_code = 1, .contents = std::vector<std::uint8_t>(64, 1)});
  objb::SectionId text = o.addSection({.name = ".text", .lifetime = objb::DynLoad, .alignment = 32, .endian = endian,
                                       .is_code = 1, .contents = std::vector<std::uint8_t>(64, 2)});
  objb::SectionId data = o.addSection({.name = ".data", .lifetime = objb::Perm, .alignment = 8, .endian = endian,
                                       .contents = std::vector<std::uint8_t>(32, 3)});
  // .bss carries no contents: has_data is 0 and only the size, 64, is given.
  o.addSection({.name = ".bss", .lifetime = objb::Perm, .alignment = 16, .has_data = 0, .size = 64});
  const std::uint8_t refs = streamed ? objb::StrLoad : objb::Load;
  // The one scatter that every reference below goes through.
  objb::ScatterId word = o.addScatter(objb::Load, std::vector<objb::Piece>{{0xFFFF0000, 0, -16}, {0xFFFF, 2, 0}});
  objb::SymbolId main = o.addSymbol(objb::Load, {.name = o.addName(objb::Load, "main"), .scope = objb::GlobalScope,
                                                 .type = objb::RelativeSymbol, .section = text, .offset = 4});
  // An unresolved global marked as a download parameter, under the same name the fuzz path
  // resolves and patches.
  objb::SymbolId param = o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, "__begin_mem"),
                                                  .scope = objb::GlobalScope, .type = objb::UnresolvedSymbol,
                                                  .download_parameter = 1});
  objb::ModuleId lib = o.addModule(objb::DynLoad, {.name = o.addName(objb::DynLoad, "lib")});
  o.addUnit(objb::Load, {.section = data, .data = 4});
  o.addSymRef(refs, {.scatter = word, .section = data, .location = 0, .symbol = main, .addend = 8});
  o.addSymRef(refs, {.scatter = word, .section = boot, .location = 8, .symbol = param});
  o.addMarkerRef(refs, {.scatter = word, .section = data, .location = 8, .target_section = text, .target = 16});
  o.addJTabRef(objb::DynLoad, {.scatter = word, .section = text, .location = 12, .module = lib});
  // The two references after this name no section of their own, so the header's default section is
  // set to .data first.
  o.header.default_section = data;
  o.addFromDefRef(refs, {.scatter = word, .location = 16, .target_section = boot, .target = 4});
  o.addDefDefRef(refs, {.scatter = word, .location = 20, .target = 0});
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output folder; anything else exits with status 2.
  if (argc != 2) return 2;
  int n = 0;
  // Eight seeds, numbered in loop order: seed-0 is little-endian, streamed and unshuffled, and
  // seed-7 is big-endian, not streamed and shuffled.
  for (std::uint8_t endian : {objb::LittleEndian, objb::BigEndian})
    for (bool streamed : {true, false})
      for (bool shuffled : {false, true}) {
        std::vector<std::uint8_t> bytes = seed(endian, streamed, shuffled).write().bytes;
        // Binary mode, so the written bytes reach the file unchanged.
        std::ofstream out(std::string(argv[1]) + "/seed-" + std::to_string(n++) + ".out", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
  return 0;
}
