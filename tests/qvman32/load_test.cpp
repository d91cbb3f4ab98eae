// Executable loading against a driver whose SDRAM is real memory: the image lands at the load base,
// the load notice carries the executable's byte order and interface version, and every refusal
// leaves SDRAM untouched.
#include "qvman32/load.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client.h"
#include "libload/downloader.h"
#include "objbuilder/object.h"
#include "objbuilder/words.h"
#include "qv_tempfile.h"
#include "qvman32/driver_backend.h"
#include "qvman32/errors.h"
#include "qvman32/qvman.h"
#include "test_support.h"

namespace {

// The SDRAM window's physical base and its 64 KiB length; the helpers below turn a physical
// address into an offset into RamDriver::sdram by subtracting kPhysical.
constexpr std::uint32_t kPhysical = 0x10000000, kLength = 0x10000;

// One device whose SDRAM window is an anonymous mapping, and the requests it saw.
struct RamDriver {
  // Static because the backend hooks are plain functions with no context argument; the constructor
  // sets it and the destructor clears it, so only one RamDriver may exist at a time.
  static RamDriver* current;
  std::uint8_t* sdram = nullptr;
  // Request codes in arrival order; SetUp clears them after the open, so a test sees only the
  // requests its load made.
  std::vector<std::uint32_t> codes;
  // A copy of the most recent load-notice block the library sent.
  LoadNoticeBlock notice{};
  // Reported to the library as the shared area address, and expected in the executable's
  // _QVManShared slot.
  std::uint32_t sharedArea = 0x10008000;
  // The first mmap returns the prepared SDRAM buffer and every later one returns fresh anonymous
  // memory, so the first window the library maps becomes SDRAM.
  int mappedCount = 0;

  // Only a path containing "qv0" opens, as descriptor 77; every other node reads as missing, so
  // the library sees exactly one device.
  static int open(const char* path, int) { return std::strstr(path, "qv0") ? 77 : -1; }
  // The argument is a DriverCall whose request holds the code and the block; each code is recorded
  // before it is answered.
  static int ioctl(int, unsigned long, void* argument) {
    auto* call = static_cast<DriverCall*>(argument);
    RamDriver& d = *current;
    d.codes.push_back(call->request->code);
    void* block = call->request->block;
    switch (call->request->code) {
      case kReqDSPGetInfo: {
        auto* b = static_cast<InfoBlock*>(block);
        b->status = 0;
        // The record is zeroed so that only the fields set here reach the library.
        std::memset(&b->info, 0, sizeof b->info);
        b->info.sdramPhysical = kPhysical;
        b->info.sdramLength = kLength;
        b->info.mmioPhysical = 0xEFE00000;
        b->info.mmioLength = 0x1000;
        break;
      }
      case kReqDSPGetInternalInfo: {
        auto* b = static_cast<InternalInfoBlock*>(block);
        b->status = 0;
        std::memset(&b->info, 0, sizeof b->info);
        b->info.sharedAreaAddress = d.sharedArea;
        break;
      }
      // The notice is only copied; its status word is left as the library wrote it.
      case kReqDSPLoad:
        d.notice = *static_cast<LoadNoticeBlock*>(block);
        break;
      default:
        // Any other request, such as mapping or unmapping SDRAM, is answered as a plain block with
        // a success status.
        static_cast<SimpleBlock*>(block)->status = 0;
    }
    return 0;
  }
  // Only the length is used; the protection, flags, descriptor and offset the library passes are
  // ignored.
  static void* mmap(std::size_t length, int, int, int, off_t) {
    RamDriver& d = *current;
    return d.mappedCount++ == 0 ? d.sdram : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }

  // Routes the library's open, ioctl and mmap calls to the static hooks above.
  QvDriverBackend backend{"ram", open, ioctl, mmap};
  const QvDriverBackend* previous;

