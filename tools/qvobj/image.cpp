// qvobj image [OPTIONS] [--map] -o OUT FILE: the load image of an executable, relocated and laid
// out exactly as the runner puts it into SDRAM, written to OUT; with --map, where everything went.
#include <cstdio>
#include <cstring>

#include "libOF/records.h"
#include "reader.h"

namespace qvobj {
namespace {

const std::string kUsage = std::string("usage: qvobj image ") + kPlacementUsage + " [--map] -o OUT FILE";

// A download parameter the executable declares: which record of which Sym section it is.
struct Parameter {
  int lifetime;
  std::uint32_t index;
  std::string name;
};

// The download parameters, read from the file itself: once the downloader has defined one, its
// record no longer shows that it was a parameter. They are looked for as the downloader looks for
// them: in the Sym sections of Perm down to Obj, loading only the lifetimes that have one.
std::vector<Parameter> downloadParameters(const std::string& path) {
  ReadObject file(path, Load);
  std::vector<Parameter> parameters;
  for (int lifetime = Perm; lifetime >= Obj; --lifetime) {
    const ObjRepr_Section* s = file.load(Sym, lifetime);
    if (!s) continue;
    auto* symbols = reinterpret_cast<const ObjRepr_Symbol*>(s->data.ptr());
    for (std::uint32_t i = 0; i < s->size.get() / sizeof(ObjRepr_Symbol); ++i)
      if (symbols[i].type == UnresolvedSymbol && symbols[i].download_parameter)
        parameters.push_back({lifetime, i, symbols[i].name.ptr()});
  }
  return parameters;
}

// What the map shows of the relocated object's sections.
struct Sections {
  std::string lines;
  // The Sym section of each lifetime that the downloader searches: the last in table order.
  const std::uint8_t* symbols[kNrOfLifetimes] = {};
  std::uint32_t symbolsSize[kNrOfLifetimes] = {};
};

void collectSection(QVDwnLdr_SectionInfo* info, void* data) {
  auto* sections = static_cast<Sections*>(data);
  if (info->isSystem && info->systemId == Sym && info->lifetime < kNrOfLifetimes) {
    sections->symbols[info->lifetime] = info->data;
    sections->symbolsSize[info->lifetime] = info->size;
  }
  // The placed sections: those of DynLoad, Perm and Sys.
  if (info->lifetime < DynLoad || info->lifetime > Sys) return;
  sections->lines += "section " + std::string(info->name) + ": address " + hex(info->address, 8) + ", size " +
                     hex(info->size) + ", lifetime " + lifetimeName(info->lifetime);
  if (info->isSystem) sections->lines += ", system " + kindName(info->systemId);
  sections->lines += '\n';
}

std::string mapOf(const Relocated& object, const std::vector<Parameter>& parameters) {
  std::string map = "load image: size " + hex(object.imageSize) + ", alignment " + hex(object.imageAlignment) +
                    ", load address " + hex(object.loadBase, 8) + ", byte order " +
                    nameOf(ObjRepr_Endian, 2, object.endian) + ", host type " + std::to_string(object.hostType) +
                    "\n";
  for (std::uint32_t g = 0; g < QVDwnLdr_NrOfGroups; ++g) {
    QVDwnLdr_GroupInfo group;
    object.check(QVDwnLdr_get_group(object.get(), g, &group));
    if (group.size == 0) continue;
    char line[200];
    std::snprintf(line, sizeof line, "group 0x%03x: physical %s, run-time %s, image offset %s, size %s, alignment %s\n",
                  g, hex(group.position, 8).c_str(), hex(group.address, 8).c_str(),
                  group.imageOffset < 0 ? "none" : hex(static_cast<std::uint32_t>(group.imageOffset)).c_str(),
                  hex(group.size).c_str(), hex(group.alignment).c_str());
    map += line;
  }
  Sections sections;
  object.check(QVDwnLdr_traverse_sections(object.get(), collectSection, &sections));
  map += sections.lines;
  for (const Parameter& p : parameters) {
    const std::uint8_t* records = sections.symbols[p.lifetime];
    if (!records || p.index >= sections.symbolsSize[p.lifetime] / sizeof(ObjRepr_Symbol)) continue;
    const auto& symbol = reinterpret_cast<const ObjRepr_Symbol*>(records)[p.index];
    if (symbol.type == AbsoluteSymbol) map += "symbol " + p.name + " = " + hex(symbol.value.get(), 8) + "\n";
  }
  return map;
}

}  // namespace

int image(std::span<const std::string> arguments) {
  const std::vector<std::string> args(arguments.begin(), arguments.end());
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::printf("%s\nWrites the load image of FILE to OUT as the runner puts it into SDRAM.\n%s"
                "  --map                 print the groups, sections and system symbols defined\n"
                "Numbers are decimal or 0x hex.\n",
                kUsage.c_str(), kPlacementHelp);
    return 0;
  }
  Placement placement;
  bool map = false;
  std::optional<std::string> out;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < args.size();) {
    if (takePlacementOption(args, i, placement, "image", kUsage)) continue;
    if (args[i] == "--map") {
      map = true;
      ++i;
    } else if (args[i] == "-o") {
      if (i + 1 >= args.size()) throw ToolError("image: -o needs a file\n" + kUsage);
      out = args[i + 1];
      i += 2;
    } else if (args[i].starts_with("-")) {
      throw ToolError("image: unknown option '" + args[i] + "'\n" + kUsage);
    } else {
      files.push_back(args[i++]);
    }
  }
  if (!out || files.size() != 1) throw ToolError("image: " + kUsage);
  const std::string& path = files[0];

  Relocated object(path, placement);
  // The runner writes the image only into the SDRAM window.
  const std::uint64_t windowEnd = std::uint64_t{placement.sdramBase} + placement.sdramSize;
  if (object.loadBase < placement.sdramBase || object.loadBase + std::uint64_t{object.imageSize} > windowEnd)
    throw ToolError(path + ": load image of " + hex(object.imageSize) + " bytes at " + hex(object.loadBase, 8) +
                    " does not fit SDRAM at " + hex(placement.sdramBase, 8) + " of " + hex(placement.sdramSize) +
                    " bytes");
  // One byte more than the image so that an empty image still has an address.
  std::vector<std::uint8_t> bytes(std::size_t{object.imageSize} + 1, 0);
  object.check(QVDwnLdr_get_memory_image(object.get(), bytes.data()));
  bytes.pop_back();

  std::string text;
  if (map) text = mapOf(object, downloadParameters(path));
  writeFile(*out, bytes);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qvobj
