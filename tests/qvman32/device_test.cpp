// Opening the devices, the device information with its two windows, address translation and
// validation, and version negotiation.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client.h"
#include "qvman32/qvman.h"
#include "recording_driver.h"
#include "test_support.h"

namespace {

using qvtest::blockAs;
using qvtest::RecordingDriver;

// QV_SYSROOT set to a fresh folder for the scope.
class SysRoot {
 public:
  SysRoot() { setenv("QV_SYSROOT", dir.path().c_str(), 1); }
  ~SysRoot() { unsetenv("QV_SYSROOT"); }
  qvtest::TempDir dir;
};

TEST(Init, OpensTheDeviceNodesInOrderUntilOneIsMissing) {
  SysRoot root;
  struct Case {
    int present;
    unsigned opens;  // attempts: the present ones plus the first missing one, at most ten
  };
  for (const Case c : {Case{0, 1}, Case{3, 4}, Case{9, 10}, Case{10, 10}, Case{12, 10}}) {
    SCOPED_TRACE(c.present);
    RecordingDriver driver;
    driver.devicesPresent = c.present;
    EXPECT_EQ(Init_QVMan_API_Lib(), 1);
    ASSERT_EQ(driver.openedPaths.size(), c.opens);
    for (unsigned n = 0; n < c.opens; ++n) {
      EXPECT_EQ(driver.openedPaths[n], root.dir.path() + "/dev/qv" + std::to_string(n));
      EXPECT_EQ(driver.openFlags[n], O_RDWR);
      EXPECT_EQ(qvman32::global_file_descriptor[n],
                static_cast<int>(n) < c.present ? RecordingDriver::kFirstDescriptor + static_cast<int>(n) : -1);
    }
  }
}

// With the real kernel backend: no driver behind /dev/qv0 still lets the library start, and every
// request then fails with the perror line.
TEST(Init, WithoutADriverEveryRequestFailsWithThePerrorLine) {
  struct Case {
    const char* name;
    bool plainFileAsQv0;
    int error;
  };
  for (const Case c : {Case{"no /dev/qv0", false, EBADF}, Case{"/dev/qv0 is no device", true, ENOTTY}}) {
    SCOPED_TRACE(c.name);
    SysRoot root;
    if (c.plainFileAsQv0) {
      qvtest::makeDirs(root.dir / "dev");
      qvtest::writeFile(root.dir / "dev/qv0", "");
    }
    qvman32::resetDeviceTables();
    const QvDriverBackend* previous = qvmanSetDriverBackend(&qvmanKernelBackend);
    EXPECT_EQ(Init_QVMan_API_Lib(), 1);
    std::uint32_t handle = 0x5A5A;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmanDSPOpen(0, &handle), statusDeviceIoCtlFail);
    // qemu's user mode answers an ioctl number it does not know with ENOSYS itself, before the
    // kernel sees the descriptor.
    const std::string said = testing::internal::GetCapturedStderr();
    const std::string prefix = "qvman32: de_cntrl: ioctl: ";
    EXPECT_TRUE(said == prefix + std::strerror(c.error) + "\n" || said == prefix + std::strerror(ENOSYS) + "\n")
        << said;
    EXPECT_EQ(handle, 0x5A5Au);
    qvmanSetDriverBackend(previous);
    for (int fd : qvman32::global_file_descriptor)
      if (fd >= 0) close(fd);
    qvman32::resetDeviceTables();
  }
}

// A driver that describes device n as a 16 MiB SDRAM window at 0x10000000 and a 2 MiB MMIO window.
class DeviceInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver.devicesPresent = 3;
    Init_QVMan_API_Lib();
    driver.answer = [this](std::uint32_t code, void* block) {
      if (code != kReqDSPGetInfo) return 0;
      InfoBlock& b = blockAs<InfoBlock>(block);
      b.status = status;
      b.info.sdramAddress = 0x1234;  // overwritten by the library
      b.info.sdramPhysical = 0x10000000;
      b.info.sdramLength = 0x1000000;
      b.info.mmioAddress = 0x5678;
      b.info.mmioPhysical = 0xEFE00000;
      b.info.mmioLength = 0x200000;
      b.info.word6 = 0x66;
      b.info.deviceNumber = b.handle - 0x100;  // handle 0x100 + n is device n
      b.info.word9_20[11] = 0x2020;
      return 0;
    };
  }
  RecordingDriver driver;
  std::uint32_t status = statusSuccess;
};