  // SDRAM is filled with 0xAB so that untouched() can detect any write; the device tables are
  // reset and the backend installed before Init_QVMan_API_Lib, so the devices are opened through
  // this driver.
  RamDriver() {
    sdram = static_cast<std::uint8_t*>(::mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    std::memset(sdram, 0xAB, kLength);
    current = this;
    qvman32::resetDeviceTables();
    previous = qvmanSetDriverBackend(&backend);
    Init_QVMan_API_Lib();
  }
  // Restores the previous backend and empties the device tables, so no descriptor or mapping from
  // this driver survives into later tests.
  ~RamDriver() {
    qvmanSetDriverBackend(previous);
    qvman32::resetDeviceTables();
    current = nullptr;
  }
  // Checks every byte of the window against the 0xAB fill.
  bool untouched() const {
    for (std::uint32_t i = 0; i < kLength; ++i)
      if (sdram[i] != 0xAB) return false;
    return true;
  }
};
RamDriver* RamDriver::current = nullptr;

// A boot executable: 64 bytes of data whose first word is the address of its own word 4.
// With a boot alignment, 16 bytes of boot code of that alignment come first (the image alignment).
objb::Object executable(std::uint8_t codeEndian, std::uint16_t bootAlignment = 0, bool shared = true, bool version = false) {
  objb::Object o;
  o.header.module_type = objb::BootSegment;
  o.header.code_endian = codeEndian;
  // The boot section exists only when an alignment is given: 16 bytes of code with a dynamic-load
  // lifetime, placed ahead of the data.
  if (bootAlignment)
    o.addSection({.name = ".boot", .lifetime = objb::DynLoad, .flags = objb::kAttr0 | objb::kAttr1 | objb::kAttr7,
                  .alignment = bootAlignment, .endian = codeEndian, .is_code = 1,
                  .contents = std::vector<std::uint8_t>(16)});
  // 64 bytes of 0x11, aligned to 8, that the references below patch at offsets 0, 8 and 12.
  objb::SectionId data = o.addSection({.name = ".data", .lifetime = objb::Perm, .alignment = 8,
                                       .endian = codeEndian, .contents = std::vector<std::uint8_t>(64, 0x11)});
  // The scatter stores a 32-bit value as four single bytes, each described by a mask, a byte
  // position and a shift; little-endian puts the low byte at position 0, big-endian puts the high
  // byte there.
  objb::ScatterId word = o.addScatter(objb::Load, codeEndian == objb::LittleEndian
                                                      ? std::vector<objb::Piece>{{0xFF, 0, 0}, {0xFF00, 1, -8}, {0xFF0000, 2, -16}, {0xFF000000, 3, -24}}
                                                      : std::vector<objb::Piece>{{0xFF000000, 0, -24}, {0xFF0000, 1, -16}, {0xFF00, 2, -8}, {0xFF, 3, 0}});
  // The word at data offset 0 is relocated to the address of data offset 4, so at load base
  // kPhysical it reads kPhysical + 4.
  o.addMarkerRef(objb::StrLoad, {.scatter = word, .section = data, .location = 0, .target_section = data, .target = 4});
  // Each parameter is an unresolved global symbol marked as a download parameter, so the loader
  // supplies its value.
  auto parameter = [&](const char* name) {
    return o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, name), .scope = objb::GlobalScope,
                                    .type = objb::UnresolvedSymbol, .download_parameter = 1});
  };
  objb::SymbolId beginMem = parameter("__begin_mem");
  o.addSymRef(objb::StrLoad, {.scatter = word, .section = data, .location = 8, .symbol = beginMem});
  // Leaving out _QVManShared leaves offset 12 unpatched and triggers the linking warning that one
  // test expects.
  if (shared) {
    objb::SymbolId area = parameter("_QVManShared");
    o.addSymRef(objb::StrLoad, {.scatter = word, .section = data, .location = 12, .symbol = area});
  }
  // The version word 0x00070002 at data offset 16 is exported as __QVMan_Version; the load notice
  // is expected to read it as major 7 (high half) and minor 2 (low half).
  if (version) {
    objb::Section& d = o.at(data);
    objb::putWord(d.contents, 16, 0x00070002, codeEndian);
    o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, "__QVMan_Version"), .scope = objb::GlobalScope,
                             .type = objb::RelativeSymbol, .section = data, .offset = 16});
  }
  return o;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The etc directory lets the endianness cases write etc/qvman.ini, and QV_SYSROOT is set
    // before the open so the library looks under this root.
    qvtest::makeDirs(root / "etc");
    setenv("QV_SYSROOT", root.path().c_str(), 1);
    ASSERT_EQ(qvmanDSPOpen(0, &handle), statusSuccess);
    driver.codes.clear();
  }
  void TearDown() override { unsetenv("QV_SYSROOT"); }

  // Writes the object to a temporary file and loads it; the default address asks for the start of
  // SDRAM.
  StatusCode load(const objb::Object& o, std::uint32_t address = kQvLoadAtSdramBase) {
    qvtest::TempFile file(o.write().bytes);
    return qvmanDSPLoad(handle, address, file.path().c_str());
  }
  // Reads four bytes at a physical address inside the window and joins them in the given byte
  // order.
  std::uint32_t word(std::uint32_t physical, std::uint8_t endian) const {
    std::vector<std::uint8_t> bytes(driver.sdram + (physical - kPhysical), driver.sdram + (physical - kPhysical) + 4);
    return objb::getWord(bytes, 0, endian);
  }

  qvtest::TempDir root;
  RamDriver driver;
  std::uint32_t handle = 0;
};

TEST_F(LoadTest, TheImageLandsAtTheStartOfSdram) {
  ASSERT_EQ(load(executable(objb::LittleEndian)), statusSuccess) << qvmanGetErrorString(0);
  EXPECT_EQ(word(kPhysical, objb::LittleEndian), kPhysical + 4) << "relocated for the load base";
  EXPECT_EQ(word(kPhysical + 8, objb::LittleEndian), kPhysical) << "__begin_mem is the SDRAM base";
  EXPECT_EQ(word(kPhysical + 12, objb::LittleEndian), driver.sharedArea) << "_QVManShared";
  // A little-endian executable gives byte order 1, and with no __QVMan_Version symbol the
  // interface version is 6.3.
  EXPECT_EQ(driver.notice.byteOrder, 1u);
  EXPECT_EQ(driver.notice.interfaceMajor, 6u);
  EXPECT_EQ(driver.notice.interfaceMinor, 3u);
  // SDRAM is mapped before anything else and unmapped last.
  EXPECT_EQ(driver.codes.front(), static_cast<std::uint32_t>(kReqDSPMapSDRAM));
  EXPECT_EQ(driver.codes.back(), static_cast<std::uint32_t>(kReqDSPUnmapSDRAM));
}

