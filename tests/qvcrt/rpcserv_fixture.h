// A test SDRAM window for the dispatcher: a host buffer standing for a program's SDRAM at a chosen
// physical base, registered as node 0, with request blocks written in the coprocessor's byte order.
// The fixture is parameterised by the byte-order switch (1: same order as the host, 0: swapped);
// words are put and read with the test's own byte swap, not the library's.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "qvcrt/convert.h"
#include "qvcrt/rpcserv.h"

namespace qvcrt_test {

// Error numbers as the coprocessor receives them (MIPS Linux numbering on every host).
inline constexpr std::uint32_t kWireENOENT = 2;
inline constexpr std::uint32_t kWireEBADF = 9;
inline constexpr std::uint32_t kWireEFAULT = 14;
inline constexpr std::uint32_t kWireEPERM = 1;
inline constexpr std::uint32_t kWireEINVAL = 22;
inline constexpr std::uint32_t kWireERANGE = 34;
inline constexpr std::uint32_t kWireENOSYS = 89;

class TestSdram {
 public:
  static constexpr std::uint32_t kBase = 0x10000000;

  explicit TestSdram(std::uint32_t size = 0x40000) : words_(size / 4, 0), size_(size) {}

  std::uint32_t base() const { return kBase; }
  std::uint32_t end() const { return kBase + size_; }
  std::intptr_t delta() const {
    return static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(words_.data()) - kBase);
  }
  unsigned char* host(std::uint32_t address) {
    return reinterpret_cast<unsigned char*>(words_.data()) + (address - kBase);
  }
  std::vector<unsigned char> snapshot() const {
    const auto* p = reinterpret_cast<const unsigned char*>(words_.data());
    return std::vector<unsigned char>(p, p + size_);
  }

  // Words and half-words in the coprocessor's byte order.
  std::uint32_t wire(std::uint32_t v) const { return gSameEndian ? v : __builtin_bswap32(v); }
  std::uint16_t wire16(std::uint16_t v) const { return gSameEndian ? v : __builtin_bswap16(v); }
  void put32(std::uint32_t address, std::uint32_t v) {
    const std::uint32_t w = wire(v);
    std::memcpy(host(address), &w, 4);
  }
  std::uint32_t get32(std::uint32_t address) {
    std::uint32_t w;
    std::memcpy(&w, host(address), 4);
    return wire(w);
  }
  std::uint16_t get16(std::uint32_t address) {
    std::uint16_t w;
    std::memcpy(&w, host(address), 2);
    return wire16(w);
  }
  // Host-order word (for the values the host writes unconverted).
  void putNative32(std::uint32_t address, std::uint32_t v) { std::memcpy(host(address), &v, 4); }
  std::uint32_t getNative32(std::uint32_t address) {
    std::uint32_t w;
    std::memcpy(&w, host(address), 4);
    return w;
  }

  // Word-aligned space from the bottom of the window (the first 256 bytes stay unused).
  std::uint32_t alloc(std::uint32_t size) {
    const std::uint32_t address = next_;
    next_ += (size + 7) & ~7u;
    if (next_ > end()) throw std::length_error("test SDRAM exhausted");
    return address;
  }
  std::uint32_t string(const std::string& text) {
    const std::uint32_t address = alloc(static_cast<std::uint32_t>(text.size() + 1));
    std::memcpy(host(address), text.c_str(), text.size() + 1);
    return address;
  }
  std::string stringAt(std::uint32_t address) {
    return std::string(reinterpret_cast<const char*>(host(address)));
  }

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t size_;
  std::uint32_t next_ = kBase + 0x100;
};

// One request block in the test SDRAM.
class Request {
 public:
  static constexpr std::uint32_t kResult = 56;

