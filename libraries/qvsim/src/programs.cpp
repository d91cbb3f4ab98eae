// The stand-in programs.
#include "qvsim/programs.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "qvsim/target_runtime.h"

namespace qvsim {

// Listed in the program table below under "selftest", next to the programs defined in this file.
std::int32_t selftest(TargetRuntime& rt);  // selftest.cpp

namespace {

// Opens the standard output by path instead of using rt.print, so the run goes through open, write
// and close; the exit status is 0 only when the write reported more than zero bytes.
std::int32_t hello(TargetRuntime& rt) {
  const std::int32_t out = rt.open("/dev/stdout", oflags::kWriteOnly);
  if (out < 0) return 1;
  const bool written = rt.write(out, "Hello from the simulated coprocessor\n") > 0;
  rt.close(out);
  return written ? 0 : 1;
}

// The exit status is the number of arguments, so a list of three arguments prints three lines and
// exits with 3.
std::int32_t args(TargetRuntime& rt) {
  const std::vector<std::string> arguments = rt.arguments();
  for (const std::string& a : arguments) rt.print(a + "\n");
  return static_cast<std::int32_t>(arguments.size());
}

// The parameter word of the boot record becomes the exit status as a signed value: 0xFFFFFFFF
// exits with -1.
std::int32_t exitWithParameter(TargetRuntime& rt) { return static_cast<std::int32_t>(rt.boot().parameter); }

std::int32_t cat(TargetRuntime& rt) {
  const std::vector<std::string> arguments = rt.arguments();
  // Argument 1 is the file to copy; exit status 2 marks this usage error, apart from the 1 of a
  // failed open or read.
  if (arguments.size() < 2) {
    rt.printError("cat: no file named\n");
    return 2;
  }
  const std::int32_t in = rt.open(arguments[1], oflags::kReadOnly);
  if (in < 0) {
    rt.printError("cat: cannot open " + arguments[1] + " (error " + std::to_string(rt.error()) + ")\n");
    return 1;
  }
  // The buffer is an address in the coprocessor's memory from rt.allocate; read fills it there and
  // rt.at gives the host view of its bytes.
  constexpr std::uint32_t kBuffer = 4096;
  const std::uint32_t buffer = rt.allocate(kBuffer);
  std::int32_t status = 0;
  for (;;) {
    const std::int32_t n = rt.read(in, buffer, kBuffer);
    if (n == 0) break;
    // A count larger than the buffer is treated as a failed read too, so rt.at is never asked for
    // more than the 4096 bytes allocated.
    if (n < 0 || std::uint32_t(n) > kBuffer) {
      rt.printError("cat: cannot read " + arguments[1] + " (error " + std::to_string(rt.error()) + ")\n");
      status = 1;
      break;
    }
    rt.print(std::string_view(reinterpret_cast<const char*>(rt.at(buffer, std::uint32_t(n))), std::uint32_t(n)));
  }
  rt.close(in);
  return status;
}

// Echoes the arguments after the program name, then blocks until the event named "QV_FB" lets it
// go.
std::int32_t display(TargetRuntime& rt) {
  const std::vector<std::string> arguments = rt.arguments();
  std::string line = "display:";
  for (std::size_t i = 1; i < arguments.size(); ++i) line += " " + arguments[i];
  rt.print(line + "\n");
  rt.waitEvent("QV_FB");
  rt.print("display: stopping\n");
  return 0;
}

std::int32_t hang(TargetRuntime& rt) { rt.waitForever(); }

std::int32_t sysinfo(TargetRuntime& rt) {
  const BootRecord& b = rt.boot();
  // 512 bytes hold all ten lines at their widest; snprintf cuts the text to the buffer rather than
  // overrun it.
  char text[512];
  std::snprintf(text, sizeof text,
                "heap_start 0x%08" PRIx32 "\nstack_start 0x%08" PRIx32 "\nbegin_mem 0x%08" PRIx32
                "\nend_mem 0x%08" PRIx32 "\nclock_freq %" PRIu32 "\nmmio_base 0x%08" PRIx32 "\nnode_number %" PRIu32
                "\nnumber_of_nodes %" PRIu32 "\nhost_type %" PRIu32 "\nparameter 0x%08" PRIx32 "\n",
                b.heapStart, b.stackStart, b.beginMem, b.endMem, b.clockFreq, b.mmioBase, b.nodeNumber, b.numberOfNodes,
                b.hostType, b.parameter);
  rt.print(text);
  return 0;
}

// Searched by name from the front, so with a duplicate name the first entry wins.
constexpr Program kPrograms[] = {
    {"hello", hello},     {"args", args}, {"exit", exitWithParameter}, {"cat", cat},
    {"display", display}, {"hang", hang}, {"sysinfo", sysinfo},          {"selftest", selftest},
};

}  // namespace

std::span<const Program> programs() { return kPrograms; }

// The match is exact and case-sensitive; an unknown name gives nullptr.
const Program* findProgram(std::string_view name) {
  for (const Program& p : kPrograms)
    if (name == p.name) return &p;
  return nullptr;
}

}  // namespace qvsim
