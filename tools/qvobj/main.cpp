// qvobj: developer tool for coprocessor object files. A subcommand is one table row here and one
// function in a file of its own.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tool.h"

namespace {

// Usage lists commands in this table's order, and each run function receives the arguments that
// follow the command name.
const qvobj::Command kCommands[] = {
    {"yaml2obj", "IN.yaml -o OUT", "build an object file from a YAML description", qvobj::yaml2obj},
    {"obj2yaml", "FILE", "describe an object file in YAML on standard output", qvobj::obj2yaml},
    {"dump", "FILE", "print an object file's header, sections, symbols and records", qvobj::dump},
    {"image", "[OPTIONS] -o OUT FILE", "relocate an executable and write its load image", qvobj::image},
    {"sym", "[OPTIONS] FILE NAME|0xADDR", "look a symbol of the relocated executable up", qvobj::sym},
};

void usage(std::FILE* out) {
  std::fprintf(out, "usage: qvobj COMMAND ARGUMENTS...\n\ncommands:\n");
  for (const qvobj::Command& c : kCommands) {
    std::string call = std::string(c.name) + " " + c.arguments;
    std::fprintf(out, "  %-30s %s\n", call.c_str(), c.summary);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped only when argc says it exists.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    usage(stderr);
    return 1;
  }
  // Help is recognised only as the first argument; after a command name it is left to that
  // command.
  if (args[0] == "--help" || args[0] == "-h") {
    usage(stdout);
    return 0;
  }
  // The first entry whose name matches runs. A ToolError is printed as it stands, while any other
  // std::exception gets the command name as a prefix. Either way the exit status is 1.
  for (const qvobj::Command& c : kCommands) {
    if (args[0] != c.name) continue;
    try {
      return c.run(std::span<const std::string>(args).subspan(1));
    } catch (const qvobj::ToolError& e) {
      std::fprintf(stderr, "qvobj: %s\n", e.what());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qvobj: %s: %s\n", c.name, e.what());
    }
    return 1;
  }
  std::fprintf(stderr, "qvobj: unknown command '%s'\n", args[0].c_str());
  usage(stderr);
  return 1;
}