TEST_F(LoadTest, TheLoadAddressIsRoundedUpToTheImageAlignment) {
  // With a 0x1000 image alignment, the request for kPhysical + 0x1001 is rounded up to kPhysical +
  // 0x2000, and the data follows the 16 bytes of boot code at kPhysical + 0x2010.
  ASSERT_EQ(load(executable(objb::LittleEndian, 0x1000), kPhysical + 0x1001), statusSuccess);
  const std::uint32_t data = kPhysical + 0x2000 + 16;  // after the boot code
  EXPECT_EQ(word(data, objb::LittleEndian), data + 4);
  EXPECT_EQ(word(data + 8, objb::LittleEndian), kPhysical + 0x2000) << "__begin_mem is the load base";
}

TEST_F(LoadTest, TheInterfaceVersionComesFromTheExecutable) {
  ASSERT_EQ(load(executable(objb::LittleEndian, 0, true, true)), statusSuccess);
  EXPECT_EQ(driver.notice.interfaceMajor, 7u);
  EXPECT_EQ(driver.notice.interfaceMinor, 2u);
}

TEST_F(LoadTest, WithoutTheSharedAreaSymbolTheLoadGoesOnWithAWarning) {
  testing::internal::CaptureStdout();
  StatusCode status = load(executable(objb::LittleEndian, 0, false));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, statusSuccess);
  // The warning goes to stdout and the load still reports success.
  EXPECT_EQ(out, "Quorvex Manager: Warning: Target Executable has not been linked with [-host Linux] or [-host WinNT]\n");
}

TEST_F(LoadTest, RefusalsLeaveSdramUntouched) {
  struct Case {
    const char* name;
    objb::Object object;
    std::uint32_t address;
    const char* config;
    StatusCode expected;
  };
  // With no configuration only little-endian executables load, and DefaultEndianess=0 makes
  // little-endian the refused order; a 64-byte image starting 16 bytes before the window end, or
  // below the window, gives the downloader's too-small status offset by 112.
  const Case cases[] = {
      {"big-endian executable, no configuration", executable(objb::BigEndian), kQvLoadAtSdramBase, nullptr,
       statusExecutableFileWrongEndianness},
      {"little-endian executable, big-endian configured", executable(objb::LittleEndian), kQvLoadAtSdramBase,
       "[QVMAN]\nDefaultEndianess=0\n", statusExecutableFileWrongEndianness},
      {"image beyond the SDRAM window", executable(objb::LittleEndian), kPhysical + kLength - 16, nullptr,
       static_cast<StatusCode>(112 + QVDwnLdr_SdramTooSmall)},
      {"image below the SDRAM window", executable(objb::LittleEndian), kPhysical - 0x100, nullptr,
       static_cast<StatusCode>(112 + QVDwnLdr_SdramTooSmall)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes or removes the configuration itself, so no earlier case's setting carries
    // over.
    if (c.config) qvtest::writeFile(root / "etc/qvman.ini", c.config);
    else std::remove((root / "etc/qvman.ini").c_str());
    EXPECT_EQ(load(c.object, c.address), c.expected);
    EXPECT_TRUE(driver.untouched());
    // Even a refused load ends by unmapping SDRAM.
    EXPECT_EQ(driver.codes.back(), static_cast<std::uint32_t>(kReqDSPUnmapSDRAM));
  }
  std::remove((root / "etc/qvman.ini").c_str());
  // A missing file gives downloader error ReadingFailed plus 112, and afterwards 114 still reads
  // as the downloader's own text, so no fatal report is left pending.
  EXPECT_EQ(qvmanDSPLoad(handle, kQvLoadAtSdramBase, "/nonexistent.out"), 112 + QVDwnLdr_ReadingFailed);
  EXPECT_STREQ(qvmanGetErrorString(114), "reading object failed");
}

// On success the module type and code byte order are read from the header, with AppSegment reading
// as 3 and big-endian as 0; a 100-byte file of ones and a missing file both give 0.
TEST(ImageInfo, ReadsTheHeaderBytes) {
  objb::Object o = executable(objb::BigEndian);
  o.header.module_type = objb::AppSegment;
  qvtest::TempFile file(o.write().bytes);
  std::int32_t type = -1, endian = -1;
  EXPECT_EQ(qvmanGetImageInfo(file.path().c_str(), &type, &endian), 1);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(endian, 0);
  qvtest::TempFile shortFile(std::vector<std::uint8_t>(100, 1));
  EXPECT_EQ(qvmanGetImageInfo(shortFile.path().c_str(), &type, &endian), 0);
  EXPECT_EQ(qvmanGetImageInfo("/nonexistent", &type, &endian), 0);
}

}  // namespace
