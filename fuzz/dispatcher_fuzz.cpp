// Fuzz target: the remote call dispatcher serving arbitrary request blocks at arbitrary addresses,
// inside and outside a program's SDRAM window, in both byte orders. The input format and what is
// served: dispatcher_input.h.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dispatcher_input.h"

namespace {

// The corpus and artifact paths on the command line are relative to where the fuzzer started; the
// process works in its scratch directory, so they are made absolute first (libFuzzer reads its
// flags after LLVMFuzzerInitialize).
void makePathsAbsolute(int argc, char** argv) {
  static std::vector<std::string> kept;
  kept.reserve(static_cast<std::size_t>(argc));
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    std::size_t value = 0;  // where the path starts
    if (argument[0] == '-') {
      value = std::string::npos;
      for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict="})
        if (argument.rfind(flag, 0) == 0) value = std::strlen(flag);
    }
    if (value == std::string::npos || value >= argument.size() || argument[value] == '/') continue;
    argument.insert(value, std::string(here) + "/");
    kept.push_back(argument);
    argv[i] = kept.back().data();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  makePathsAbsolute(*argc, *argv);
  dispatcher_input::initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dispatcher_input::serve(data, size);
  return 0;
}
