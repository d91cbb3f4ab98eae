// The dispatcher's frame: registration of served programs, address translation, the checked way into
// a program's memory, the descriptors a program may use, and RPCServ_serve, which decodes a request
// block, hands it to the request functions (rpcserv_files.cpp, rpcserv_socket.cpp) and completes it.
//
// Completion order matters to the coprocessor, which polls the block: result word, (a flush for the
// read and write requests), error word, status word, then a flush of the code word so that every
// write has landed before the reply message is sent.
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <atomic>
#include <chrono>

#include "rpcserv_internal.h"

namespace {

std::mutex gRegistrationLock;              // node_info and valid_nodes_mask
// Records stay in their slots after removal (only the mask bit is cleared), which is why
// RPCServ_raw_to_info and RPCServ_serve can still read them.
std::array<NodeInfo, kRpcMaxNodes> node_info{};
// Bit n is set while node n is registered.
std::uint32_t valid_nodes_mask = 0;

rpcserv::Handlers gHandlers{};
int parm_endian = 1;

std::mutex gFdLock;
// For each node, the descriptors its program obtained through requests; with its three standard
// handles they are the only ones fdReachable accepts.
std::array<std::set<int>, kRpcMaxNodes> gObtainedFds;

// The caller holds gRegistrationLock; the bound is tested before the shift.
bool registeredLocked(std::uint32_t nodeId) {
  return nodeId < kRpcMaxNodes && (valid_nodes_mask & (1u << nodeId)) != 0;
}

// Native order, no conversion; memcpy also permits unaligned pointers, and callers convert the
// words themselves.
std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store32(unsigned char* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// The host address of a whole, word-aligned request block inside the record's window, else null.
unsigned char* blockAt(const NodeInfo& node, std::uint32_t rawAddress) {
  // The range is checked in the coprocessor's order, but QV1IF_qv2host is given the raw word
  // because it converts again itself.
  const std::uint32_t address = QV1IF_endian_swap(rawAddress);
  if (address == 0 || !rpcserv::rangeFits(node.sdramBase, node.sdramEnd, address, kRpcRequestSize))
    return nullptr;
  auto* block = static_cast<unsigned char*>(QV1IF_qv2host(&node, rawAddress));
  // The block's words are written and flushed as 32-bit words, so a misaligned host address is
  // refused.
  if (reinterpret_cast<std::uintptr_t>(block) % 4 != 0) return nullptr;
  return block;
}

void flushCodeWord(unsigned char* block) {
  std::uint32_t scratch;
  PCI_STABILISE(reinterpret_cast<volatile std::uint32_t*>(block + rpcserv::kCodeOffset), &scratch);
}

// Result, an optional flush, error and then status 1, which is the word the coprocessor watches; a
// reply without a result or an error leaves that word as it was.
void complete(unsigned char* block, const rpcserv::Reply& reply) {
  if (reply.result) {
    store32(block + rpcserv::kArgOffset, static_cast<std::uint32_t>(convert_host_long(*reply.result)));
    if (reply.flushAfterResult) flushCodeWord(block);
  }
  if (reply.error)
    store32(block + rpcserv::kErrorOffset, static_cast<std::uint32_t>(convert_host_errno(*reply.error)));
  store32(block + rpcserv::kStatusOffset, static_cast<std::uint32_t>(convert_host_long(1)));
}

// Codes above kLastCode, 12 to 15 and 21 are answered as unsupported (ENOSYS, status 0).
bool isServedCode(std::uint32_t code) {
  if (code > rpcserv::kLastCode) return false;
  return !((code >= 12 && code <= 15) || code == 21);
}

}  // namespace

// ---- Pieces shared by the request functions ----

namespace rpcserv {

Reply refuse(std::int32_t failValue, int hostError) { return Reply{failValue, hostError}; }
Reply fault(std::int32_t failValue) { return refuse(failValue, EFAULT); }
// Must be built right after the host call, before anything else can change errno.
Reply withErrno(std::int32_t result) { return Reply{result, errno}; }
Reply withZero(std::optional<std::int32_t> result) { return Reply{result, 0}; }

// An end of 0 with a nonzero base means the window runs to 2^32; with base 0x1000, end 0x2000 and
// address 0x1FF0, length 0x10 fits and 0x11 does not. The sums are 64-bit, so address plus length
// cannot wrap, and base 0 with end 0 accepts nothing.
bool rangeFits(std::uint32_t base, std::uint32_t end, std::uint32_t address, std::uint32_t length) {
  const std::uint64_t limit = (end == 0 && base != 0) ? (std::uint64_t{1} << 32) : end;
  if (limit <= base || address < base || address > limit) return false;
  return length <= limit - address;
}

// Argument i is the word at kArgOffset + 4*i, left in the coprocessor's order.
std::uint32_t Call::raw(int i) const { return load32(block_ + kArgOffset + 4 * i); }

void Call::setArg(int i, std::int32_t value) const {
  store32(block_ + kArgOffset + 4 * i, static_cast<std::uint32_t>(convert_host_long(value)));
}

// Like blockAt but with no alignment test; address 0 is refused.
void* Call::range(std::uint32_t rawAddress, std::uint32_t length) const {
  const std::uint32_t address = QV1IF_endian_swap(rawAddress);
  if (address == 0 || !rangeFits(node_.sdramBase, node_.sdramEnd, address, length)) return nullptr;
  return QV1IF_qv2host(&node_, rawAddress);
}

// A null address is allowed (true, *out null); a nonzero one outside the window gives false.
bool Call::optionalRange(std::uint32_t rawAddress, std::uint32_t length, void** out) const {
  *out = nullptr;
  if (rawAddress == 0) return true;
  *out = range(rawAddress, length);
  return *out != nullptr;
}

std::uint32_t Call::roomFrom(std::uint32_t rawAddress) const {
  const std::uint32_t address = QV1IF_endian_swap(rawAddress);
  // Length 0 accepts an address equal to the window's end, whose room is then 0, which callers
  // treat as failure.
  if (address == 0 || !rangeFits(node_.sdramBase, node_.sdramEnd, address, 0)) return 0;
  const std::uint64_t limit =
      (node_.sdramEnd == 0 && node_.sdramBase != 0) ? (std::uint64_t{1} << 32) : node_.sdramEnd;
  const std::uint64_t room = limit - address;
  // With base 0x1000 and end 0, address 0x1000 has room 0xFFFFF000; the cap only applies if room
  // reaches 2^32.
  return room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(room);
}

std::optional<std::string> Call::string(std::uint32_t rawAddress) const {
  const std::uint32_t room = roomFrom(rawAddress);
  if (room == 0) return std::nullopt;
  const auto* start = static_cast<const char*>(QV1IF_qv2host(&node_, rawAddress));
  // The NUL is looked for only up to the window's end, so a string that runs to the end gives
  // nullopt rather than a read beyond it.
  const void* nul = std::memchr(start, '\0', room);
  if (nul == nullptr) return std::nullopt;
  return std::string(start, static_cast<const char*>(nul));
}

bool isStandardHandle(const NodeInfo& node, int handle) {
  return handle == node.stdinHandle || handle == node.stdoutHandle || handle == node.stderrHandle;
}

// Standard handles always pass; any other descriptor must have been adopted for this node.
bool fdReachable(const NodeInfo& node, int fd) {
  if (isStandardHandle(node, fd)) return true;
  if (node.nodeId >= kRpcMaxNodes) return false;
  std::lock_guard lock(gFdLock);
  return gObtainedFds[node.nodeId].count(fd) != 0;
}

void fdAdopt(std::uint32_t nodeId, int fd) {
  // Negative descriptors, the usual failure result, are not recorded.
  if (nodeId >= kRpcMaxNodes || fd < 0) return;
  std::lock_guard lock(gFdLock);
  gObtainedFds[nodeId].insert(fd);
}

void fdRelease(std::uint32_t nodeId, int fd) {
  if (nodeId >= kRpcMaxNodes) return;
  std::lock_guard lock(gFdLock);
  gObtainedFds[nodeId].erase(fd);
}

void fdForgetAll(std::uint32_t nodeId) {
  if (nodeId >= kRpcMaxNodes) return;
  std::lock_guard lock(gFdLock);
  gObtainedFds[nodeId].clear();
}

const Handlers& handlers() { return gHandlers; }

// An argv returned by registeredArgv is freed by RPCServ_remove_node_info once it is detached
// under this lock, so it stays usable only while the lock is held.
void lockRegistration() { gRegistrationLock.lock(); }
void unlockRegistration() { gRegistrationLock.unlock(); }
std::int32_t registeredArgc(std::uint32_t nodeId) {
  return registeredLocked(nodeId) ? node_info[nodeId].argc : 0;
}
char** registeredArgv(std::uint32_t nodeId) {
  return registeredLocked(nodeId) ? node_info[nodeId].argv : nullptr;
}

}  // namespace rpcserv

// ---- Public interface ----

int RPCServ_init(RpcOpenHandler openHandler, RpcOpenDllHandler openDllHandler,
                 RpcCloseHandler closeHandler, RpcReadHandler readHandler,
                 RpcWriteHandler writeHandler, RpcSeekHandler seekHandler,
                 RpcIsattyHandler isattyHandler, RpcFstatHandler fstatHandler,
                 RpcFcntlHandler fcntlHandler, RpcStatHandler statHandler,
                 RpcExitHandler exitHandler, int endian) {
  // Replaces every handler under the lock; it always returns 1.
  std::lock_guard lock(gRegistrationLock);
  gHandlers = rpcserv::Handlers{openHandler, openDllHandler, closeHandler, readHandler,
                                writeHandler, seekHandler,   isattyHandler, fstatHandler,
                                fcntlHandler, statHandler,   exitHandler};
  parm_endian = endian;
  return 1;
}

int copy_argv(std::int32_t count, const char* const* strings, char*** copy) {
  *copy = nullptr;
  // A count of 0 succeeds with a null copy; a null entry or a failed allocation frees the copies
  // made so far and leaves *copy null.
  if (count < 0 || (count > 0 && strings == nullptr)) return 0;
  if (count == 0) return 1;
  auto** array = static_cast<char**>(std::calloc(static_cast<std::size_t>(count), sizeof(char*)));
  if (array == nullptr) return 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const char* source = strings[i];
    char* duplicate = nullptr;
    if (source != nullptr) {
      const std::size_t size = std::strlen(source) + 1;
      duplicate = static_cast<char*>(std::malloc(size));
      if (duplicate != nullptr) std::memcpy(duplicate, source, size);
    }
    if (duplicate == nullptr) {
      free_argv(i, array);
      return 0;
    }
    array[i] = duplicate;
  }
  *copy = array;
  return 1;
}