  Request(TestSdram& sdram, std::uint32_t code) : sdram_(sdram), at_(sdram.alloc(kRpcRequestSize)) {
    std::memset(sdram_.host(at_), 0xEE, kRpcRequestSize);  // so that untouched words show
    sdram_.put32(at_ + 12, code);
  }
  Request& arg(int i, std::uint32_t value) {
    sdram_.put32(at_ + 56 + 4 * i, value);
    return *this;
  }
  Request& args(std::initializer_list<std::uint32_t> values) {
    int i = 1;
    for (std::uint32_t v : values) arg(i++, v);
    return *this;
  }
  Request& serve(std::uint32_t nodeId = 0) {
    EXPECT_EQ(RPCServ_serve(sdram_.wire(at_), nodeId), 1);
    return *this;
  }
  std::uint32_t address() const { return at_; }
  std::uint32_t word(std::uint32_t offset) { return sdram_.get32(at_ + offset); }
  std::uint32_t argWord(int i) { return word(56 + 4 * i); }
  std::int32_t result() { return static_cast<std::int32_t>(word(kResult)); }
  std::uint32_t error() { return word(16); }
  std::uint32_t status() { return word(8); }
  static constexpr std::uint32_t kUntouched = 0xEEEEEEEE;

 private:
  TestSdram& sdram_;
  std::uint32_t at_;
};

// Handlers standing for the C runtime service: plain host calls, with a record of closes and exits.
struct HandlerLog {
  static inline std::atomic<int> closeCalls = 0;
  static inline std::atomic<int> exitNode = -1;
  static inline std::atomic<int> exitCode = -1;
  static inline std::atomic<int> openDllCalls = 0;
  static void reset() {
    closeCalls = 0;
    exitNode = exitCode = -1;
    openDllCalls = 0;
  }
};

inline int testOpen(const char* path, int flags, int mode) { return ::open(path, flags, mode); }
inline int testOpenDll(const char*) {
  ++HandlerLog::openDllCalls;
  return 0;
}
inline int testClose(int handle) {
  ++HandlerLog::closeCalls;
  return ::close(handle);
}
inline int testRead(int handle, void* buffer, int count) {
  return static_cast<int>(::read(handle, buffer, static_cast<std::size_t>(count)));
}
inline int testWrite(int handle, const void* buffer, int count) {
  return static_cast<int>(::write(handle, buffer, static_cast<std::size_t>(count)));
}
inline int testSeek(int handle, int offset, int origin) {
  return static_cast<int>(::lseek(handle, offset, origin));
}
inline int testIsatty(int handle) { return ::isatty(handle); }
inline int testFstat(int handle, struct stat* record) { return ::fstat(handle, record); }
inline int testFcntl(int, int, int) { return 0; }
inline int testStat(const char* path, struct stat* record) { return ::stat(path, record); }
inline int testExit(int node, int code) {
  HandlerLog::exitNode = node;
  HandlerLog::exitCode = code;
  return 0;
}

inline void initTestHandlers() {
  RPCServ_init(testOpen, testOpenDll, testClose, testRead, testWrite, testSeek, testIsatty,
               testFstat, testFcntl, testStat, testExit, 1);
}

// Node 0 registered over a fresh test SDRAM in the byte order of the parameter.
class DispatcherTest : public ::testing::TestWithParam<int> {
 protected:
  static constexpr std::int32_t kStdin = 0, kStdout = 1, kStderr = 2;

  void SetUp() override {
    gSameEndian = GetParam();
    HandlerLog::reset();
    initTestHandlers();
    const char* argv[] = {"abcdefgh", "ab"};
    ASSERT_EQ(RPCServ_add_node_info(0, 2, argv, kStdin, kStdout, kStderr, sdram.delta(),
                                    sdram.base(), sdram.end(), nullptr, nullptr),
              1);
  }
  void TearDown() override {
    RPCServ_remove_node_info(0);
    gSameEndian = 1;
  }

  TestSdram sdram;
};

inline std::string orderName(const ::testing::TestParamInfo<int>& info) {
  return info.param ? "SameOrder" : "SwappedOrder";
}

}  // namespace qvcrt_test
