// Every request on the wire, and the result rule of every operation: what the driver receives, what
// the caller gets when the driver refuses, and what it gets when the driver answers with a status.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qvman32/objects.h"
#include "qvman32/qvman.h"
#include "recording_driver.h"

namespace {

using qvtest::blockAs;
using qvtest::RecordingDriver;

// Everything an operation may deliver to its caller, filled with a pattern before each call so that a
// write shows.
struct Outs {
  // These are the output slots of every operation, shared between operations that deliver values
  // of the same kind.
  std::uint32_t handle, size, address, word, words[4];
  std::uintptr_t hostAddresses[2];
  VersionRecord version;
  DeviceInfo info;
  DeviceInternalInfo internal;
  std::uint8_t packet[kQvMessageSize];

  // The memset covers padding too. Because untouched compares the whole object byte for byte
  // against a fresh instance, any write to any slot shows, unless it writes the pattern itself.
  Outs() { std::memset(this, 0xA5, sizeof *this); }
  bool untouched() const {
    Outs pristine;
    return std::memcmp(this, &pristine, sizeof *this) == 0;
  }
};

// One request as the driver should receive it: the whole block is compared, zeros except the given
// 32-bit words and the name (copied with its NUL at offset 8).
struct Expected {
  // The code chooses the block length through blockSize. The words and the name are laid over a
  // block of zeros.
  std::uint32_t code;
  std::vector<std::pair<std::size_t, std::uint32_t>> words;
  const char* name = nullptr;