void free_argv(std::int32_t count, char** copy) {
  if (copy == nullptr) return;
  for (std::int32_t i = 0; i < count; ++i) std::free(copy[i]);
  std::free(copy);
}

int RPCServ_add_node_info(std::uint32_t nodeId, std::int32_t argc, const char* const* argv,
                          std::int32_t stdinHandle, std::int32_t stdoutHandle,
                          std::int32_t stderrHandle, std::intptr_t addressDelta,
                          std::uint32_t sdramBase, std::uint32_t sdramEnd,
                          RpcTerminateCallback terminateCallback, void* callbackArg) {
  if (nodeId >= kRpcMaxNodes) return 0;
  std::lock_guard lock(gRegistrationLock);
  // A node already registered is refused; remove it first.
  if (registeredLocked(nodeId)) return 0;
  char** copy = nullptr;
  if (!copy_argv(argc, argv, &copy)) return 0;
  // Copies left by RPCServ_term belong to no one any more.
  free_argv(node_info[nodeId].argc, node_info[nodeId].argv);
  node_info[nodeId] = NodeInfo{nodeId,       argc,         copy,      stdinHandle,
                               stdoutHandle, stderrHandle, addressDelta, sdramBase,
                               sdramEnd,     terminateCallback, callbackArg};
  // Descriptors adopted by the previous program of this node are not reachable by the new one.
  rpcserv::fdForgetAll(nodeId);
  valid_nodes_mask |= 1u << nodeId;
  return 1;
}

