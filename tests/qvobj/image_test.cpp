// qvobj image: the load image byte for byte (contents at their places, every patched word, the
// zeroed rest, exactly the reported size) for the runner's defaults and for every option; the
// --map lines; and the failures of image and sym with the downloader's texts.
#include "qvobj_support.h"

namespace {

using namespace objb;
using namespace qvobjtest;

// Reads the written file back as bytes so it compares directly with the byte vector that
// expectedImage builds.
std::vector<std::uint8_t> bytesOf(const std::string& path) {
  const std::string text = qvtest::readFile(path);
  return {text.begin(), text.end()};
}

// Each case names the Boot that shapes the object, the options given before -o, and the Machine
// holding the values the patched words must carry. With load base 0x20000100, .data+12 must read
// 0x20000124 and .rodata+8 0x20000110. --caching-mode has no Machine field, so the bytes must not
// depend on it. Without _QVManShared the host type becomes 1, and .rodata+0 keeps its pattern
// bytes B0..B3 because expectedImage then skips that word.
TEST(Image, IsTheLoadImageTheRunnerWrites) {
  const struct {
    const char* what;
    Boot boot;
    std::vector<std::string> options;
    Machine machine;
  } cases[] = {
      {"runner's defaults", {}, {}, {}},
      {"every placement option",
       {},
       {"--sdram-base", "0x20000000", "--load-address", "0x20000100", "--mmio-base", "0xE0000000",
        "--clock=100000000", "--shared-area", "0x20F00000", "--caching-mode", "0", "--patch", "counter=0x12345678"},
       {.loadBase = 0x20000100, .mmioBase = 0xE0000000, .clock = 100000000, .sharedArea = 0x20F00000,
        .counter = 0x12345678}},
      {"big-endian file and code",
       {.fileEndian = BigEndian, .codeEndian = BigEndian},
       {"--shared-area", "0x01020304"},
       {.sharedArea = 0x01020304}},
      {"big-endian file, little-endian code", {.fileEndian = BigEndian}, {}, {}},
      {"no _QVManShared: host type 1", {.shared = false}, {}, {.hostType = 1}},
      {"--patch defines a download parameter", {}, {"--patch", "__host_type_init=7"}, {.hostType = 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case, so an image left by an earlier case cannot pass for this one.
    qvtest::TempDir dir;
    std::vector<std::string> args = {"image"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The object path comes last, after -o and its file; writeObject puts boot.obj in the same
    // folder.
    args.insert(args.end(), {"-o", dir / "image.bin", writeObject(dir, "boot.obj", boot(c.boot))});
    const Outcome made = qvobj(dir, args);
    ASSERT_EQ(made.status, 0) << made.err;
    // Without --map a successful image run prints nothing on either stream.
    EXPECT_EQ(made.out, "");
    EXPECT_EQ(made.err, "");
    // Comparing whole vectors checks the file length as well: it must be exactly 0x40 bytes, with
    // nothing after the last group.
    EXPECT_EQ(bytesOf(dir / "image.bin"), expectedImage(c.boot, c.machine));
  }
}

TEST(Image, MapShowsGroupsSectionsAndTheSystemSymbolsDefined) {
  qvtest::TempDir dir;
  // The file is big-endian but the code little-endian, and the map reports LittleEndian: the
  // image's byte order follows the code, not the file.
  const Outcome made = qvobj(dir, {"image", "--map", "--mmio-base", "0xE1000000", "-o", dir / "image.bin",
                                   writeObject(dir, "boot.obj", boot({.fileEndian = BigEndian}))});
  ASSERT_EQ(made.status, 0) << made.err;
  // Worked sizes: .data (16 bytes) and .rodata (12 bytes at +0x10) make group 0x004 of 0x1c bytes;
  // .bss starts at +0x20 as group 0x000 of 0x20 bytes, so the image is 0x40 and __begin_heap_init
  // is 0x10000000 + 0x40. 0x0aa78230 is 178750000, Machine's default clock, while the MMIO base
  // comes from the option.
  EXPECT_EQ(made.out,
            "load image: size 0x40, alignment 0x1, load address 0x10000000, byte order LittleEndian, host type 5\n"
            "group 0x000: physical 0x10000020, run-time 0x10000020, image offset 0x20, size 0x20, alignment 0x8\n"
            "group 0x004: physical 0x10000000, run-time 0x10000000, image offset 0x0, size 0x1c, alignment 0x10\n"
            "section .data: address 0x10000000, size 0x10, lifetime Perm\n"
            "section .bss: address 0x10000020, size 0x20, lifetime Perm\n"
            "section .rodata: address 0x10000010, size 0xc, lifetime DynLoad\n"
            "symbol _QVManShared = 0x00000000\n"
            "symbol __host_type_init = 0x00000005\n"
            "symbol __MMIO_base0_init = 0xe1000000\n"
            "symbol __clock_freq_init = 0x0aa78230\n"
            "symbol __begin_mem = 0x10000000\n"
            "symbol __begin_heap_init = 0x10000040\n");
  // The file holds the .bss range too, so its size matches the size line of the map.
  EXPECT_EQ(bytesOf(dir / "image.bin").size(), 0x40u);
}

// Boot code aligned to 4 KB makes the image's alignment 0x1000: the load address is rounded up
// to it, as the runner does, and everything moves with the load base.
TEST(Image, LoadAddressIsRoundedUpToTheImageAlignment) {
  Object o = boot({});
  // A 32-byte code section aligned to 0x1000 takes image offset 0 and pushes .data to +0x20,
  // growing the image from 0x40 to 0x60.
  o.addSection({.name = ".boot", .lifetime = Perm, .flags = kAttr0 | kAttr1 | kAttr7, .alignment = 0x1000,
                .is_code = 1, .contents = pattern(32, 0)});
  qvtest::TempDir dir;
  // 0x10000001 is not a multiple of 0x1000, so it must be raised to 0x10001000.
  const Outcome made = qvobj(dir, {"image", "--map", "--load-address", "0x10000001", "-o", dir / "image.bin",
                                   writeObject(dir, "boot.obj", o)});
  ASSERT_EQ(made.status, 0) << made.err;
  // Only these lines are looked for, anywhere in the map, so the remaining lines and their order
  // are left open.
  for (const char* line : {"load image: size 0x60, alignment 0x1000, load address 0x10001000, byte order "
                           "LittleEndian, host type 5\n",
                           "group 0x21f: physical 0x10001000, run-time 0x10001000, image offset 0x0, size 0x20, "
                           "alignment 0x1000\n",
                           "section .boot: address 0x10001000, size 0x20, lifetime Perm\n",
                           "section .data: address 0x10001020, size 0x10, lifetime Perm\n",
                           "symbol __begin_mem = 0x10001000\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(made.out.find(line), std::string::npos) << made.out;
  }
  EXPECT_EQ(bytesOf(dir / "image.bin").size(), 0x60u);
}

TEST(Image, FailuresGiveTheDownloadersTextAndStatus1) {
  // Copies a boot object and lets a capture-free lambda change its header before it is written.
  auto object = [](Object o, void (*change)(Object&) = nullptr) {
    if (change) change(o);
    return o;
  };
  // The last case uses the default SDRAM window, 0x10000000 of 0x1000000 bytes; an image of 0x40
  // bytes at 0x0FFFFF00 starts below it.
  const struct {
    const char* what;
    std::optional<Object> object;  // none: no file at all
    std::vector<std::string> options;
    const char* text;  // what follows "qvobj: PATH: "
  } cases[] = {
      {"unresolved symbol", boot({.unresolved = true}), {}, "Unresolved symbol foo"},
      {"wrong magic", object(boot({}), [](Object& o) { o.header.magic = 0x12345678; }), {},
       "Reading object file failed: Wrong magic number detected"},
      {"not a boot segment", object(boot({}), [](Object& o) { o.header.module_type = AppSegment; }), {},
       "not a boot segment"},
      {"no such file", std::nullopt, {}, "reading object failed"},
      {"SDRAM too small", boot({}), {"--sdram-size", "0x40"}, "SDRAM too small"},
      {"patch of an unknown symbol", boot({}), {"--patch", "nosuch=1"}, "--patch nosuch: symbol is undefined"},
      {"image below the SDRAM window", boot({}), {"--load-address", "0x0FFFFF00"},
       "load image of 0x40 bytes at 0x0fffff00 does not fit SDRAM at 0x10000000 of 0x1000000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::TempDir dir;
    // Without an object the path names a file that is never written.
    const std::string path = c.object ? writeObject(dir, "boot.obj", *c.object) : dir / "missing.obj";
    std::vector<std::string> args = {"image"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-o", dir / "image.bin", path});
    const Outcome made = qvobj(dir, args);
    EXPECT_EQ(made.status, 1);
    // The message is exact: program name, the object's path, then the downloader's text, on one
    // line.
    EXPECT_EQ(made.err, "qvobj: " + path + ": " + c.text + "\n");
    // A failed run must leave no image, not even a partial one.
    EXPECT_FALSE(qvtest::fileExists(dir / "image.bin"));
  }
}

TEST(Image, BadArgumentsGiveTheUsageAndStatus1) {
  qvtest::TempDir dir;
  const std::string file = writeObject(dir, "boot.obj", boot({}));
  const std::string out = dir / "image.bin";
  // Each command's usage follows the first line, so both the first line and a usage mention are
  // checked; 0x100000000 needs 33 bits and -1 is refused as a 32-bit number.
  const struct {
    std::vector<std::string> args;
    const char* problem;  // the first line of standard error
  } cases[] = {
      {{"image", file}, "qvobj: image: usage: qvobj image"},
      {{"image", "-o", out}, "qvobj: image: usage: qvobj image"},
      {{"image", "-o", out, file, file}, "qvobj: image: usage: qvobj image"},
      {{"image", file, "-o"}, "qvobj: image: -o needs a file"},
      {{"image", "--clock", "fast", "-o", out, file}, "qvobj: image: --clock: not a 32-bit number: 'fast'"},
      {{"image", "--sdram-base", "0x100000000", "-o", out, file},
       "qvobj: image: --sdram-base: not a 32-bit number: '0x100000000'"},
      {{"image", "-o", out, file, "--load-address"}, "qvobj: image: --load-address needs a value"},
      {{"image", "--patch", "counter", "-o", out, file}, "qvobj: image: --patch wants NAME=VALUE"},
      {{"image", "--verbose", "-o", out, file}, "qvobj: image: unknown option '--verbose'"},
      {{"sym", file}, "qvobj: sym: usage: qvobj sym"},
      {{"sym", "--clock", "-1", file, "main"}, "qvobj: sym: --clock: not a 32-bit number: '-1'"},
      {{"dump"}, "qvobj: dump: usage: qvobj dump FILE"},
      {{"dump", file, file}, "qvobj: dump: usage: qvobj dump FILE"},
  };
  for (const auto& c : cases) {
    // The dump cases may have just one argument, so the trace falls back to the command alone.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    const Outcome run = qvobj(dir, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.problem)) << run.err;
    EXPECT_NE(run.err.find("usage: qvobj " + c.args[0]), std::string::npos) << run.err;
    // No case may create the image file, including the sym and dump runs that never name it.
    EXPECT_FALSE(qvtest::fileExists(out));
  }
}

}  // namespace
