// Inside the dispatcher: the request being served, its reply, the checked way into the program's
// memory, the descriptors a program may use, and the request functions of each file.
//
// Every request function first checks everything it will touch (addresses and lengths against the
// window, strings terminated inside it, descriptors reachable) and only then acts; a failed check
// returns a refusal and leaves all memory alone. Coprocessor memory is reached only through Call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qvcrt/convert.h"
#include "qvcrt/rpcserv.h"

namespace rpcserv {

// Request codes.
enum Code : std::uint32_t {
  kOpen = 0, kFstat = 1, kIsatty = 2, kRead = 3, kLseek = 4, kWrite = 5, kClose = 6, kUnlink = 7,
  kMktemp = 8, kGetenv = 9, kLink = 10, kTime = 11,
  kArgSizes = 16, kArgStrings = 17, kExit = 18, kTmpnam = 19, kFcntl = 20, kOpenDll = 22,
  kStat = 23, kPagelockedAlloc = 24, kPagelockedFree = 25, kReadQuiet = 26, kWriteQuiet = 27,
  kMkdir = 28, kRmdir = 29, kPutenv = 30, kFsync = 31, kSync = 32, kAccess = 33, kOpendir = 34,
  kReaddir = 35, kRewinddir = 36, kClosedir = 37,
  kSocket = 38, kAccept = 39, kBind = 40, kCloseSocket = 41, kConnect = 42, kInetAddr = 43,
  kListen = 44, kRecv = 45, kSend = 46, kGethostbyaddr = 47, kGethostbyname = 48,
  kGethostname = 49, kGetprotobyname = 50, kGetsockname = 51, kGetsockopt = 52, kIoctl = 53,
  kRecvfrom = 54, kSelect = 55, kSendto = 56, kSetsockopt = 57, kRename = 58,
};
inline constexpr std::uint32_t kLastCode = 58;

// Block offsets.
inline constexpr std::uint32_t kStatusOffset = 8;
inline constexpr std::uint32_t kCodeOffset = 12;
inline constexpr std::uint32_t kErrorOffset = 16;
inline constexpr std::uint32_t kArgOffset = 56;  // A0 (the result word); A1-A6 follow

// What to write back after the host call.
struct Reply {
  std::optional<std::int32_t> result;  // offset 56, converted; absent: not written
  std::optional<int> error;            // host error value for convert_host_errno; absent: left
  bool flushAfterResult = false;       // the read and write requests flush twice
};

// A failed check: result failValue, error EFAULT (or the given host error), memory untouched.
Reply refuse(std::int32_t failValue, int hostError);
Reply fault(std::int32_t failValue);
// Result and the calling thread's errno (io, other and net classes).
Reply withErrno(std::int32_t result);
// Result and error 0.
Reply withZero(std::optional<std::int32_t> result);

// The request being served: a snapshot of the program's record and the block's host address.
class Call {
 public:
  Call(const NodeInfo& node, unsigned char* block) : node_(node), block_(block) {}

  const NodeInfo& node() const { return node_; }
  unsigned char* block() const { return block_; }

  // Argument word i (0-6) as it lies in memory, and converted to a host integer.
  std::uint32_t raw(int i) const;
  std::int32_t arg(int i) const { return convert_vlx_long(static_cast<std::int32_t>(raw(i))); }
  void setArg(int i, std::int32_t value) const;  // converted to the coprocessor's order

  // The host address of [address of raw word, + length), or null when the range is not wholly
  // inside the window or the address is 0.
  void* range(std::uint32_t rawAddress, std::uint32_t length) const;
  // As range, but a 0 address is allowed and gives *out = null.
  bool optionalRange(std::uint32_t rawAddress, std::uint32_t length, void** out) const;
  // A copy of the NUL-terminated string at the address, when it starts and ends inside the window.
  std::optional<std::string> string(std::uint32_t rawAddress) const;
  // The bytes from the address up to the end of the window (0 when outside or 0).
  std::uint32_t roomFrom(std::uint32_t rawAddress) const;

  // The coprocessor address (raw, its byte order) of a host pointer inside the window.
  std::uint32_t toRaw(const void* host) const { return QV1IF_host2qv(&node_, host); }

 private:
  NodeInfo node_;
  unsigned char* block_;
};

// 1 when the physical range [address, address + length) lies inside [base, end); end 0 is 2^32.
bool rangeFits(std::uint32_t base, std::uint32_t end, std::uint32_t address, std::uint32_t length);

// ---- Descriptors a program may use ----

// The registered standard handles and the descriptors obtained through the service.
bool fdReachable(const NodeInfo& node, int fd);
// The program obtained fd (open, socket, accept).
void fdAdopt(std::uint32_t nodeId, int fd);
// The program gives fd up (close); later requests with it get EBADF.
void fdRelease(std::uint32_t nodeId, int fd);
// Forget every descriptor of the node (a new program is registered).
void fdForgetAll(std::uint32_t nodeId);
bool isStandardHandle(const NodeInfo& node, int handle);

// ---- Handlers and registration (rpcserv.cpp) ----

struct Handlers {
  RpcOpenHandler open;
  RpcOpenDllHandler openDll;
  RpcCloseHandler close;
  RpcReadHandler read;
  RpcWriteHandler write;
  RpcSeekHandler seek;
  RpcIsattyHandler isatty;
  RpcFstatHandler fstat;
  RpcFcntlHandler fcntl;
  RpcStatHandler stat;
  RpcExitHandler exit;
};
const Handlers& handlers();

void lockRegistration();
void unlockRegistration();
std::int32_t registeredArgc(std::uint32_t nodeId);
char** registeredArgv(std::uint32_t nodeId);

// Runs fn with the registered arguments of the node under the registration lock (count 0 and null
// when not registered).
template <typename Fn>
auto withArguments(std::uint32_t nodeId, Fn fn) {
  lockRegistration();
  struct Unlock {
    ~Unlock() { unlockRegistration(); }
  } unlock;
  return fn(registeredArgc(nodeId), registeredArgv(nodeId));
}

// ---- Request functions ----

// Codes 0-37 and 58 (rpcserv_files.cpp). *supported becomes false for a code not served there.
Reply serveFileRequest(std::uint32_t code, const Call& call, bool* supported);
// Codes 38-57 (rpcserv_socket.cpp).
Reply serveSocketRequest(std::uint32_t code, const Call& call, bool* supported);

}  // namespace rpcserv