  std::vector<std::uint8_t> block() const {
    std::vector<std::uint8_t> bytes(qvtest::blockSize(code), 0);
    // Each pair writes one 32-bit value, in native byte order, at its offset.
    for (auto [offset, value] : words) std::memcpy(bytes.data() + offset, &value, sizeof value);
    // The name is written at offset 8 together with its NUL. For example, "frames" fills bytes 8
    // through 14.
    if (name) std::memcpy(bytes.data() + 8, name, std::strlen(name) + 1);
    return bytes;
  }
};

// call runs the operation on an Outs and returns its result. By default, a refused request is
// expected to give statusDeviceIoCtlFail. DSPGetNum overrides this with 0.
struct Operation {
  const char* name;
  std::function<std::uint32_t(Outs&)> call;
  std::vector<Expected> requests;  // in order
  std::uint32_t resultWhenRefused = statusDeviceIoCtlFail;
};

// The bytes are distinct and non-zero, so a packet copied to the wrong offset or cut short does
// not match.
const std::uint8_t kPacket[kQvMessageSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                              13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// Splits kPacket into 32-bit words, each placed at its offset plus at. For example, with at = 8
// the first pair is offset 8 holding bytes 1, 2, 3, 4 read in native order.
std::vector<std::pair<std::size_t, std::uint32_t>> packetWords(std::size_t at) {
  std::vector<std::pair<std::size_t, std::uint32_t>> words;
  for (std::size_t i = 0; i < kQvMessageSize; i += 4) {
    std::uint32_t w;
    std::memcpy(&w, kPacket + i, 4);
    words.push_back({at + i, w});
  }
  return words;
}

// Every operation that reaches the driver, with distinct arguments.
std::vector<Operation> operations() {
  // This is the offset of the handle in the device-information block, which is request 23. Several
  // operations send that request first.
  const std::size_t infoHandle = offsetof(InfoBlock, handle);
  // The MessageSend block has its handle at offset 4, and the packet starts at offset 8.
  auto packetIn = packetWords(8);
  packetIn.insert(packetIn.begin(), {4, 0x59});
  // Some expectations here are less obvious. NegotiateVersion sends the 0xA5 pattern because the
  // caller's version record goes out as input. The shared-memory and debug-buffer operations make
  // two requests in the listed order. OpenOnHost sends its status word already set to
  // statusDeviceIoCtlFail. DebugOptions reads the internal information and then writes it.
  return {
      {"NegotiateVersion", [](Outs& o) { return qvmanNegotiateVersion(1, &o.version); },  // the pattern is sent
       {{1, {{4, 1}, {8, 0xA5A5A5A5}, {12, 0xA5A5A5A5}, {16, 0xA5A5A5A5}}}}},
      {"DSPGetNum", [](Outs&) { return qvmanDSPGetNum(); }, {{16, {}}}, 0},
      {"DSPOpen", [](Outs& o) { return qvmanDSPOpen(3, &o.handle); }, {{17, {{4, 3}}}}},
      {"DSPClose", [](Outs&) { return qvmanDSPClose(0x51); }, {{18, {{4, 0x51}}}}},
      {"DSPStart", [](Outs&) { return qvmanDSPStart(0x52); }, {{20, {{4, 0x52}}}}},
      {"DSPStop", [](Outs&) { return qvmanDSPStop(0x52); }, {{21, {{4, 0x52}}}}},
      {"DSPReset", [](Outs&) { return qvmanDSPReset(0x52); }, {{22, {{4, 0x52}}}}},
      {"DSPGetInfo", [](Outs& o) { return qvmanDSPGetInfo(0x53, &o.info); }, {{23, {{infoHandle, 0x53}}}}},
      {"DSPGetStatus", [](Outs& o) { return qvmanDSPGetStatus(0x54, &o.word); }, {{24, {{4, 0x54}}}}},
      {"DSPGetEndianess", [](Outs& o) { return qvmanDSPGetEndianess(0x54, &o.word); }, {{27, {{4, 0x54}}}}},
      {"DSPGetInternalInfo", [](Outs& o) { return qvmanDSPGetInternalInfo(0x55, &o.internal); },
       {{25, {{4, 0x55}}}}},
      {"DSPSetInternalInfo",
       [](Outs&) {
         // These nine values go out as the words at offsets 8 through 40 of request 26.
         const DeviceInternalInfo info{1, 2, 3, 4, 5, 6, 7, 8, 9};
         return qvmanDSPSetInternalInfo(0x56, &info);
       },
       {{26, {{4, 0x56}, {8, 1}, {12, 2}, {16, 3}, {20, 4}, {24, 5}, {28, 6}, {32, 7}, {36, 8}, {40, 9}}}}},
      {"DSPMapSDRAM", [](Outs&) { return qvmanDSPMapSDRAM(0x57); }, {{178, {{4, 0x57}}}}},
      {"DSPUnmapSDRAM", [](Outs&) { return qvmanDSPUnmapSDRAM(0x57); }, {{179, {{4, 0x57}}}}},
      {"MessageCreate", [](Outs& o) { return qvmanMessageCreate(0x58, "CRunTime", 0x61, 2, &o.handle); },
       {{48, {{4, 0x58}, {24, 0x61}, {28, 2}}, "CRunTime"}}},
      {"MessageDestroy", [](Outs&) { return qvmanMessageDestroy(0x62); }, {{49, {{4, 0x62}}}}},
      {"MessageSend", [](Outs&) { return qvmanMessageSend(0x59, kPacket); }, {{50, packetIn}}},
      {"MessageReceive", [](Outs& o) { return qvmanMessageReceive(0x5A, o.packet); }, {{51, {{4, 0x5A}}}}},
      {"SharedMemoryCreate",
       [](Outs& o) { return qvmanSharedMemoryCreate(0x5B, "frames", 0x4000, &o.handle, &o.address); },
       {{23, {{infoHandle, 0x5B}}}, {64, {{4, 0x5B}, {24, 0x4000}}, "frames"}}},
      {"SharedMemoryOpenOnHost",
       [](Outs& o) { return qvmanSharedMemoryOpenOnHost(0x5F, "frames", &o.size, &o.handle, &o.address); },
       {{23, {{infoHandle, 0x5F}}}, {228, {{0, statusDeviceIoCtlFail}, {4, 0x5F}}, "frames"}}},
      {"SharedMemoryGetAddress", [](Outs& o) { return qvmanSharedMemoryGetAddress(0x63, &o.address); },
       {{68, {{4, 0x63}}}}},
      {"SharedMemoryDestroy", [](Outs&) { return qvmanSharedMemoryDestroy(0x63); }, {{65, {{4, 0x63}}}}},
      {"DebugOptions", [](Outs&) { return qvmanDebugOptions(0x60, 0xABC); },
       {{25, {{4, 0x60}}}, {26, {{4, 0x60}, {16, 0xABC}}}}},
      {"DebugDPBuffers",
       [](Outs& o) {
         // The DP-buffer request, 144, goes out before the device-information request, which is
         // the reverse of the shared-memory operations.
         return qvmanDebugDPBuffers(0x5C, &o.hostAddresses[0], &o.words[0], &o.hostAddresses[1], &o.words[1]);
       },
       {{144, {{4, 0x5C}}}, {23, {{infoHandle, 0x5C}}}}},
      {"DebugTargetBuffers",
       [](Outs& o) {
         return qvmanDebugTargetBuffers(0x5C, &o.hostAddresses[0], &o.words[0], &o.hostAddresses[1], &o.words[1]);
       },
       {{146, {{4, 0x5C}}}, {23, {{infoHandle, 0x5C}}}}},
      {"DebugHostBuffers",
       [](Outs& o) { return qvmanDebugHostBuffers(&o.words[0], &o.words[1], &o.words[2], &o.words[3]); },
       {{145, {}}}},
      {"EventCreate", [](Outs& o) { return qvmanEventCreate(0x5D, "QV_FB", 0x5E, 2, &o.handle); },
       {{160, {{4, 0x5D}, {24, 0x5E}, {28, 2}}, "QV_FB"}}},
      {"EventDestroy", [](Outs&) { return qvmanEventDestroy(0x64); }, {{161, {{4, 0x64}}}}},
      {"EventSignal", [](Outs&) { return qvmanEventSignal(0x64); }, {{162, {{4, 0x64}}}}},
      {"SyncObjCreate", [](Outs& o) { return qvmanSyncObjCreate(&o.handle); }, {{224, {}}}},
      {"SyncObjWait", [](Outs&) { return qvmanSyncObjWait(0x65); }, {{225, {{4, 0x65}}}}},
      {"SyncObjSignal", [](Outs&) { return qvmanSyncObjSignal(0x65); }, {{226, {{4, 0x65}}}}},
      {"SyncObjDelete", [](Outs&) { return qvmanSyncObjDelete(0x65); }, {{227, {{4, 0x65}}}}},
  };
}

// The driver member is built before SetUp, so the library is initialised with the recording
// backend and fresh tables. Any opens made during initialisation are then cleared, so tests see
// only later opens.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    Init_QVMan_API_Lib();
    driver.openedPaths.clear();
  }
  RecordingDriver driver;
};

