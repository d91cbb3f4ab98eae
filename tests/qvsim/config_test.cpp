// The [Simulator] section, read through the manager client's own lookup under QV_SYSROOT.
#include "qvsim/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

// Puts the given text in etc/qvman.ini under a temporary folder and points QV_SYSROOT at that
// folder for as long as the object lives.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    qvtest::makeDirs(dir_ / "etc");
    qvtest::writeFile(dir_ / "etc/qvman.ini", text);
    setenv("QV_SYSROOT", dir_.path().c_str(), 1);
  }
  // Unsets the variable rather than restoring any earlier value.
  ~ConfigFile() { unsetenv("QV_SYSROOT"); }

 private:
  qvtest::TempDir dir_;
};

TEST(Config, ReadFromTheSimulatorSectionWithDefaults) {
  struct Case {
    const char* what;
    std::string file;
    qvsim::Config expected;
    std::string messages;  // on standard error
  };
  const qvsim::Config defaults;
  // Builds an expected Config from the defaults with only the listed fields changed.
  auto with = [&](auto change) {
    qvsim::Config c = defaults;
    change(c);
    return c;
  };
  // In the 4 GiB case -0x1000 is 0xfffff000, and adding 0x2000 passes 0x100000000, so both window
  // settings fall back. A positive hexadecimal 0xEFE00000 is clamped to 0x7fffffff, which then
  // fails the 0x1000 multiple test.
  const Case cases[] = {
      {"an empty file", "", defaults, ""},
      {"every key",
       "[Simulator]\nDevices=3\nSDRAMBase=0x20000000\nSDRAMSize=0x200000\nMMIOBase=-0x10200000\nMMIOSize=0x1000\n"
       "Endian=0\n",
       with([](qvsim::Config& c) {
         // -0x10200000 taken as a 32-bit value is 0xEFE00000.
         c.devices = 3, c.sdramBase = 0x20000000, c.sdramSize = 0x200000, c.mmioBase = 0xEFE00000, c.mmioSize = 0x1000,
         c.endian = 0;
       }),
       ""},
      {"byte order from DefaultEndianess", "[QVMAN]\nDefaultEndianess=0\n[Simulator]\nDevices=2\n",
       with([](qvsim::Config& c) { c.devices = 2, c.endian = 0; }), ""},
      {"Endian wins over DefaultEndianess", "[QVMAN]\nDefaultEndianess=0\n[Simulator]\nEndian=1\n", defaults, ""},
      {"bad values fall back one setting at a time",
       "[Simulator]\nDevices=11\nSDRAMBase=0x30000000\nSDRAMSize=0x1234\nMMIOBase=0x7FFFF000\nEndian=2\n",
       with([](qvsim::Config& c) { c.mmioBase = 0x7FFFF000; }),
       "qvsim: [Simulator] Devices=11 is more than 10; using the default (an address of 0x80000000 or above is "
       "written as a negative number)\n"
       "qvsim: [Simulator] SDRAMSize=0x1234 is not a multiple of 0x1000 of at least 0x10000; using the default (an "
       "address of 0x80000000 or above is written as a negative number)\n"
       "qvsim: [Simulator] Endian=2 is neither 0 nor 1; using the default (an address of 0x80000000 or above is "
       "written as a negative number)\n"},
      {"a window beyond 4 GiB", "[Simulator]\nMMIOBase=-0x1000\nMMIOSize=0x2000\n", defaults,
       "qvsim: [Simulator] MMIOBase=0xfffff000 with MMIOSize=0x2000 reaches beyond 4 GiB; using the default (an "
       "address of 0x80000000 or above is written as a negative number)\n"},
      {"an address written in hexadecimal above 0x7FFFFFFF saturates", "[Simulator]\nMMIOBase=0xEFE00000\n", defaults,
       "qvsim: [Simulator] MMIOBase=0x7fffffff is not a multiple of 0x1000; using the default (an address of "
       "0x80000000 or above is written as a negative number)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own file and variable, set before readConfig and cleared when the case
    // ends.
    ConfigFile file(c.file);
    // Capture begins before the read, so every warning it prints is compared exactly, down to the
    // trailing hint.
    testing::internal::CaptureStderr();
    const qvsim::Config got = qvsim::readConfig();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
    EXPECT_EQ(got.devices, c.expected.devices);
    EXPECT_EQ(got.sdramBase, c.expected.sdramBase);
    EXPECT_EQ(got.sdramSize, c.expected.sdramSize);
    EXPECT_EQ(got.mmioBase, c.expected.mmioBase);
    EXPECT_EQ(got.mmioSize, c.expected.mmioSize);
    EXPECT_EQ(got.endian, c.expected.endian);
    // Whatever the file held, fallbacks included, the result must pass the checks configProblems
    // applies.
    EXPECT_TRUE(qvsim::configProblems(got).empty()) << "what is read is always usable";
  }
}

}  // namespace
