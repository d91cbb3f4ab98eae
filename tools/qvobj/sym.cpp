// qvobj sym [OPTIONS] FILE NAME|0xADDRESS: a symbol of the relocated executable by name, or the
// symbol that encloses an address, from the downloader's symbol table.
#include <cstdio>

#include "libload/symtab.h"
#include "reader.h"

namespace qvobj {
namespace {

// Placement options come before FILE in the usage text, but the argument loop below also accepts
// them after the operands.
const std::string kUsage = std::string("usage: qvobj sym ") + kPlacementUsage + " FILE NAME|0xADDRESS";

// An argument of the form 0x<hex digits> is an address; anything else a name.
std::optional<std::uint32_t> addressOf(const std::string& query) {
  // Only a 0x or 0X prefix marks an address, so a decimal argument such as "4096" is looked up as
  // a symbol name.
  if (!query.starts_with("0x") && !query.starts_with("0X")) return std::nullopt;
  // Text with the prefix that parseNumber rejects, such as "0xZZ", yields nothing here and is
  // looked up as a name.
  return parseNumber(query);
}

// Owns the downloader's symbol table of one relocated executable and unloads it when it goes; a
// failed load throws through Relocated::check, so the error names the executable's path.
class SymbolTable {
 public:
  explicit SymbolTable(const Relocated& object) {
    object.check(QVDwnLdr_load_symbtab_from_object(object.get(), &table_));
  }
  ~SymbolTable() { QVDwnLdr_unload_symboltable(table_); }
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;
  QVDwnLdr_SymbolTable* get() const { return table_; }

 private:
  QVDwnLdr_SymbolTable* table_ = nullptr;
};

}  // namespace

// Options and operands may be mixed in any order. Exactly two operands must remain: FILE, then the
// name or address.
int sym(std::span<const std::string> arguments) {
  const std::vector<std::string> args(arguments.begin(), arguments.end());
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::printf("%s\nLooks NAME up in the symbols of the relocated FILE, or the symbol that encloses an\n"
                "address (the one with the greatest value not above it).\n%sNumbers are decimal or 0x hex.\n",
                kUsage.c_str(), kPlacementHelp);
    return 0;
  }
  Placement placement;
  std::vector<std::string> operands;
  for (std::size_t i = 0; i < args.size();) {
    // takePlacementOption advances i itself when it takes an option; otherwise the argument is
    // consumed on the next line.
    if (takePlacementOption(args, i, placement, "sym", kUsage)) continue;
    // Only the file may not start with '-'; a symbol's name may.
    if (args[i].starts_with("-") && operands.empty()) throw ToolError("sym: unknown option '" + args[i] + "'\n" + kUsage);
    operands.push_back(args[i++]);
  }
  if (operands.size() != 2) throw ToolError("sym: " + kUsage);
  const std::string& path = operands[0];
  const std::string& query = operands[1];

  // The executable must be relocated before the table is read from it. Declaring it first also
  // destroys the table before the object.
  Relocated object(path, placement);
  SymbolTable table(object);
  const char* section = nullptr;
  // A name lookup leaves name pointing at the query so that it is printed. An address lookup
  // overwrites it with the enclosing symbol's name.
  const char* name = query.c_str();
  std::uint32_t value = 0;
  const std::optional<std::uint32_t> address = addressOf(query);
  const QVDwnLdr_Status status = address
                                     ? QVDwnLdr_get_enclosing_symbol(table.get(), *address, &section, &name, &value)
                                     : QVDwnLdr_get_address(table.get(), query.c_str(), &section, &value);
  // A missing symbol gets its own message; any other nonzero status goes through check with the
  // downloader's text.
  if (status == QVDwnLdr_SymbolUndefined)
    throw ToolError(path + ": " + (address ? "no symbol encloses " + hex(*address, 8) : "no symbol named " + query));
  object.check(status);

  std::string text = "section " + std::string(section ? section : "-") + ", name " + name + ", value " + hex(value, 8);
  // For example, address 0x10000010 inside a symbol of value 0x10000000 prints ", offset 0x10".
  if (address && *address != value) text += ", offset " + hex(*address - value);
  std::printf("%s\n", text.c_str());
  // A failed flush, such as a write to a closed pipe, turns into exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qvobj