// For each operation, the test checks the number of requests, the code of each, and each whole
// block byte for byte. It also checks the descriptor of the first open (100), the caller's pid,
// and a zero reserved word.
TEST_F(Requests, EveryOperationSendsItsCodeAndBlock) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    driver.requests.clear();
    Outs outs;
    op.call(outs);
    ASSERT_EQ(driver.requests.size(), op.requests.size());
    for (std::size_t i = 0; i < op.requests.size(); ++i) {
      SCOPED_TRACE(i);
      const qvtest::RecordedRequest& got = driver.requests[i];
      EXPECT_EQ(got.code, op.requests[i].code);
      EXPECT_EQ(got.block, op.requests[i].block());
      // Every request travels through /dev/qv0, whatever device it concerns.
      EXPECT_EQ(got.fd, RecordingDriver::kFirstDescriptor);
      EXPECT_EQ(got.pid, getpid());
      EXPECT_EQ(got.reserved, 0);
    }
  }
}

// refuseAll makes every ioctl return -1 with EIO. The expected line is the perror form of the
// client's tag followed by strerror(EIO).
TEST_F(Requests, ARefusedRequestGivesIoCtlFailDeliversNothingAndSaysWhy) {
  driver.refuseAll(EIO);
  const std::string line = std::string("qvman32: de_cntrl: ioctl: ") + std::strerror(EIO) + "\n";
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    driver.requests.clear();
    Outs outs;
    testing::internal::CaptureStderr();
    const std::uint32_t result = op.call(outs);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    EXPECT_EQ(result, op.resultWhenRefused);
    EXPECT_TRUE(outs.untouched());
    EXPECT_EQ(driver.requests.size(), 1u);  // a refused first request ends the operation
    EXPECT_TRUE(driver.mappings.empty());
  }
}

