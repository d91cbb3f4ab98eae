// make_example: writes a sample coprocessor executable for one of the simulated coprocessor's
// stand-in programs.
//
//   make_example NAME little|big [--param N] -o OUT
//
// The executable: sample_executable.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sample_executable.h"

namespace {

// Misuse exits with 2, which keeps it apart from exit 1 for a failed write.
int usage() {
  std::fprintf(stderr, "usage: make_example NAME little|big [--param N] -o OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, output;
  // 2 is neither byte order. It survives only when neither little nor big was given, and the check
  // after the loop then rejects the command line.
  std::uint8_t endian = 2;
  std::uint32_t parameter = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (arg == "--param" && i + 1 < argc) {
      // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal, so "0x10" gives 16. Text
      // that is not a number gives 0.
      parameter = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "little" || arg == "big") {
      endian = arg == "little" ? objb::LittleEndian : objb::BigEndian;
    } else if (name.empty() && arg[0] != '-') {
      name = arg;
    } else {
      return usage();
    }
  }
  if (name.empty() || output.empty() || endian > 1) return usage();
  std::vector<std::uint8_t> bytes = qvexample::sampleExecutable(name, endian, parameter).write().bytes;
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state covers both a failed open and a failed write.
  if (!out) {
    std::fprintf(stderr, "make_example: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