TEST_F(DeviceInfoTest, MapsEachDevicesWindowsOnceThroughItsOwnDescriptor) {
  status = statusMessageQueueEmptyError;  // passed through, and no reason not to map
  DeviceInfo first{}, again{}, other{};
  EXPECT_EQ(qvmanDSPGetInfo(0x101, &first), statusMessageQueueEmptyError);
  EXPECT_EQ(qvmanDSPGetInfo(0x101, &again), statusMessageQueueEmptyError);
  EXPECT_EQ(qvmanDSPGetInfo(0x102, &other), statusMessageQueueEmptyError);

  ASSERT_EQ(driver.mappings.size(), 4u);  // two per device, none for the repeated call
  const std::size_t lengths[] = {0x1000000, 0x200000, 0x1000000, 0x200000};
  const int fds[] = {101, 101, 102, 102};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(driver.mappings[i].length, lengths[i]);  // SDRAM first, then MMIO
    EXPECT_EQ(driver.mappings[i].fd, fds[i]);
    EXPECT_EQ(driver.mappings[i].prot, PROT_READ | PROT_WRITE);
    EXPECT_EQ(driver.mappings[i].flags, MAP_SHARED);
    EXPECT_EQ(driver.mappings[i].offset, 0);
  }
  EXPECT_EQ(first.sdramAddress, RecordingDriver::kFirstWindow);
  EXPECT_EQ(first.mmioAddress, RecordingDriver::kFirstWindow + 0x1000000);
  EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
  EXPECT_EQ(other.sdramAddress, RecordingDriver::kFirstWindow + 0x2000000);
  // Everything else is the driver's record, unchanged.
  EXPECT_EQ(first.sdramPhysical, 0x10000000u);
  EXPECT_EQ(first.mmioPhysical, 0xEFE00000u);
  EXPECT_EQ(first.word6, 0x66u);
  EXPECT_EQ(first.deviceNumber, 1u);
  EXPECT_EQ(first.word9_20[11], 0x2020u);
}

TEST_F(DeviceInfoTest, AFailedMappingIsReportedOnceAndLeavesAllOnes) {
  driver.mappingError = ENOMEM;
  DeviceInfo info{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvmanDSPGetInfo(0x100, &info), statusSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qvmanDSPGetInfo: mmap failed for SDRAM.... errno = 12 \n"
            "qvmanDSPGetInfo: mmap failed for MMIO... errno =  12 \n");
  EXPECT_EQ(info.sdramAddress, reinterpret_cast<std::uintptr_t>(MAP_FAILED));
  EXPECT_EQ(info.mmioAddress, reinterpret_cast<std::uintptr_t>(MAP_FAILED));

  // Not attempted again for the same device.
  driver.mappingError = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvmanDSPGetInfo(0x100, &info), statusSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(driver.mappings.size(), 2u);
  EXPECT_EQ(info.sdramAddress, reinterpret_cast<std::uintptr_t>(MAP_FAILED));
}

TEST_F(DeviceInfoTest, ADeviceNumberBeyondTheTablesMapsNothing) {
  DeviceInfo info{};
  info.sdramPhysical = 0xAAAA;
  EXPECT_EQ(qvmanDSPGetInfo(0x100 + kQvMaxDevices, &info), statusDSPNumberOutofRange);
  EXPECT_EQ(qvmanDSPGetInfo(0x100 - 1, &info), statusDSPNumberOutofRange);  // wraps to 0xFFFFFFFF
  EXPECT_TRUE(driver.mappings.empty());
  EXPECT_EQ(info.sdramPhysical, 0xAAAAu);
}