void RPCServ_remove_node_info(std::uint32_t nodeId) {
  RpcTerminateCallback callback = nullptr;
  void* callbackArg = nullptr;
  std::int32_t argc = 0;
  char** argv = nullptr;
  {
    // The record is taken out of service under the lock, so that two removals never both call the
    // callback; the callback itself runs unlocked, as it reaches the manager client.
    std::lock_guard lock(gRegistrationLock);
    if (!registeredLocked(nodeId)) return;
    NodeInfo& node = node_info[nodeId];
    callback = node.terminateCallback;
    callbackArg = node.callbackArg;
    argc = node.argc;
    argv = node.argv;
    node.argc = 0;
    node.argv = nullptr;
    valid_nodes_mask &= ~(1u << nodeId);
  }
  // The argv is freed after the callback, outside the lock.
  if (callback != nullptr) callback(callbackArg);
  free_argv(argc, argv);
}

NodeInfo* RPCServ_get_node_info(std::uint32_t nodeId) {
  std::lock_guard lock(gRegistrationLock);
  // The pointer outlives the lock, but the record's contents may change after it is released.
  return registeredLocked(nodeId) ? &node_info[nodeId] : nullptr;
}

NodeInfo* RPCServ_raw_to_info(std::uint32_t, std::uint32_t nodeId) {
  // Ignores the address and registration: any id below kRpcMaxNodes has a record.
  return nodeId < kRpcMaxNodes ? &node_info[nodeId] : nullptr;
}

