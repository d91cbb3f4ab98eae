// The debug buffers as host addresses in the SDRAM window, and the debug print.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qvman32/objects.h"
#include "qvman32/qvman.h"
#include "recording_driver.h"

namespace {

using qvtest::blockAs;
using qvtest::RecordingDriver;

using BuffersCall = StatusCode (*)(std::uint32_t, std::uintptr_t*, std::uint32_t*, std::uintptr_t*, std::uint32_t*);

// Answers device-information requests with a 16 MiB SDRAM length and a 2 MiB MMIO length, and
// treats every other request as a debug buffers block filled from the fields below, so each test
// sets those fields before it calls.
class DebugBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    Init_QVMan_API_Lib();
    // The lambda captures this, so the statuses and offsets are read when the request arrives, not
    // when SetUp runs; the lambda itself always returns 0, so the outcome travels only in each
    // block's status word.
    driver.answer = [this](std::uint32_t code, void* block) {
      if (code == kReqDSPGetInfo) {
        InfoBlock& b = blockAs<InfoBlock>(block);
        b.status = infoStatus;
        b.info.sdramLength = 0x1000000;
        b.info.mmioLength = 0x200000;
      } else {
        DebugBuffersBlock& b = blockAs<DebugBuffersBlock>(block);
        b.status = buffersStatus;
        // The sizes are fixed at 0x40 and 0x80, so the size expectations hold whatever offsets a
        // case chooses.
        b.first = firstOffset, b.firstSize = 0x40, b.second = secondOffset, b.secondSize = 0x80;
      }
      return 0;
    };
  }
  RecordingDriver driver;
  std::uint32_t infoStatus = statusSuccess, buffersStatus = statusSuccess;
  std::uint32_t firstOffset = 0x100, secondOffset = 0x200;
};

TEST_F(DebugBuffers, OffsetsBecomeAddressesInTheWindowAndAZeroOffsetLeavesTheCallersValue) {
  // The device-information request makes SDRAM the recording driver's first mapping, so a buffer
  // offset of 0x100 is expected to come back as window + 0x100.
  const std::uintptr_t window = RecordingDriver::kFirstWindow;  // the first mapping: SDRAM
  struct Case {
    std::uint32_t first, second;
    std::uintptr_t firstAddress, secondAddress;
  };
  // A nonzero offset is added to the window base, while a zero offset leaves the caller's starting
  // value (0xDEAD or 0xBEEF) in place, for either buffer independently.
  const Case cases[] = {
      {0x100, 0x200, window + 0x100, window + 0x200},
      {0, 0x200, 0xDEAD, window + 0x200},
      {0x100, 0, window + 0x100, 0xBEEF},
  };
  // Both entry points share the BuffersCall signature, so the same three cases run against each.
  for (BuffersCall call : {qvmanDebugDPBuffers, qvmanDebugTargetBuffers}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (call == qvmanDebugDPBuffers ? "DP" : "Target") << " offsets " << c.first
                                      << ", " << c.second);
      firstOffset = c.first, secondOffset = c.second;
      buffersStatus = statusDebugNoDebugInformation;  // returned, after delivering
      std::uintptr_t firstAddress = 0xDEAD, secondAddress = 0xBEEF;
      std::uint32_t firstSize = 0, secondSize = 0;
      EXPECT_EQ(call(1, &firstAddress, &firstSize, &secondAddress, &secondSize), statusDebugNoDebugInformation);
      EXPECT_EQ(firstAddress, c.firstAddress);
      EXPECT_EQ(secondAddress, c.secondAddress);
      EXPECT_EQ(firstSize, 0x40u);
      EXPECT_EQ(secondSize, 0x80u);
    }
  }
}

// When the device-information request reports a failure, that status is returned and all four
// outputs keep their starting values, so nothing from the buffers block reaches the caller.
TEST_F(DebugBuffers, AFailedDeviceInformationIsReturnedWithNothingDelivered) {
  infoStatus = statusInvalidHandle;
  std::uintptr_t firstAddress = 0xDEAD, secondAddress = 0xBEEF;
  std::uint32_t firstSize = 7, secondSize = 9;
  EXPECT_EQ(qvmanDebugDPBuffers(1, &firstAddress, &firstSize, &secondAddress, &secondSize), statusInvalidHandle);
  EXPECT_EQ(firstAddress, 0xDEADu);
  EXPECT_EQ(secondAddress, 0xBEEFu);
  EXPECT_EQ(firstSize, 7u);
  EXPECT_EQ(secondSize, 9u);
}

class DebugPrintf : public ::testing::Test {
 protected:
  void SetUp() override { Init_QVMan_API_Lib(); }
  RecordingDriver driver;

  // The text and length word of the one request sent.
  void expectSent(const std::string& text) {
    // ASSERT stops the helper before the list is indexed when no request, or more than one, was
    // sent.
    ASSERT_EQ(driver.requests.size(), 1u);
    const qvtest::RecordedRequest& sent = driver.requests[0];
    EXPECT_EQ(sent.code, kReqDebugPrintf);
    // The text is read up to the first NUL from the start of the block, so this also requires the
    // library to have written a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.block.data())), text);
    // The marker sits at byte 1024, just past the 1024-byte text area, and the length word at 1028
    // counts characters without the terminator, for example 14 for "core 3: halted".
    EXPECT_EQ(sent.word(1024), kQvDebugPrintfMarker);
    EXPECT_EQ(sent.word(1028), text.size());
  }
};

TEST_F(DebugPrintf, FormatsIntoTheBlockWithMarkerAndLength) {
  EXPECT_EQ(qvmanDebugPrintf("core %d: %s", 3, "halted"), statusSuccess);
  expectSent("core 3: halted");
}

// 1023 characters plus the terminator fill the 1024-byte area exactly; "%s!" makes 1024 characters
// and 5000 is far beyond, and each of those gives an overflow status with no request sent.
TEST_F(DebugPrintf, TakesUpTo1023CharactersAndRefusesMoreWithoutARequest) {
  const std::string longest(1023, 'x');
  EXPECT_EQ(qvmanDebugPrintf("%s", longest.c_str()), statusSuccess);
  expectSent(longest);

  // Cleared so that the emptiness check below sees only the two refused calls.
  driver.requests.clear();
  EXPECT_EQ(qvmanDebugPrintf("%s!", longest.c_str()), statusStringBufferOverflow);
  EXPECT_EQ(qvmanDebugPrintf("%s", std::string(5000, 'y').c_str()), statusStringBufferOverflow);
  EXPECT_TRUE(driver.requests.empty());
}

TEST_F(DebugPrintf, ARefusedRequestGivesIoCtlFail) {
  driver.refuseAll();
  // The failed ioctl is reported on stderr with this prefix; capturing it keeps it out of the test
  // log and lets the prefix be checked.
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvmanDebugPrintf("x"), statusDeviceIoCtlFail);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("qvman32: de_cntrl: ioctl: "), std::string::npos);
}

}  // namespace
