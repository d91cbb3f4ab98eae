// Fixtures of the simulator tests: a freshly configured simulator reached through its backend, with
// requests issued as the manager client issues them (a DriverCall through the one ioctl).
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "qvman32/driver_wire.h"
#include "qvman32/status.h"
#include "qvsim/backend.h"
#include "qvsim/config.h"
#include "qvsim/device.h"

namespace simtest {

// A small machine by default: the tests need little memory.
inline qvsim::Config smallConfig(std::uint32_t devices = 1, std::uint32_t endian = 1) {
  qvsim::Config c;
  c.devices = devices;
  c.sdramSize = 0x100000;
  c.mmioSize = 0x10000;
  c.endian = endian;
  return c;
}

// ioctl's result for one request.
template <class Block>
int issue(int fd, std::uint32_t code, Block& block) {
  ControlRequest request{code, &block};
  DriverCall call{static_cast<std::int32_t>(getpid()), 0, &request};
  return qvsimBackend()->ioctl(fd, kQvDriverRequest, &call);
}

// The status word of a request that the driver must carry out.
template <class Block>
std::uint32_t status(int fd, std::uint32_t code, Block& block) {
  EXPECT_EQ(issue(fd, code, block), 0) << "code " << code << ": " << std::strerror(errno);
  return block.status;
}

inline void fillName(char (&field)[kQvNameField], const std::string& name) {
  std::memset(field, 0, kQvNameField);
  std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), kQvNameField));
}

// A simulator made from config, and the descriptor of its /dev/qv0. Shut down at the end.
class Sim {
 public:
  explicit Sim(const qvsim::Config& config = smallConfig()) {
    qvsim::qvsimConfigure(config);
    fd = qvsimBackend()->open("/dev/qv0", 02 /* O_RDWR */);
    EXPECT_GE(fd, 0) << std::strerror(errno);
  }
  ~Sim() {
    if (sdram != nullptr) munmap(sdram, driver().config().sdramSize);
    qvsim::qvsimShutdown();
    if (fd >= 0) close(fd);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  qvsim::Driver& driver() { return *qvsim::currentDriver(); }
  qvsim::Device& device(unsigned n = 0) { return driver().device(n); }

  // The host's mapping of device 0's SDRAM (the descriptor's first mapping).
  std::uint8_t* hostSdram() {
    if (sdram == nullptr) {
      void* at = qvsimBackend()->mmap(driver().config().sdramSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      EXPECT_NE(at, MAP_FAILED) << std::strerror(errno);
      sdram = static_cast<std::uint8_t*>(at);
    }
    return sdram;
  }

  std::uint32_t openDevice(std::uint32_t number = 0) {
    OpenBlock b{99, number, 0};
    EXPECT_EQ(status(fd, kReqDSPOpen, b), statusSuccess);
    return b.handle;
  }
  std::uint32_t createSync() {
    SyncObjCreateBlock b{99, 0};
    EXPECT_EQ(status(fd, kReqSyncObjCreate, b), statusSuccess);
    return b.handle;
  }
  // Channel (48) or event (160) creation: the status, and the handle in *handle.
  std::uint32_t create(std::uint32_t code, std::uint32_t device, const std::string& name, std::uint32_t sync,
                       std::uint32_t* handle = nullptr) {
    CreateBlock b{99, device, {}, sync, 2, 0};
    fillName(b.name, name);
    const std::uint32_t s = status(fd, code, b);
    if (handle) *handle = b.handle;
    return s;
  }
  std::uint32_t simple(std::uint32_t code, std::uint32_t handle) {
    SimpleBlock b{99, handle};
    return status(fd, code, b);
  }
  std::uint32_t send(std::uint32_t channel, const qvsim::Packet& packet) {
    MessageBlock b{99, channel, {}};
    std::memcpy(b.packet, packet.data(), packet.size());
    return status(fd, kReqMessageSend, b);
  }
  std::uint32_t receive(std::uint32_t channel, qvsim::Packet* packet = nullptr) {
    MessageBlock b{99, channel, {}};
    const std::uint32_t s = status(fd, kReqMessageReceive, b);
    if (packet) std::memcpy(packet->data(), b.packet, packet->size());
    return s;
  }

  int fd = -1;
  std::uint8_t* sdram = nullptr;
};

// A packet whose word 0 is value (host byte order) and whose other bytes count from value.
inline qvsim::Packet packetOf(std::uint32_t value) {
  qvsim::Packet p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(value + i);
  std::memcpy(p.data(), &value, 4);
  return p;
}

// Words in a byte order (1 little, 0 big), independent of the simulator's own helpers.
inline std::uint32_t getWord(const std::uint8_t* p, std::uint32_t endian) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(p[endian == 1 ? i : 3 - i]) << (8 * i);
  return v;
}
inline void putWord(std::uint8_t* p, std::uint32_t value, std::uint32_t endian) {
  for (int i = 0; i < 4; ++i) p[endian == 1 ? i : 3 - i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace simtest
