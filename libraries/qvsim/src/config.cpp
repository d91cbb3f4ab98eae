// Reading and checking the [Simulator] section.
#include "qvsim/config.h"

#include <cinttypes>
#include <cstdio>

#include "qvman32/config.h"

namespace qvsim {
namespace {

// Renders the value without zero padding, so 0x1000 prints as "0x1000", for the problem messages
// below.
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%" PRIx32, value);
  return text;
}

// A window of the 32-bit bus: page-aligned, not empty, not wrapping past 4 GiB.
void checkWindow(std::vector<std::string>& problems, const char* baseKey, std::uint32_t base, const char* sizeKey,
                 std::uint32_t size, std::uint32_t minSize) {
  // A misaligned base is reported on its own, so one window can produce two problems, one for the
  // base and one for the size.
  if (base % kWindowGranule != 0)
    problems.push_back(std::string(baseKey) + "=" + hex(base) + " is not a multiple of 0x1000");
  // The overflow test only runs once the size itself passes. It adds in 64 bits so the sum cannot
  // wrap: base 0xFFFFF000 with size 0x2000 gives 0x100001000, which is past 4 GiB.
  if (size < minSize || size % kWindowGranule != 0)
    problems.push_back(std::string(sizeKey) + "=" + hex(size) + " is not a multiple of 0x1000 of at least " +
                       hex(minSize));
  else if (std::uint64_t(base) + size > 0x100000000ULL)
    problems.push_back(std::string(baseKey) + "=" + hex(base) + " with " + sizeKey + "=" + hex(size) +
                       " reaches beyond 4 GiB");
}

// The setting is read as a signed 32-bit value and reinterpreted as unsigned, so a stored
// -2147483648 yields 0x80000000.
std::uint32_t readValue(const char* section, const char* key, std::uint32_t defaultValue) {
  std::int32_t value = 0;
  qvmanGetRegValue(section, key, &value, static_cast<std::int32_t>(defaultValue));
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<std::string> configProblems(const Config& c) {
  std::vector<std::string> problems;
  // Each check appends its own message, and an empty result means the whole configuration passes.
  if (c.devices > kMaxDevices) problems.push_back("Devices=" + std::to_string(c.devices) + " is more than 10");
  checkWindow(problems, "SDRAMBase", c.sdramBase, "SDRAMSize", c.sdramSize, kMinSdramSize);
  checkWindow(problems, "MMIOBase", c.mmioBase, "MMIOSize", c.mmioSize, kWindowGranule);
  if (c.endian > 1) problems.push_back("Endian=" + std::to_string(c.endian) + " is neither 0 nor 1");
  return problems;
}

Config readConfig() {
  const Config defaults;
  Config read;
  read.devices = readValue("Simulator", "Devices", defaults.devices);
  read.sdramBase = readValue("Simulator", "SDRAMBase", defaults.sdramBase);
  read.sdramSize = readValue("Simulator", "SDRAMSize", defaults.sdramSize);
  read.mmioBase = readValue("Simulator", "MMIOBase", defaults.mmioBase);
  read.mmioSize = readValue("Simulator", "MMIOSize", defaults.mmioSize);
  // Endian falls back first to [QVMAN] DefaultEndianess and only then to the built-in default.
  read.endian = readValue("Simulator", "Endian", readValue("QVMAN", "DefaultEndianess", defaults.endian));

  // Each setting is checked on its own against the defaults of the others, and a bad one falls back
  // to its default; a window is one setting (its base means nothing without its size).
  using Take = void (*)(Config & to, const Config& from);
  // Each entry copies one setting from one Config to another, and a window's base and size travel
  // together.
  constexpr Take kSettings[] = {
      [](Config& to, const Config& from) { to.devices = from.devices; },
      [](Config& to, const Config& from) { to.sdramBase = from.sdramBase, to.sdramSize = from.sdramSize; },
      [](Config& to, const Config& from) { to.mmioBase = from.mmioBase, to.mmioSize = from.mmioSize; },
      [](Config& to, const Config& from) { to.endian = from.endian; },
  };
  Config result = defaults;
  for (Take take : kSettings) {
    // The probe is the defaults plus just this one read setting, so any problem found belongs to
    // that setting as long as the defaults pass.
    Config probe = defaults;
    take(probe, read);
    const std::vector<std::string> problems = configProblems(probe);
    if (problems.empty()) {
      take(result, read);
      continue;
    }
    // A rejected setting is reported and left at its default in result. The others are still
    // taken.
    for (const std::string& p : problems)
      std::fprintf(stderr,
                   "qvsim: [Simulator] %s; using the default (an address of 0x80000000 or above is written as a "
                   "negative number)\n",
                   p.c_str());
  }
  return result;
}

}  // namespace qvsim