// The driver carries every request out with status 163 and these outputs.
constexpr std::uint32_t kDriverStatus = statusNameSpaceNameConflict;

// The status goes into the first 32-bit word of every block except DebugPrintf's. The code's
// outputs are then filled in, and 0 is returned so that every request counts as carried out.
int answerWithOutputs(std::uint32_t code, void* block) {
  if (code != kReqDebugPrintf) blockAs<std::uint32_t>(block) = kDriverStatus;
  switch (code) {
    case kReqNegotiateVersion: {
      auto& b = blockAs<VersionBlock>(block);
      b.major = 7, b.minor = 1, b.build = 2;
      break;
    }
    case kReqDSPGetNum: blockAs<CountBlock>(block).count = 3; break;
    case kReqDSPOpen: blockAs<OpenBlock>(block).handle = 0x1117; break;
    case kReqDSPGetStatus: blockAs<WordBlock>(block).word = 0x2424; break;
    case kReqDSPGetEndianess: blockAs<WordBlock>(block).word = 0x2727; break;
    case kReqDSPGetInternalInfo: blockAs<InternalInfoBlock>(block).info = {11, 12, 13, 14, 15, 16, 17, 18, 19}; break;
    case kReqMessageCreate: blockAs<CreateBlock>(block).handle = 0x4848; break;
    case kReqEventCreate: blockAs<CreateBlock>(block).handle = 0xA0A0; break;
    case kReqMessageReceive: std::memcpy(blockAs<MessageBlock>(block).packet, kPacket, kQvMessageSize); break;
    case kReqSharedMemoryCreate:
    case kReqSharedMemoryOpenOnHost: {
      auto& b = blockAs<SharedMemoryBlock>(block);
      b.size = 0x1000, b.handle = 0x6464, b.address = 0x10F00000;
      break;
    }
    case kReqSharedMemoryGetAddress: blockAs<AddressBlock>(block).address = 0x10E00000; break;
    case kReqDebugHostBuffers: {
      auto& b = blockAs<DebugBuffersBlock>(block);
      b.first = 0x1450, b.firstSize = 0x10, b.second = 0x1460, b.secondSize = 0x20;
      break;
    }
    case kReqSyncObjCreate: blockAs<SyncObjCreateBlock>(block).handle = 0xE0E0; break;
  }
  return 0;
}

