// The coprocessor side of the remote call protocol.
#include "qvsim/target_runtime.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "qvsim/device.h"
#include "words.h"

namespace qvsim {
namespace {

// Looked up by name through the device on every call, so nothing about the channel is cached here.
constexpr const char* kChannelName = "CRunTime";
constexpr std::uint32_t kMinHeapArea = 256;
constexpr std::uint32_t kBlockRoom = 88;  // the 84-byte block, rounded to 8
// write sends its data in pieces of at most this size, each copied into the heap for one call, so
// 10000 bytes go as 4096, 4096 and 1808.
constexpr std::uint32_t kWritePiece = 4096;

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
  return text;
}

}  // namespace

TargetRuntime::TargetRuntime(Device& device, const BootRecord& boot)
    : device_(device), boot_(boot), endian_(device.endian()), top_(boot.heapStart) {
  const std::uint64_t sdramEnd = std::uint64_t(device.sdramBase()) + device.sdramSize();
  // The heapStart > stackStart test comes before the subtraction, so the || stops before an
  // unsigned difference could wrap into a huge value.
  if (boot.heapStart < device.sdramBase() || boot.stackStart > sdramEnd || boot.heapStart > boot.stackStart ||
      boot.stackStart - boot.heapStart < kMinHeapArea)
    throw TargetFault("the heap area " + hex(boot.heapStart) + " to " + hex(boot.stackStart) +
                      " of the boot record is not an area of at least 256 bytes inside SDRAM");
}

// ---------------------------------------------------------------------------------------------
// Memory

std::uint32_t TargetRuntime::allocate(std::uint32_t size, std::uint32_t alignment) {
  // Rounds top_ up to the alignment in 64 bits so that start + size cannot wrap: top_ 0x1005 with
  // alignment 8 gives 0x1008. The alignment must not be 0.
  const std::uint64_t start = (std::uint64_t(top_) + alignment - 1) / alignment * alignment;
  if (start + size > boot_.stackStart)
    throw TargetFault("the heap area " + hex(boot_.heapStart) + " to " + hex(boot_.stackStart) + " has no room for " +
                      std::to_string(size) + " more bytes");
  top_ = static_cast<std::uint32_t>(start + size);
  return static_cast<std::uint32_t>(start);
}

std::uint8_t* TargetRuntime::at(std::uint32_t address, std::uint32_t length) {
  const std::uint32_t offset = address - device_.sdramBase();
  // When address is below the base, offset wraps, but the first test rejects that case. Comparing
  // length with the room after offset avoids overflowing offset + length: with 1 MiB of SDRAM,
  // offset 0xFFFFE and length 4 fail because only 2 bytes remain.
  if (address < device_.sdramBase() || offset > device_.sdramSize() || length > device_.sdramSize() - offset)
    throw TargetFault("access to " + std::to_string(length) + " bytes at " + hex(address) + " outside SDRAM");
  return device_.sdram().data() + offset;
}

std::uint32_t TargetRuntime::loadWord(std::uint32_t address) { return qvsim::loadWord(at(address, 4), endian_); }

void TargetRuntime::storeWord(std::uint32_t address, std::uint32_t value) {
  qvsim::storeWord(at(address, 4), value, endian_);
}

std::uint32_t TargetRuntime::storeBytes(std::span<const std::uint8_t> bytes) {
  const std::uint32_t address = allocate(static_cast<std::uint32_t>(bytes.size()), 4);
  if (!bytes.empty()) std::memcpy(at(address, static_cast<std::uint32_t>(bytes.size())), bytes.data(), bytes.size());
  return address;
}

std::uint32_t TargetRuntime::storeString(std::string_view text) {
  const std::uint32_t address = allocate(static_cast<std::uint32_t>(text.size() + 1), 4);
  std::uint8_t* p = at(address, static_cast<std::uint32_t>(text.size() + 1));
  std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return address;
}

// ---------------------------------------------------------------------------------------------
// Remote calls

TargetRuntime::Reply TargetRuntime::call(std::uint32_t code, const std::array<std::uint32_t, 7>& arguments) {
  // Everything this call allocates lies above saved and is given back at the end, after the reply
  // fields have been copied out.
  const std::uint32_t saved = mark();
  const std::uint32_t block = allocate(kBlockRoom, 8);
  // Zeroed first so that fields the host does not write, such as unused arguments, read as 0.
  std::memset(at(block, kBlockRoom), 0, kBlockRoom);
  storeWord(block + rpcblock::kCode, code);
  for (std::size_t i = 0; i < arguments.size(); ++i)
    storeWord(block + rpcblock::kA0 + 4 * std::uint32_t(i), arguments[i]);

  // The message carries only the block's address, in the coprocessor's byte order; the reply is
  // read back from the block in SDRAM.
  Packet message{};
  qvsim::storeWord(message.data(), block, endian_);
  const std::uint32_t channel = device_.targetFindChannel(kChannelName);
  device_.targetPost(channel, message);
  // Waits for the reply that names this block; a reply for any other block is reported and
  // discarded, not kept for its own caller.
  for (;;) {
    const Packet reply = device_.targetReceive(channel);
    if (qvsim::loadWord(reply.data(), endian_) == block) break;
    std::fprintf(stderr, "qvsim: device %u: dropped a reply for the block %s while waiting for %s\n", device_.number(),
                 hex(qvsim::loadWord(reply.data(), endian_)).c_str(), hex(block).c_str());
  }

  Reply r{};
  r.status = loadWord(block + rpcblock::kStatus);
  // The result comes back in the A0 slot, so arguments[0] below holds the same word as result.
  r.result = static_cast<std::int32_t>(loadWord(block + rpcblock::kA0));
  r.error = static_cast<std::int32_t>(loadWord(block + rpcblock::kError));
  for (std::size_t i = 0; i < r.arguments.size(); ++i)
    r.arguments[i] = loadWord(block + rpcblock::kA0 + 4 * std::uint32_t(i));
  release(saved);
  return r;
}

