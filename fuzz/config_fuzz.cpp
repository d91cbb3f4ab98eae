// Fuzz target: the configuration lookup on arbitrary file contents. The first byte chooses the
// section and key asked for; the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qvman32/config.h"

namespace {

// The static initialiser runs once per process. It creates a temporary root with an etc folder and
// points QV_SYSROOT at it before the first lookup.
std::string root() {
  static std::string path = [] {
    char pattern[] = "/tmp/qvfuzz-config.XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::system(("mkdir -p " + dir + "/etc").c_str());
    setenv("QV_SYSROOT", dir.c_str(), 1);
    return dir;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = root() + "/etc/qvman.ini";
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return 0;
  // Byte 0 is not written to the file because it only chooses the section and key.
  if (size > 1) std::fwrite(data + 1, 1, size - 1, out);
  std::fclose(out);
  static const char* const kSections[] = {"QVMAN", "Device.0", "DLLPath", "Simulator", "", "[", "Device.1"};
  static const char* const kKeys[] = {"DefaultEndianess", "ClockSpeed", "0", "Devices", "", "=", "SDRAMSize"};
  // choice % 7 picks the section and (choice / 7) % 7 picks the key. For example, byte 23 gives
  // section 2, "DLLPath", with key 3, "Devices".
  const unsigned choice = size > 0 ? data[0] : 0;
  std::int32_t value = 0;
  qvmanGetRegValue(kSections[choice % 7], kKeys[(choice / 7) % 7], &value, 42);
  char text[512];
  qvmanGetRegString(kSections[choice % 7], kKeys[(choice / 7) % 7], text, sizeof text);
  // A 4-byte buffer exercises the lookup when the value is longer than the room given.
  char tiny[4];
  qvmanGetRegString(kSections[choice % 7], kKeys[(choice / 7) % 7], tiny, sizeof tiny);
  return 0;
}