// Each case gives the result the caller must see when the driver succeeds with status 163. In two
// cases this differs from the driver's status: DSPGetNum returns the count (3), and DSPGetStatus
// and DSPGetEndianess return statusSuccess.
TEST_F(Requests, AnAnsweredRequestGivesTheDriversStatusAndItsOutputs) {
  driver.answer = answerWithOutputs;
  struct Case {
    const char* name;
    std::function<std::uint32_t(Outs&)> call;
    std::uint32_t result;
    std::function<void(const Outs&)> check;
  };
  // NegotiateVersion sets the caller's record first, so the check shows that the driver's 7.1.2
  // replaced the caller's 6.3.8.
  const Case cases[] = {
      {"NegotiateVersion", [](Outs& o) { o.version = {6, 3, 8}; return qvmanNegotiateVersion(1, &o.version); },
       kDriverStatus,
       [](const Outs& o) {
         EXPECT_EQ(o.version.major, 7u);
         EXPECT_EQ(o.version.minor, 1u);
         EXPECT_EQ(o.version.build, 2u);
       }},
      {"DSPGetNum: a count, not a status", [](Outs&) { return qvmanDSPGetNum(); }, 3, [](const Outs&) {}},
      {"DSPOpen", [](Outs& o) { return qvmanDSPOpen(0, &o.handle); }, kDriverStatus,
       [](const Outs& o) { EXPECT_EQ(o.handle, 0x1117u); }},
      {"DSPClose", [](Outs&) { return qvmanDSPClose(1); }, kDriverStatus, [](const Outs&) {}},
      {"DSPStart", [](Outs&) { return qvmanDSPStart(1); }, kDriverStatus, [](const Outs&) {}},
      {"DSPGetStatus: success whatever the driver says", [](Outs& o) { return qvmanDSPGetStatus(1, &o.word); },
       statusSuccess, [](const Outs& o) { EXPECT_EQ(o.word, 0x2424u); }},
      {"DSPGetEndianess: success whatever the driver says",
       [](Outs& o) { return qvmanDSPGetEndianess(1, &o.word); }, statusSuccess,
       [](const Outs& o) { EXPECT_EQ(o.word, 0x2727u); }},
      {"DSPGetInternalInfo", [](Outs& o) { return qvmanDSPGetInternalInfo(1, &o.internal); }, kDriverStatus,
       [](const Outs& o) {
         const DeviceInternalInfo expected{11, 12, 13, 14, 15, 16, 17, 18, 19};
         EXPECT_EQ(std::memcmp(&o.internal, &expected, sizeof expected), 0);
       }},
      {"MessageCreate", [](Outs& o) { return qvmanMessageCreate(1, "m", 2, 2, &o.handle); }, kDriverStatus,
       [](const Outs& o) { EXPECT_EQ(o.handle, 0x4848u); }},
      {"MessageReceive", [](Outs& o) { return qvmanMessageReceive(1, o.packet); }, kDriverStatus,
       [](const Outs& o) { EXPECT_EQ(std::memcmp(o.packet, kPacket, kQvMessageSize), 0); }},
      {"EventCreate", [](Outs& o) { return qvmanEventCreate(1, "e", 2, 2, &o.handle); }, kDriverStatus,
       [](const Outs& o) { EXPECT_EQ(o.handle, 0xA0A0u); }},
      {"SyncObjCreate", [](Outs& o) { return qvmanSyncObjCreate(&o.handle); }, kDriverStatus,
       [](const Outs& o) { EXPECT_EQ(o.handle, 0xE0E0u); }},
      {"SharedMemoryCreate", [](Outs& o) { return qvmanSharedMemoryCreate(1, "s", 64, &o.handle, &o.address); },
       kDriverStatus,
       [](const Outs& o) {
         EXPECT_EQ(o.handle, 0x6464u);
         EXPECT_EQ(o.address, 0x10F00000u);
       }},
      {"SharedMemoryOpenOnHost: nothing unless success",
       [](Outs& o) { return qvmanSharedMemoryOpenOnHost(1, "s", &o.size, &o.handle, &o.address); },
       kDriverStatus, [](const Outs& o) { EXPECT_TRUE(o.untouched()); }},
      {"SharedMemoryGetAddress", [](Outs& o) { return qvmanSharedMemoryGetAddress(1, &o.address); },
       kDriverStatus, [](const Outs& o) { EXPECT_EQ(o.address, 0x10E00000u); }},
      {"DebugHostBuffers",
       [](Outs& o) { return qvmanDebugHostBuffers(&o.words[0], &o.words[1], &o.words[2], &o.words[3]); },
       kDriverStatus,
       [](const Outs& o) {
         EXPECT_EQ(o.words[0], 0x1450u);
         EXPECT_EQ(o.words[1], 0x10u);
         EXPECT_EQ(o.words[2], 0x1460u);
         EXPECT_EQ(o.words[3], 0x20u);
       }},
      {"DebugOptions: a failed read is not written back", [](Outs&) { return qvmanDebugOptions(1, 5); },
       kDriverStatus, [](const Outs&) {}},
  };
  // Each case starts from a fresh, fully patterned Outs. driver.requests accumulates across cases,
  // so the last request belongs to the last case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outs outs;
    EXPECT_EQ(c.call(outs), c.result);
    c.check(outs);
  }
  // The failed read of the internal information ended qvmanDebugOptions before a write.
  EXPECT_EQ(driver.requests.back().code, kReqDSPGetInternalInfo);
}

