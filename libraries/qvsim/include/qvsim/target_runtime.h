// The target runtime: the coprocessor side of the remote call protocol, for the stand-in programs.
//
// A program on the coprocessor reaches the host's C library through request blocks in its own
// SDRAM. A call here:
//   1. takes a block from the program's memory between heap start and stack start (the boot
//      record's), with room for what the request points at (a path, a buffer);
//   2. writes the block in the coprocessor's byte order: code at offset 12, error 0 at 16, status 0
//      at 8, the arguments A0..A6 at 56..80 (offsets 0-7 and 20-55 are the runtime's own: zero);
//   3. posts a 24-byte message on the device's "CRunTime" channel (which the host creates) whose word
//      0 is the block's coprocessor address, in the coprocessor's byte order, the other words 0;
//   4. waits for the host's reply on the same channel, a message whose word 0 is that address;
//   5. reads the status (1 served, 0 code not supported), the result word (A0, offset 56), the
//      error word (offset 16) and the arguments the host may have changed.
// One call is in flight at a time (the program is one thread). A reply whose word 0 names another
// block is not ours: it is dropped with a line on standard error.
//
// Waits end with TargetReleased when the core is stopped; a channel the host destroys while a
// call waits ends the program (ChannelGone), except after the exit request, whose reply never
// comes because the host destroys the channel while serving it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qvsim/boot_record.h"

namespace qvsim {

class Device;

// Request codes (the remote call protocol's numbering).
namespace rpc {
constexpr std::uint32_t kOpen = 0, kFstat = 1, kIsatty = 2, kRead = 3, kLseek = 4, kWrite = 5, kClose = 6, kUnlink = 7,
                        kGetenv = 9, kTime = 11, kArgumentSizes = 16, kArgumentStrings = 17, kExit = 18, kStat = 23;
}

// The request block.
namespace rpcblock {
constexpr std::uint32_t kStatus = 8, kCode = 12, kError = 16, kA0 = 56, kSize = 84;
constexpr std::uint32_t kServed = 1, kUnsupported = 0;
}  // namespace rpcblock

// Open flags as the coprocessor's C library numbers them.
namespace oflags {
constexpr std::uint32_t kReadOnly = 0, kWriteOnly = 1, kReadWrite = 2, kAppend = 0x8, kCreate = 0x200,
                        kTruncate = 0x400, kExclusive = 0x800;
}

// The program touched memory outside its SDRAM or outside its heap area, or the boot record gives it
// no usable heap area: the program ends with the text on standard error.
struct TargetFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The program has made its exit request.
struct ProgramExited {
  std::int32_t code;
};

class TargetRuntime {
 public:
  // Throws TargetFault when heap start to stack start is not an area of at least 256 bytes inside
  // the device's SDRAM.
  TargetRuntime(Device& device, const BootRecord& boot);

  Device& device() { return device_; }
  const BootRecord& boot() const { return boot_; }
  std::uint32_t endian() const { return endian_; }

  // ---- The program's memory (coprocessor addresses) ----
  // A stack of allocations in the heap area: mark() and release(mark) undo everything since.
  std::uint32_t allocate(std::uint32_t size, std::uint32_t alignment = 8);  // TargetFault when full
  std::uint32_t mark() const { return top_; }
  void release(std::uint32_t mark) { top_ = mark; }
  // Checked access to SDRAM: TargetFault unless address to address + length lies inside it.
  std::uint8_t* at(std::uint32_t address, std::uint32_t length);
  std::uint32_t loadWord(std::uint32_t address);
  void storeWord(std::uint32_t address, std::uint32_t value);
  std::uint32_t storeBytes(std::span<const std::uint8_t> bytes);  // a fresh allocation holding them
  std::uint32_t storeString(std::string_view text);               // with its NUL

  // ---- Remote calls ----
  struct Reply {
    std::uint32_t status;                    // rpcblock::kServed or kUnsupported (or what the host left there)
    std::int32_t result;                     // offset 56
    std::int32_t error;                      // offset 16
    std::array<std::uint32_t, 7> arguments;  // A0..A6 after the call
  };
  // One request with code and A0..A6. The block is released afterwards; memory the arguments
  // point at is the caller's to allocate and release.
  Reply call(std::uint32_t code, const std::array<std::uint32_t, 7>& arguments);

  // The C library calls the stand-ins use. On failure they return -1 and error() tells why (the
  // host's errno numbering; 89 when the host does not support the request).
  std::int32_t open(std::string_view path, std::uint32_t flags, std::uint32_t mode = 0);
  std::int32_t close(std::int32_t handle);
  // Reads up to count bytes into the program's memory at buffer.
  std::int32_t read(std::int32_t handle, std::uint32_t buffer, std::uint32_t count);
  // Writes all of data (in pieces of at most 4 KiB); the bytes written, or -1 when nothing was.
  std::int32_t write(std::int32_t handle, std::string_view data);
  // The program's arguments (argument 0 is the executable's path), from the argument requests.
  std::vector<std::string> arguments();
  [[noreturn]] void exit(std::int32_t code);
  std::int32_t error() const { return error_; }

  // Writes text to "/dev/stdout" or "/dev/stderr", opened on first use.
  void print(std::string_view text);
  void printError(std::string_view text);

  // ---- Driver objects ----
  void waitEvent(std::string_view name);  // one signal of the host's event
  [[noreturn]] void waitForever();        // until the core is stopped

 private:
  std::int32_t failed(const Reply& reply);
  std::int32_t standardHandle(std::int32_t& cached, const char* path);

  Device& device_;
  const BootRecord boot_;
  const std::uint32_t endian_;
  std::uint32_t top_;  // next free byte of the heap area
  std::int32_t error_ = 0;
  std::int32_t stdout_ = -1, stderr_ = -1;
};

}  // namespace qvsim
