// The configuration lookup in /etc/qvman.ini under a temporary QV_SYSROOT.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvman32/config.h"
#include "test_support.h"

namespace {

// Every lookup reads root/etc/qvman.ini, because QV_SYSROOT points at the temporary folder for
// each test.
class Config : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QV_SYSROOT", root.path().c_str(), 1); }
  void TearDown() override { unsetenv("QV_SYSROOT"); }

  // Writes the file, or removes it for null.
  void file(const char* contents) {
    qvtest::makeDirs(root / "etc");
    if (contents)
      qvtest::writeFile(root / "etc/qvman.ini", contents);
    else
      std::remove((root / "etc/qvman.ini").c_str());
  }

  qvtest::TempDir root;
};

// A value no case expects, so a result equal to it shows that the lookup fell back to the default.
constexpr std::int32_t kDefault = -7;

TEST_F(Config, IntegerLookup) {
  const std::string longLine(1000, 'x');
  const std::string longHeader = "[" + std::string(600, 'D') + "]\n";
  struct Case {
    const char* name;
    std::string contents;  // "<missing>" for no file
    const char* section;
    const char* key;
    std::int32_t expected;
  };
  // Section headers match by prefix without checking the closing bracket, and only the first
  // matching section is searched. A key must start its line and be followed directly by '='.
  // Values are read in the manner of strtol with base 0 and saturate at the int32 limits. For
  // example, 0x80000000 gives INT32_MAX, and [Device.10] answers a lookup for Device.1.
  const Case cases[] = {
      {"hexadecimal", "[Device.0]\nClockSpeed=0x100\n", "Device.0", "ClockSpeed", 256},
      {"missing file", "<missing>", "Device.0", "ClockSpeed", kDefault},
      {"other section only", "[Device.1]\nClockSpeed=5\n", "Device.0", "ClockSpeed", kDefault},
      {"blanks around =", "[Device.0]\nClockSpeed = 5\n", "Device.0", "ClockSpeed", kDefault},
      {"blank before =", "[Device.0]\nClockSpeed =5\n", "Device.0", "ClockSpeed", kDefault},
      {"first of two wins", "[QVMAN]\nDefaultEndianess=0\nDefaultEndianess=1\n", "QVMAN", "DefaultEndianess", 0},
      {"key after the next header", "[Device.0]\nOther=1\n[Device.1]\nClockSpeed=9\n", "Device.0", "ClockSpeed",
       kDefault},
      {"header that begins with the name", "[Device.10]\nClockSpeed=10\n[Device.1]\nClockSpeed=1\n", "Device.1",
       "ClockSpeed", 10},
      {"first matching section wins", "[Device.1]\nOther=1\n[Device.1]\nClockSpeed=3\n", "Device.1", "ClockSpeed",
       kDefault},
      {"closing bracket not checked", "[QVMAN\nDefaultEndianess=0\n", "QVMAN", "DefaultEndianess", 0},
      {"header with a blank before the name", "[ QVMAN]\nDefaultEndianess=0\n", "QVMAN", "DefaultEndianess",
       kDefault},
      {"key compared exactly", "[S]\nKeyX=1\nKe=2\nKey=3\n", "S", "Key", 3},
      {"blank before the key", "[S]\n Key=5\n", "S", "Key", kDefault},
      {"tab before = spoils the line only", "[S]\nKey\t=3\nKey=4\n", "S", "Key", 4},
      {"non-numeric value skipped", "[S]\nKey=abc\nKey=12\n", "S", "Key", 12},
      {"octal", "[S]\nKey=010\n", "S", "Key", 8},
      {"negative hexadecimal", "[S]\nKey=-0x10\n", "S", "Key", -16},
      {"blanks and sign before the value", "[S]\nKey=  +42\n", "S", "Key", 42},
      {"trailing text ignored", "[S]\nKey=178750000 Hz\n", "S", "Key", 178750000},
      {"largest", "[S]\nKey=2147483647\n", "S", "Key", INT32_MAX},
      {"too large saturates", "[S]\nKey=0x80000000\n", "S", "Key", INT32_MAX},
      {"too small saturates", "[S]\nKey=-3000000000\n", "S", "Key", INT32_MIN},
      {"carriage returns", "[S]\r\nKey=5\r\n", "S", "Key", 5},
      {"empty and comment lines", "[S]\n\n; note\n=x\nKey=6\n", "S", "Key", 6},
      {"no newline at the end", "[S]\nKey=7", "S", "Key", 7},
      {"no entry lines", "[S]", "S", "Key", kDefault},
      {"empty file", "", "S", "Key", kDefault},
      {"overlong lines are read in pieces", "[S]\n" + longLine + "=1\n" + longLine + "\nKey=8\n", "S", "Key", 8},
      {"overlong header", longHeader + "[S]\nKey=9\n", "S", "Key", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file(c.contents == "<missing>" ? nullptr : c.contents.c_str());
    // Preset to a value no case expects, so a lookup that left the variable unwritten would fail
    // every case.
    std::int32_t value = 12345;
    qvmanGetRegValue(c.section, c.key, &value, kDefault);
    EXPECT_EQ(value, c.expected);
  }
}

TEST_F(Config, StringLookup) {
  const std::string longValue(2000, 'v');
  struct Case {
    const char* name;
    const char* contents;  // null: no file
    std::size_t size;      // of the caller's buffer
    std::string expected;
  };
  const std::string file1 = "[DLLPath]\n0=" + longValue + "\n";
  // The buffer size includes the terminator, so at most size-1 characters are kept. For example,
  // size 5 keeps "/opt" of "/opt/qv/lib". A value is never longer than 1023 characters, even with
  // a larger buffer.
  const Case cases[] = {
      {"a path", "[DLLPath]\n0=/opt/qv/lib\n", 512, "/opt/qv/lib"},
      {"ends at white space", "[DLLPath]\n0=/opt/qv lib\n", 512, "/opt/qv"},
      {"missing file", nullptr, 512, ""},
      {"missing key", "[DLLPath]\n1=/opt\n", 512, ""},
      {"cut to the buffer", "[DLLPath]\n0=/opt/qv/lib\n", 5, "/opt"},
      {"exactly fits", "[DLLPath]\n0=/opt\n", 5, "/opt"},
      {"longer than a value may be", file1.c_str(), 2048, std::string(1023, 'v')},
      {"longer than the buffer", file1.c_str(), 512, std::string(511, 'v')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file(c.contents);
    // Sixteen '#' guard bytes follow the stated size; the second check proves the lookup wrote
    // nothing past it.
    std::string buffer(c.size + 16, '#');  // the bytes past size must stay
    qvmanGetRegString("DLLPath", "0", buffer.data(), c.size);
    EXPECT_EQ(std::string(buffer.c_str()), c.expected);
    EXPECT_EQ(buffer.substr(c.size), std::string(16, '#'));
  }
}

TEST_F(Config, StringLookupIntoAnArrayAndIntoNothing) {
  file("[DLLPath]\n0=/opt/qv/lib\n");
  char small[4];
  // The array form takes its size from the array, so four bytes hold "/op" and the terminator.
  qvmanGetRegString("DLLPath", "0", small);
  EXPECT_STREQ(small, "/op");
  char untouched = '#';
  // A buffer of size zero gets no bytes, not even a terminator.
  qvmanGetRegString("DLLPath", "0", &untouched, 0);
  EXPECT_EQ(untouched, '#');
}

TEST_F(Config, AFolderInPlaceOfTheFileGivesTheDefault) {
  // A folder with the file's name must be handled like a missing file, giving the default.
  qvtest::makeDirs(root / "etc/qvman.ini");
  std::int32_t value = 0;
  qvmanGetRegValue("S", "Key", &value, kDefault);
  EXPECT_EQ(value, kDefault);
}

}  // namespace