// The driver always writes size, handle and address, but they reach the caller only when the
// status is statusSuccess. The unwritten case keeps the statusDeviceIoCtlFail that the client put
// in the status word before sending, so it counts as a failure.
TEST_F(Requests, OpenOnHostDeliversOnlyOnSuccessAndTreatsAnUnwrittenStatusAsFailure) {
  struct Case {
    const char* name;
    bool writeStatus;
    std::uint32_t status;
    std::uint32_t result;
    bool delivered;
  };
  const Case cases[] = {
      {"success", true, statusSuccess, statusSuccess, true},
      {"no such name", true, statusNameSpaceNameNonExistent, statusNameSpaceNameNonExistent, false},
      {"status word left unwritten", false, 0, statusDeviceIoCtlFail, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures c by reference. This holds only because it is used within the same loop
    // iteration. Other codes, such as the device-information request sent first, are carried out
    // without writing anything.
    driver.answer = [&c](std::uint32_t code, void* block) {
      if (code != kReqSharedMemoryOpenOnHost) return 0;
      auto& b = blockAs<SharedMemoryBlock>(block);
      if (c.writeStatus) b.status = c.status;
      b.size = 0x1000, b.handle = 0x6464, b.address = 0x10F00000;
      return 0;
    };
    Outs outs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmanSharedMemoryOpenOnHost(1, "frames", &outs.size, &outs.handle, &outs.address), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the request was made: no perror line
    if (c.delivered) {
      EXPECT_EQ(outs.size, 0x1000u);
      EXPECT_EQ(outs.handle, 0x6464u);
      EXPECT_EQ(outs.address, 0x10F00000u);
    } else {
      EXPECT_TRUE(outs.untouched());
    }
  }
}

// Every request succeeds here. Names of 15, 16 and 300 characters are tried on each of the four
// operations that take a name.
TEST_F(Requests, NamesOfFifteenCharactersAreSentAndLongerOnesRefusedWithoutARequest) {
  const std::string fifteen(15, 'n');
  driver.answer = [](std::uint32_t code, void* block) {
    blockAs<std::uint32_t>(block) = statusSuccess;
    return 0;
  };
  // Shared-memory operations ask for the device information first: two requests.
  using Call = std::function<std::uint32_t(const char*, Outs&)>;
  const std::pair<const char*, Call> operations[] = {
      {"MessageCreate", [](const char* n, Outs& o) { return qvmanMessageCreate(1, n, 2, 2, &o.handle); }},
      {"EventCreate", [](const char* n, Outs& o) { return qvmanEventCreate(1, n, 2, 2, &o.handle); }},
      {"SharedMemoryCreate",
       [](const char* n, Outs& o) { return qvmanSharedMemoryCreate(1, n, 64, &o.handle, &o.address); }},
      {"SharedMemoryOpenOnHost",
       [](const char* n, Outs& o) { return qvmanSharedMemoryOpenOnHost(1, n, &o.size, &o.handle, &o.address); }},
  };
  for (const auto& [opName, call] : operations) {
    for (const std::string& name : {fifteen, fifteen + "n", std::string(300, 'n')}) {
      SCOPED_TRACE(std::string(opName) + " with " + std::to_string(name.size()) + " characters");
      driver.requests.clear();
      Outs outs;
      const std::uint32_t result = call(name.c_str(), outs);
      // A name of 15 characters fits with its NUL at offset 8 + 15 = 23 of the last request sent.
      if (name.size() == 15) {
        EXPECT_EQ(result, statusSuccess);
        ASSERT_FALSE(driver.requests.empty());
        const qvtest::RecordedRequest& sent = driver.requests.back();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.block.data() + 8)), fifteen);
        EXPECT_EQ(sent.block[8 + 15], 0);
      } else {
        // Longer names are refused before any request is made, including the device-information
        // request the shared-memory operations send first.
        EXPECT_EQ(result, statusNameSpaceLengthExceeded);
        EXPECT_TRUE(driver.requests.empty());
        EXPECT_TRUE(outs.untouched());
      }
    }
  }
}