void* RPCServ_raw_to_host(std::uint32_t rawAddress, std::uint32_t nodeId) {
  if (nodeId >= kRpcMaxNodes) return nullptr;
  std::lock_guard lock(gRegistrationLock);
  return blockAt(node_info[nodeId], rawAddress);
}

void RPCServ_term() {
  // Only unregisters; argv copies and descriptor sets stay until the node is added again.
  std::lock_guard lock(gRegistrationLock);
  valid_nodes_mask = 0;
}

namespace {
std::atomic<RPCServ_TraceFunction> gTrace{nullptr};
}  // namespace

void RPCServ_set_trace(RPCServ_TraceFunction function) { gTrace.store(function); }

int RPCServ_serve(std::uint32_t rawAddress, std::uint32_t nodeId) {
  // Returns 1 whenever there is a reply to send, as the server thread sends one for any nonzero
  // result.
  if (RPCServ_raw_to_info(rawAddress, nodeId) == nullptr) return 1;
  const RPCServ_TraceFunction trace = gTrace.load(std::memory_order_relaxed);
  const auto started = trace ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  NodeInfo node;
  {
    std::lock_guard lock(gRegistrationLock);
    // A copy is taken, so a removal during the request cannot change the record this request uses.
    node = node_info[nodeId];
  }
  unsigned char* block = blockAt(node, rawAddress);
  if (block == nullptr) return 1;  // nowhere to answer: the block is not the program's memory

  // The code word is in the coprocessor's order.
  const auto code = static_cast<std::uint32_t>(
      convert_vlx_long(static_cast<std::int32_t>(load32(block + rpcserv::kCodeOffset))));
  bool supported = isServedCode(code);
  rpcserv::Reply reply;
  if (supported) {
    try {
      // Cleared so that withErrno does not pick up an earlier error.
      errno = 0;
      const rpcserv::Call call(node, block);
      // Codes from kSocket to kSetsockopt go to the socket functions, the rest to the file
      // functions; either may clear supported.
      reply = (code >= rpcserv::kSocket && code <= rpcserv::kSetsockopt)
                  ? rpcserv::serveSocketRequest(code, call, &supported)
                  : rpcserv::serveFileRequest(code, call, &supported);
    } catch (...) {
      reply = rpcserv::refuse(-1, ENOMEM);  // only an allocation can throw here
    }
  }
  if (supported) {
    complete(block, reply);
  } else {
    // Unsupported codes leave the argument words untouched.
    store32(block + rpcserv::kErrorOffset, static_cast<std::uint32_t>(convert_host_errno(ENOSYS)));
    store32(block + rpcserv::kStatusOffset, static_cast<std::uint32_t>(convert_host_long(0)));
  }
  // The last flush, after which every write of the block has landed.
  flushCodeWord(block);
  if (trace) {
    const auto took = std::chrono::steady_clock::now() - started;
    trace({nodeId, &node, rawAddress, block,
           static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count())});
  }
  return 1;
}

void* QV1IF_qv2host(const NodeInfo* info, std::uint32_t rawAddress) {
  // There is no range check here; callers check the window first.
  if (rawAddress == 0 || info == nullptr) return nullptr;
  const std::uint32_t address = QV1IF_endian_swap(rawAddress);
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address) +
                                 static_cast<std::uintptr_t>(info->addressDelta));
}

std::uint32_t QV1IF_host2qv(const NodeInfo* info, const void* hostAddress) {
  if (hostAddress == nullptr || info == nullptr) return 0;
  // With addressDelta 0x10000000, host 0x10002000 becomes 0x2000, truncated to 32 bits and passed
  // through QV1IF_endian_swap.
  const std::uintptr_t address =
      reinterpret_cast<std::uintptr_t>(hostAddress) - static_cast<std::uintptr_t>(info->addressDelta);
  return QV1IF_endian_swap(static_cast<std::uint32_t>(address));
}

// Always reports 0 and allocates nothing.
void QV1IF_malloc_pagelocked(std::uint32_t, std::uint32_t, std::uint32_t* result, void*,
                             std::uint32_t*) {
  *result = 0;
}

void QV1IF_free_pagelocked(std::uint32_t, std::uint32_t) {}