TEST(AddressTranslation, PhysicalAndMappedAddressesRoundTrip) {
  DeviceInfo info{};
  info.sdramPhysical = 0x10000000;
  info.sdramLength = 0x1000000;
  info.sdramAddress = static_cast<std::uintptr_t>(0x7F000000);
  EXPECT_EQ(qvmanPhysicalToMapped(&info, 0x10000010), 0x7F000010u);
  EXPECT_EQ(qvmanMappedToPhysical(&info, 0x7F000010), 0x10000010u);
  for (std::uint32_t p : {0x10000000u, 0x10FFFFFFu, 0x0u, 0x0FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(qvmanMappedToPhysical(&info, qvmanPhysicalToMapped(&info, p)), p);
  }
}

TEST(AddressTranslation, ValidationAcceptsExactlyTheRangesInsideSdram) {
  struct Case {
    std::uint32_t base, length;  // the window
    std::uint32_t address, size;
    int valid;
  };
  const std::uint32_t B = 0x10000000, L = 0x1000000;
  const Case cases[] = {
      {B, L, B - 1, 0, 0},          // below the window
      {B, L, B - 1, 2, 0},          // starts below, ends inside
      {B, L, B, 0, 1},              // empty range at the start
      {B, L, B, L, 1},              // the whole window
      {B, L, B, L + 1, 0},          // one byte too many
      {B, L, B + L - 1, 1, 1},      // the last byte
      {B, L, B + L - 1, 2, 0},      // past the last byte
      {B, L, B + L, 0, 0},          // starts just past the window
      {B, L, B + 1, 0xFFFFFFFF, 0}, // a length whose end wraps around
      {0xFF000000, 0x1000000, 0xFFFFFFFF, 1, 1},  // a window at the top of the address space
      {0xFF000000, 0x1000000, 0xFFFFFFFF, 2, 0},
      {B, 0, B, 0, 0},              // an empty window holds nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "window " << c.base << "+" << c.length << ", range " << c.address
                                    << "+" << c.size);
    DeviceInfo info{};
    info.sdramPhysical = c.base;
    info.sdramLength = c.length;
    EXPECT_EQ(qvmanValidateAddressAndLength(&info, c.address, c.size), c.valid);
  }
}

TEST(VersionNegotiation, TheLibraryComparesMajorThenMinor) {
  struct Case {
    std::uint32_t component;
    VersionRecord caller;
    std::uint32_t result;
    VersionRecord after;
  };
  const Case cases[] = {
      {2, {6, 3, 0}, statusSuccess, {6, 3, 8}},
      {0xFFFFFFFF, {6, 3, 99}, statusSuccess, {6, 3, 8}},
      {2, {6, 2, 8}, statusMinorVersionError, {6, 3, 8}},
      {2, {5, 3, 8}, statusMajorVersionError, {6, 3, 8}},
      {2, {5, 2, 8}, statusMajorVersionError, {6, 3, 8}},  // major is compared first
      {7, {1, 2, 3}, statusUnknownComponent, {1, 2, 3}},
      {0, {1, 2, 3}, statusUnknownComponent, {1, 2, 3}},
  };
  RecordingDriver driver;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "component " << c.component << ", caller " << c.caller.major << "."
                                    << c.caller.minor);
    VersionRecord version = c.caller;
    EXPECT_EQ(qvmanNegotiateVersion(c.component, &version), c.result);
    EXPECT_EQ(version.major, c.after.major);
    EXPECT_EQ(version.minor, c.after.minor);
    EXPECT_EQ(version.build, c.after.build);
  }
  EXPECT_TRUE(driver.requests.empty());  // only component 1 asks the driver
}

TEST(VersionNegotiation, TheDriversAnswerReplacesTheRecordOnlyWhenTheRequestWasMade) {
  RecordingDriver driver;
  Init_QVMan_API_Lib();
  driver.answer = [](std::uint32_t, void* block) {
    VersionBlock& b = blockAs<VersionBlock>(block);
    b.status = statusMinorVersionError;
    b.minor = 4;
    return 0;
  };
  VersionRecord version{6, 3, 8};
  EXPECT_EQ(qvmanNegotiateVersion(1, &version), statusMinorVersionError);
  EXPECT_EQ(version.major, 6u);
  EXPECT_EQ(version.minor, 4u);
  EXPECT_EQ(version.build, 8u);

  driver.refuseAll();
  version = {6, 3, 8};
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvmanNegotiateVersion(1, &version), statusDeviceIoCtlFail);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(version.minor, 3u);
}

TEST(Versions, AreTheLibrarysConstants) {
  EXPECT_EQ(verGetFileMajorVersion(), 6);
  EXPECT_EQ(verGetFileMinorVersion(), 3);
  EXPECT_EQ(verGetFileBuildVersion(), 8);
  EXPECT_EQ(verGetProductMajorVersion(), 6);
  EXPECT_EQ(verGetProductMinorVersion(), 3);
  EXPECT_STREQ(verGetFileVersionString(), "6.3.8");
  EXPECT_STREQ(verGetProductVersionString(), "KSX 4.1 SP 1: v6.3.8");
}

}  // namespace