// Each of these nine operations returns statusUnsupportedOnThisPlatform without writing an output
// or issuing a request.
TEST_F(Requests, UnsupportedOperationsReturnSixAndTouchNothing) {
  using Call = std::function<std::uint32_t(Outs&)>;
  const std::pair<const char*, Call> cases[] = {
      {"SharedMemoryOpen", [](Outs& o) { return qvmanSharedMemoryOpen(1, "s", &o.size, &o.handle, &o.address); }},
      {"SharedMemoryClose", [](Outs&) { return qvmanSharedMemoryClose(1); }},
      {"SGBufferCreate", [](Outs& o) { return qvmanSGBufferCreate(1, "sg", o.packet, 24, &o.handle); }},
      {"SGBufferDestroy", [](Outs&) { return qvmanSGBufferDestroy(1); }},
      {"SGBufferOpen", [](Outs& o) { return qvmanSGBufferOpen(1, "sg", &o.handle); }},
      {"SGBufferClose", [](Outs&) { return qvmanSGBufferClose(1); }},
      {"SGBufferFirstBlock", [](Outs& o) { return qvmanSGBufferFirstBlock(1, &o.words[0], &o.words[1], &o.words[2]); }},
      {"SGBufferNextBlock", [](Outs& o) { return qvmanSGBufferNextBlock(1, &o.words[0], &o.words[1], &o.words[2]); }},
      {"SGBufferCopy", [](Outs& o) { return qvmanSGBufferCopy(1, 0, o.packet, 24, 0); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    Outs outs;
    EXPECT_EQ(call(outs), statusUnsupportedOnThisPlatform);
    EXPECT_TRUE(outs.untouched());
  }
  EXPECT_TRUE(driver.requests.empty());
}

TEST_F(Requests, StartStopAndResetRefuseHandleZeroWithoutARequest) {
  // Handle 0 is refused before any request, with statusInvalidHandle.
  for (auto operation : {qvmanDSPStart, qvmanDSPStop, qvmanDSPReset}) EXPECT_EQ(operation(0), statusInvalidHandle);
  EXPECT_TRUE(driver.requests.empty());
}

// The read returns words 11 through 19, and the write reports statusObjectInsertFail. The result
// is the write's status, and the written block is the read block with only its third word
// replaced. That word is at offset 8 + 4 * 2 = 16, the same offset where the earlier table expects
// 0xABC.
TEST_F(Requests, DebugOptionsChangesOnlyTheOptionWord) {
  driver.answer = [](std::uint32_t code, void* block) {
    if (code == kReqDSPGetInternalInfo) blockAs<InternalInfoBlock>(block).info = {11, 12, 13, 14, 15, 16, 17, 18, 19};
    if (code == kReqDSPSetInternalInfo) blockAs<InternalInfoBlock>(block).status = statusObjectInsertFail;
    return 0;
  };
  EXPECT_EQ(qvmanDebugOptions(7, 0x99), statusObjectInsertFail);  // the write's status
  ASSERT_EQ(driver.requests.size(), 2u);
  const qvtest::RecordedRequest& written = driver.requests[1];
  EXPECT_EQ(written.code, kReqDSPSetInternalInfo);
  const std::uint32_t expected[9] = {11, 12, 0x99, 14, 15, 16, 17, 18, 19};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(written.word(8 + 4 * i), expected[i]) << "word " << i;
}

}  // namespace