// The result of a call whose result is -1 on failure; records the error number on failure.
std::int32_t TargetRuntime::failed(const Reply& reply) {
  if (reply.status != rpcblock::kServed) {
    error_ = reply.error != 0 ? reply.error : 89;  // ENOSYS when the host left no number
    return -1;
  }
  // On a served call error_ changes only when the result is -1, so an earlier error number
  // survives a success.
  if (reply.result == -1) error_ = reply.error;
  return reply.result;
}

std::int32_t TargetRuntime::open(std::string_view path, std::uint32_t flags, std::uint32_t mode) {
  const std::uint32_t saved = mark();
  const std::uint32_t name = storeString(path);
  const std::int32_t result = failed(call(rpc::kOpen, {0, name, flags, mode, 0, 0, 0}));
  release(saved);
  return result;
}

std::int32_t TargetRuntime::close(std::int32_t handle) {
  return failed(call(rpc::kClose, {0, std::uint32_t(handle), 0, 0, 0, 0, 0}));
}

std::int32_t TargetRuntime::read(std::int32_t handle, std::uint32_t buffer, std::uint32_t count) {
  // Throws TargetFault before the call is made when buffer to buffer + count is not entirely
  // inside SDRAM.
  at(buffer, count);  // the program's own buffer must be its memory
  return failed(call(rpc::kRead, {0, std::uint32_t(handle), buffer, count, 0, 0, 0}));
}

std::int32_t TargetRuntime::write(std::int32_t handle, std::string_view data) {
  std::int32_t total = 0;
  while (!data.empty()) {
    const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), kWritePiece));
    const std::uint32_t saved = mark();
    const std::uint32_t buffer = storeBytes({reinterpret_cast<const std::uint8_t*>(data.data()), piece});
    const std::int32_t written = failed(call(rpc::kWrite, {0, std::uint32_t(handle), buffer, piece, 0, 0, 0}));
    release(saved);
    // Bytes already written take precedence over the failure: 4096 written and then a failing
    // piece returns 4096. With nothing written, 0 stays 0 and an error gives -1 with error_ set.
    if (written <= 0) return total > 0 ? total : written == 0 ? 0 : -1;
    total += written;
    // After a short write the rest goes next round: 1000 written of 4096 restarts at byte 1000.
    // min keeps a larger reported count from skipping past the piece.
    data.remove_prefix(std::min(std::uint32_t(written), piece));
  }
  return total;
}

std::vector<std::string> TargetRuntime::arguments() {
  // In the first reply the result is the argument count and arguments[1] is the total length of
  // the strings; an unserved call or a count of 0 gives an empty list.
  const Reply sizes = call(rpc::kArgumentSizes, {});
  if (sizes.status != rpcblock::kServed || sizes.result <= 0) return {};
  const std::uint32_t count = static_cast<std::uint32_t>(sizes.result);
  const std::uint32_t length = sizes.arguments[1];
  // Checked before allocate so that length + 1 cannot wrap to 0 for a length of 0xFFFFFFFF.
  if (length >= boot_.stackStart - top_)
    throw TargetFault("the host's " + std::to_string(length) + " bytes of arguments do not fit the heap area");
  const std::uint32_t saved = mark();
  const std::uint32_t strings = allocate(length + 1, 4);  // TargetFault when the area cannot hold them
  std::memset(at(strings, length + 1), 0, length + 1);
  call(rpc::kArgumentStrings, {strings, 0, 0, 0, 0, 0, 0});
  // count strings, each with its NUL; a shorter delivery gives fewer, never a read beyond length.
  std::vector<std::string> result;
  const char* p = reinterpret_cast<const char*>(at(strings, length + 1));
  std::size_t offset = 0;
  // For the bytes ab, NUL, cde, NUL with count 2 and length 7: n 2 gives ab and offset 3, then n 3
  // gives cde and offset 7, which ends the loop.
  while (result.size() < count && offset < length) {
    const std::size_t n = strnlen(p + offset, length - offset);
    result.emplace_back(p + offset, n);
    offset += n + 1;
  }
  release(saved);
  return result;
}

// Never returns: ProgramExited is thrown after the call, or after the host removes the channel
// while serving it. Any other exception passes through.
void TargetRuntime::exit(std::int32_t code) {
  try {
    call(rpc::kExit, {std::uint32_t(code), 0, 0, 0, 0, 0, 0});
  } catch (const ChannelGone&) {
    // The host removes the program from service, and destroys its channel, while serving the exit.
  }
  throw ProgramExited{code};
}

std::int32_t TargetRuntime::standardHandle(std::int32_t& cached, const char* path) {
  // A failed open leaves the cache negative, so the next print tries the open again.
  if (cached < 0) cached = open(path, oflags::kWriteOnly);
  return cached;
}

void TargetRuntime::print(std::string_view text) {
  if (standardHandle(stdout_, "/dev/stdout") >= 0) write(stdout_, text);
}

void TargetRuntime::printError(std::string_view text) {
  if (standardHandle(stderr_, "/dev/stderr") >= 0) write(stderr_, text);
}

// ---------------------------------------------------------------------------------------------
// Driver objects

void TargetRuntime::waitEvent(std::string_view name) { device_.targetWaitEvent(name); }

void TargetRuntime::waitForever() { device_.targetWaitForStop(); }

}  // namespace qvsim
