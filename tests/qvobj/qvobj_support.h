// What the qvobj dump, image and sym tests share: running qvobj as a program, and a small boot
// executable made with the object builder whose load image is easy to work out by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "objbuilder/object.h"
#include "objbuilder/words.h"
#include "test_support.h"

namespace qvobjtest {

struct Outcome {
  int status;
  std::string out, err;
};

inline Outcome qvobj(const qvtest::TempDir& dir, std::vector<std::string> args) {
  const std::string outPath = dir / "stdout", errPath = dir / "stderr";
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  args.insert(args.begin(), "qvobj");
  const pid_t pid = qvtest::spawn(QV_QVOBJ, args, {.stdoutFd = out, .stderrFd = err});
  close(out);
  close(err);
  const std::optional<int> status = qvtest::waitOrKill(pid, 60000);
  return {status ? qvtest::exitCode(*status) : -1, qvtest::readFile(outPath), qvtest::readFile(errPath)};
}

// Writes the object into the folder and returns its path.
inline std::string writeObject(const qvtest::TempDir& dir, const std::string& name, const objb::Object& o) {
  const std::vector<std::uint8_t> bytes = o.write().bytes;
  qvtest::writeFile(dir / name, std::string(bytes.begin(), bytes.end()));
  return dir / name;
}

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// A boot executable for the simple download driver, nothing in it code (so nothing is shuffled):
//
//   .data    Perm     16 bytes A0.., alignment 16   group 0x4 at +0x00
//   .rodata  DynLoad  12 bytes B0.., alignment 8    group 0x4 at +0x10
//   .bss     Perm     0x20 bytes without data, al 8  group 0x0 at +0x20  -> image of 0x40 bytes
//
// Symbols (lifetime Load): counter = .data+0, table = .data+8, limits = .rodata+4, and the
// download parameters _QVManShared (when `shared`), __host_type_init, __MMIO_base0_init,
// __clock_freq_init, __begin_mem, __begin_heap_init. Relocation records (StrLoad), each through
// a word scatter in the code byte order:
//
//   .data+4    <- __host_type_init         .rodata+0  <- _QVManShared (when `shared`)
//   .data+8    <- __MMIO_base0_init        .rodata+4  <- __clock_freq_init
//   .data+12   <- marker .bss+4            .rodata+8  <- __begin_mem + 0x10
//   .data+0    <- foo (when `unresolved`; foo is an undefined symbol, not a parameter)
struct Boot {
  std::uint8_t fileEndian = objb::LittleEndian;
  std::uint8_t codeEndian = objb::LittleEndian;  // the header's and every section's
  bool shared = true;
  bool unresolved = false;
};

inline objb::Object boot(const Boot& b) {
  using namespace objb;
  Object o;
  o.header.module_type = BootSegment;
  o.header.file_endian = b.fileEndian;
  o.header.code_endian = b.codeEndian;
  const SectionId data = o.addSection(
      {.name = ".data", .lifetime = Perm, .alignment = 16, .endian = b.codeEndian, .contents = pattern(16, 0xA0)});
  const SectionId bss = o.addSection(
      {.name = ".bss", .lifetime = Perm, .alignment = 8, .endian = b.codeEndian, .has_data = 0, .size = 0x20});
  const SectionId rodata = o.addSection(
      {.name = ".rodata", .lifetime = DynLoad, .alignment = 8, .endian = b.codeEndian, .contents = pattern(12, 0xB0)});

  const std::vector<Piece> little = {{0x000000FF, 0, 0}, {0x0000FF00, 1, -8}, {0x00FF0000, 2, -16}, {0xFF000000, 3, -24}};
  const std::vector<Piece> big = {{0xFF000000, 0, -24}, {0x00FF0000, 1, -16}, {0x0000FF00, 2, -8}, {0x000000FF, 3, 0}};
  const ScatterId word = o.addScatter(Load, b.codeEndian == LittleEndian ? little : big);

  auto relative = [&](const char* name, SectionId section, std::uint32_t offset) {
    return o.addSymbol(Load, {.name = o.addName(Load, name), .scope = GlobalScope, .type = RelativeSymbol,
                              .section = section, .offset = offset});
  };
  auto parameter = [&](const char* name) {
    return o.addSymbol(Load, {.name = o.addName(Load, name), .scope = GlobalScope, .type = UnresolvedSymbol,
                              .download_parameter = 1});
  };
  auto reference = [&](SectionId section, std::uint32_t location, SymbolId symbol, std::uint32_t addend = 0) {
    o.addSymRef(StrLoad, {.scatter = word, .section = section, .location = location, .symbol = symbol, .addend = addend});
  };
  relative("counter", data, 0);
  relative("table", data, 8);
  relative("limits", rodata, 4);
  std::optional<SymbolId> shared;
  if (b.shared) shared = parameter("_QVManShared");
  const SymbolId hostType = parameter("__host_type_init");
  const SymbolId mmio = parameter("__MMIO_base0_init");
  const SymbolId clock = parameter("__clock_freq_init");
  const SymbolId beginMem = parameter("__begin_mem");
  parameter("__begin_heap_init");

  reference(data, 4, hostType);
  reference(data, 8, mmio);
  o.addMarkerRef(StrLoad, {.scatter = word, .section = data, .location = 12, .target_section = bss, .target = 4});
  if (shared) reference(rodata, 0, *shared);
  reference(rodata, 4, clock);
  reference(rodata, 8, beginMem, 0x10);
  if (b.unresolved)
    reference(data, 0, o.addSymbol(Load, {.name = o.addName(Load, "foo"), .scope = GlobalScope}));
  return o;
}

// The load image of boot(b) worked out by hand: contents at their places, the patched words in
// the code byte order, the rest zero.
struct Machine {
  std::uint32_t loadBase = 0x10000000;
  std::uint32_t mmioBase = 0xEFE00000;
  std::uint32_t clock = 178750000;
  std::uint32_t hostType = 5;
  std::uint32_t sharedArea = 0;
  std::optional<std::uint32_t> counter;  // a patched .data+0
};

inline std::vector<std::uint8_t> expectedImage(const Boot& b, const Machine& m) {
  std::vector<std::uint8_t> image(0x40, 0);
  const std::vector<std::uint8_t> data = pattern(16, 0xA0), rodata = pattern(12, 0xB0);
  std::copy(data.begin(), data.end(), image.begin());
  std::copy(rodata.begin(), rodata.end(), image.begin() + 0x10);
  if (m.counter) objb::putWord(image, 0x00, *m.counter, b.codeEndian);
  objb::putWord(image, 0x04, m.hostType, b.codeEndian);
  objb::putWord(image, 0x08, m.mmioBase, b.codeEndian);
  objb::putWord(image, 0x0C, m.loadBase + 0x24, b.codeEndian);
  if (b.shared) objb::putWord(image, 0x10, m.sharedArea, b.codeEndian);
  objb::putWord(image, 0x14, m.clock, b.codeEndian);
  objb::putWord(image, 0x18, m.loadBase + 0x10, b.codeEndian);
  return image;
}

}  // namespace qvobjtest
