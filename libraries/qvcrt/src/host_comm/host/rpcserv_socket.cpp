// Socket and name-service requests (codes 38-57): socket calls passed through with converted
// constants, and the four requests that answer in a reply area in the program's memory (host
// entries, a protocol entry, a datagram with its sender, descriptor sets).
//
// Socket handles are host descriptors; only those the program obtained (socket, accept) and its
// standard handles are usable. Sending on a connection that is gone (or never was) is EPIPE for the
// program, never SIGPIPE for the host. Lookups use the reentrant forms: up to four server threads serve at
// once, and the classic forms share one static result.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rpcserv_internal.h"

namespace rpcserv {
namespace {

// Host entry reply area.
constexpr std::uint32_t kHostentHeaderOffset = 4;
constexpr std::uint32_t kHostentErrorOffset = 20;
constexpr std::uint32_t kHostentDataOffset = 24;
// Datagram reply area.
constexpr std::uint32_t kDatagramLengthOffset = 4;
constexpr std::uint32_t kDatagramSenderOffset = 8;
constexpr std::uint32_t kDatagramDataOffset = 24;
// Descriptor-set reply area: the selection's result, then three sets.
constexpr std::uint32_t kSelectSetsOffset = 4;
constexpr std::uint32_t kMaxSelectDescriptors = 32 * kQvFdSetMaxWords;
// Protocol entry: the number word and at least the name's NUL.
constexpr std::uint32_t kProtoentMinimum = 5;
// Lookup buffers grow up to this size while the lookup reports ERANGE.
constexpr std::size_t kLookupBufferLimit = 1 << 16;

void store32(void* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }
unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }

// The socket requests a program may make with ioctl, by the coprocessor's (MIPS Linux) numbers.
// Each takes an int in the argument area; other requests carry areas of sizes (or pointers) the
// service cannot check and are refused.
struct IoctlRequest {
  std::uint32_t qv;
  unsigned long host;
};
constexpr IoctlRequest kIoctlRequests[] = {
    {0x467F, FIONREAD},        {0x667E, FIONBIO},    {0x667D, FIOASYNC},
    {0x40047307, SIOCATMARK},  {0x80047308, SIOCSPGRP}, {0x40047309, SIOCGPGRP},
    {0x7472, TIOCOUTQ},
};
constexpr std::uint32_t kIoctlArgumentSize = sizeof(int);

// A descriptor argument that the program may use, else the EBADF refusal.
bool reachable(const Call& call, int handle) { return fdReachable(call.node(), handle); }

void* dataRange(const Call& call, std::uint32_t rawAddress, std::int32_t length, bool* ok) {
  void* buffer = nullptr;
  if (length == 0)
    *ok = call.optionalRange(rawAddress, 0, &buffer);
  else
    *ok = (buffer = call.range(rawAddress, static_cast<std::uint32_t>(length))) != nullptr;
  return buffer;
}

// ---- Plain socket calls ----

Reply openSocket(const Call& call) {
  const int fd = socket(convert_vlx_af(call.arg(1)), convert_vlx_sock(call.arg(2)),
                        convert_vlx_ipproto(call.arg(3)));
  const Reply reply = withErrno(fd);
  if (fd >= 0) fdAdopt(call.node().nodeId, fd);
  return reply;
}

Reply acceptConnection(const Call& call) {
  const int handle = call.arg(1);
  auto length = static_cast<socklen_t>(call.arg(3));
  void* area = nullptr;
  if (!call.optionalRange(call.raw(2), length, &area)) return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  const int fd = accept(handle, static_cast<sockaddr*>(area), area != nullptr ? &length : nullptr);
  const Reply reply = withErrno(fd);
  if (fd >= 0) fdAdopt(call.node().nodeId, fd);
  call.setArg(3, static_cast<std::int32_t>(length));
  return reply;
}

Reply bindAddress(const Call& call) {
  const int handle = call.arg(1);
  const auto length = static_cast<std::uint32_t>(call.arg(3));
  const void* address = call.range(call.raw(2), length);
  if (address == nullptr) return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  return withErrno(bind(handle, static_cast<const sockaddr*>(address), length));
}

Reply closeSocket(const Call& call) {
  const int handle = call.arg(1);
  // The standard handles are shared with the runner: the program never closes them.
  if (isStandardHandle(call.node(), handle)) return withErrno(0);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  fdRelease(call.node().nodeId, handle);
  return withErrno(close(handle));
}

Reply connectTo(const Call& call) {
  const int handle = call.arg(1);
  const void* address = call.range(call.raw(2), kQvSockaddrInSize);
  if (address == nullptr) return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  // The converted address lies in a zeroed storage record, so that whatever length the program
  // gives, the host reads only this record (a length beyond it is the host's EINVAL).
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof storage);
  convert_vlx_sockaddr_in(address, reinterpret_cast<sockaddr_in*>(&storage));
  const auto length = static_cast<socklen_t>(call.arg(3));
  return withErrno(connect(handle, reinterpret_cast<const sockaddr*>(&storage), length));
}

Reply inetAddress(const Call& call) {
  const auto text = call.string(call.raw(1));
  if (!text) return fault(-1);
  return withErrno(static_cast<std::int32_t>(inet_addr(text->c_str())));
}

Reply listenOn(const Call& call) {
  const int handle = call.arg(1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  return withErrno(listen(handle, call.arg(2)));
}

Reply receive(const Call& call) {
  const int handle = call.arg(1);
  const std::int32_t length = call.arg(3);
  bool ok = false;
  void* buffer = dataRange(call, call.raw(2), length, &ok);
  if (!ok) return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  return withErrno(static_cast<std::int32_t>(
      recv(handle, buffer, static_cast<std::size_t>(length), convert_vlx_msg(call.arg(4)))));
}

Reply sendData(const Call& call) {
  const int handle = call.arg(1);
  const std::int32_t length = call.arg(3);
  bool ok = false;
  const void* buffer = dataRange(call, call.raw(2), length, &ok);
  if (!ok) return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  return withErrno(static_cast<std::int32_t>(
      send(handle, buffer, static_cast<std::size_t>(length), convert_vlx_msg(call.arg(4)) | MSG_NOSIGNAL)));
}

Reply sendDataTo(const Call& call) {
  const int handle = call.arg(1);
  const std::int32_t length = call.arg(3);
  const auto addressLength = static_cast<std::uint32_t>(call.arg(6));
  bool ok = false;
  const void* buffer = dataRange(call, call.raw(2), length, &ok);
  void* address = nullptr;
  if (!ok || !call.optionalRange(call.raw(5), addressLength, &address)) return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  return withErrno(static_cast<std::int32_t>(
      sendto(handle, buffer, static_cast<std::size_t>(length), convert_vlx_msg(call.arg(4)) | MSG_NOSIGNAL,
             static_cast<const sockaddr*>(address), addressLength)));
}

Reply hostName(const Call& call) {
  const auto length = static_cast<std::uint32_t>(call.arg(2));
  void* buffer = call.range(call.raw(1), length);
  if (buffer == nullptr) return fault(-1);
  return withErrno(gethostname(static_cast<char*>(buffer), length));
}

// getsockname and getsockopt: the length location holds a host socklen_t as it lies in memory.
// The host works on a copy of it, so that the area it fills is the one that was checked.
bool readLengthLocation(const Call& call, std::uint32_t rawAddress, void** location,
                        socklen_t* length) {
  *location = call.range(rawAddress, sizeof(socklen_t));
  if (*location == nullptr) return false;
  std::memcpy(length, *location, sizeof *length);
  return true;
}

Reply socketName(const Call& call) {
  const int handle = call.arg(1);
  void* location = nullptr;
  socklen_t length = 0;
  if (!readLengthLocation(call, call.raw(3), &location, &length)) return fault(-1);
  void* area = call.range(call.raw(2), length);
  if (area == nullptr) return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  const Reply reply = withErrno(getsockname(handle, static_cast<sockaddr*>(area), &length));
  std::memcpy(location, &length, sizeof length);
  return reply;
}

Reply getOption(const Call& call) {
  const int handle = call.arg(1);
  void* location = nullptr;
  socklen_t length = 0;
  if (!readLengthLocation(call, call.raw(5), &location, &length)) return fault(-1);
  void* value = nullptr;
  if (!call.optionalRange(call.raw(4), length, &value) || (value == nullptr && length != 0))
    return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  const int level = convert_vlx_sol(call.arg(2));
  const Reply reply =
      withErrno(getsockopt(handle, level, convert_vlx_opt(level, call.arg(3)), value, &length));
  std::memcpy(location, &length, sizeof length);
  return reply;
}

Reply setOption(const Call& call) {
  const int handle = call.arg(1);
  const auto length = static_cast<std::uint32_t>(call.arg(5));
  void* value = nullptr;
  if (!call.optionalRange(call.raw(4), length, &value) || (value == nullptr && length != 0))
    return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  const int level = convert_vlx_sol(call.arg(2));
  return withErrno(
      setsockopt(handle, level, convert_vlx_opt(level, call.arg(3)), value, length));
}

Reply controlSocket(const Call& call) {
  const int handle = call.arg(1);
  const auto request = static_cast<std::uint32_t>(call.arg(2));
  void* argument = call.range(call.raw(3), kIoctlArgumentSize);
  if (argument == nullptr) return fault(-1);
  if (!reachable(call, handle)) return refuse(-1, EBADF);
  for (const IoctlRequest& known : kIoctlRequests) {
    if (known.qv != request) continue;
    if (known.host == SIOCSPGRP) {
      // The owner of a socket is sent its SIGIO and SIGURG, whose default is to end a process: the
      // program may only clear the owner, never name a process or group of the host (the runner's
      // own group holds the launcher and the emulator). The value is checked and used as one copy,
      // since the program's memory may change in between.
      int owner;
      std::memcpy(&owner, argument, sizeof owner);
      if (owner != 0) return refuse(-1, EPERM);
      return withErrno(ioctl(handle, SIOCSPGRP, &owner));
    }
    return withErrno(ioctl(handle, known.host, argument));
  }
  return refuse(-1, EINVAL);
}

// ---- Host entries (47, 48) ----

struct HostLookup {
  hostent entry;
  hostent* result = nullptr;
  int error = 0;  // h_errno of the lookup
  std::vector<char> buffer = std::vector<char>(1024);
};

// Repeats the lookup with a larger buffer while it reports ERANGE.
template <typename Fn>
void lookUp(HostLookup& lookup, Fn fn) {
  for (;;) {
    const int rc = fn(&lookup.entry, lookup.buffer.data(), lookup.buffer.size(), &lookup.result,
                      &lookup.error);
    if (rc != ERANGE || lookup.buffer.size() >= kLookupBufferLimit) break;
    lookup.buffer.resize(lookup.buffer.size() * 2);
  }
  if (lookup.result == nullptr && lookup.error == 0) lookup.error = NO_RECOVERY;
}

// Writes the reply area for a lookup's outcome and returns the reply (result word untouched).
Reply hostEntryReply(const Call& call, void* area, std::uint32_t dataSize, const HostLookup& lookup) {
  int error = lookup.error;
  store32(area, 0);
  if (lookup.result != nullptr) {
    void* header = bytes(area) + kHostentHeaderOffset;
    if (convert_host_hostent(lookup.result, header, bytes(area) + kHostentDataOffset, dataSize)) {
      store32(area, call.toRaw(header));
      error = 0;
    } else {
      error = ERANGE;
    }
  }
  h_errno = lookup.result != nullptr ? 0 : lookup.error;
  store32(bytes(area) + kHostentErrorOffset, static_cast<std::uint32_t>(convert_host_errno(error)));
  return Reply{std::nullopt, error};
}

void* hostEntryArea(const Call& call, std::uint32_t dataSize) {
  const std::uint64_t size = std::uint64_t{kHostentDataOffset} + dataSize;
  if (size > 0xFFFFFFFFu) return nullptr;
  return call.range(call.raw(0), static_cast<std::uint32_t>(size));
}

Reply hostByAddress(const Call& call) {
  const auto dataSize = static_cast<std::uint32_t>(call.arg(4));
  const auto addressLength = static_cast<std::uint32_t>(call.arg(2));
  void* area = hostEntryArea(call, dataSize);
  const void* address = call.range(call.raw(1), addressLength);
  if (area == nullptr || address == nullptr) return fault(0);
  const int type = call.arg(3);
  HostLookup lookup;
  lookUp(lookup, [&](hostent* entry, char* buffer, std::size_t size, hostent** result, int* error) {
    return gethostbyaddr_r(address, addressLength, type, entry, buffer, size, result, error);
  });
  return hostEntryReply(call, area, dataSize, lookup);
}

Reply hostByName(const Call& call) {
  const auto dataSize = static_cast<std::uint32_t>(call.arg(2));
  void* area = hostEntryArea(call, dataSize);
  const auto name = call.string(call.raw(1));
  if (area == nullptr || !name) return fault(0);
  HostLookup lookup;
  lookUp(lookup, [&](hostent* entry, char* buffer, std::size_t size, hostent** result, int* error) {
    return gethostbyname_r(name->c_str(), entry, buffer, size, result, error);
  });
  return hostEntryReply(call, area, dataSize, lookup);
}

// ---- Protocol entry (50) ----

Reply protocolByName(const Call& call) {
  void* area = call.range(call.raw(0), kProtoentMinimum);
  const auto name = call.string(call.raw(1));
  if (area == nullptr || !name) return fault(0);
  protoent entry;
  protoent* result = nullptr;
  std::vector<char> buffer(1024);
  int rc = 0;
  for (;;) {
    rc = getprotobyname_r(name->c_str(), &entry, buffer.data(), buffer.size(), &result);
    if (rc != ERANGE || buffer.size() >= kLookupBufferLimit) break;
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr) {
    store32(area, 0);
    return Reply{std::nullopt, rc};
  }
  // The coprocessor gives no size for the name: it may use its memory up to the window's end.
  if (!convert_host_protoent(result, area, call.roomFrom(call.raw(0))))
    return Reply{std::nullopt, ERANGE};
  return Reply{std::nullopt, 0};
}

// ---- Datagram with its sender (54) ----

Reply receiveFrom(const Call& call) {
  const int handle = call.arg(1);
  const std::int32_t length = call.arg(2);
  const std::uint64_t size = std::uint64_t{kDatagramDataOffset} + static_cast<std::uint32_t>(length);
  void* area = size > 0xFFFFFFFFu ? nullptr : call.range(call.raw(0), static_cast<std::uint32_t>(size));
  if (area == nullptr) return fault(0);
  if (!reachable(call, handle)) return refuse(0, EBADF);
  sockaddr_in sender;
  std::memset(&sender, 0, sizeof sender);
  socklen_t senderLength = sizeof sender;
  const auto received = static_cast<std::int32_t>(
      recvfrom(handle, bytes(area) + kDatagramDataOffset, static_cast<std::size_t>(length),
               convert_vlx_msg(call.arg(3)), reinterpret_cast<sockaddr*>(&sender), &senderLength));
  int error = errno;
  store32(area, static_cast<std::uint32_t>(convert_host_long(received)));
  if (received != -1) {
    if (static_cast<std::int64_t>(call.arg(4)) < static_cast<std::int64_t>(senderLength)) {
      store32(area, static_cast<std::uint32_t>(convert_host_long(-1)));
      error = ERANGE;
    } else {
      error = 0;
      convert_host_sockaddr_in(&sender, bytes(area) + kDatagramSenderOffset);
      store32(bytes(area) + kDatagramLengthOffset,
              static_cast<std::uint32_t>(convert_host_long(static_cast<std::int32_t>(senderLength))));
    }
  }
  return Reply{std::nullopt, error};
}

// ---- Descriptor sets (55) ----

Reply selectDescriptors(const Call& call) {
  const std::int32_t count = call.arg(1);
  std::uint32_t setRaw[3];
  void* sets[3];
  int lastSet = -1;
  for (int i = 0; i < 3; ++i) {
    setRaw[i] = call.raw(2 + i);
    if (!call.optionalRange(setRaw[i], kQvFdSetSize, &sets[i])) return fault(0);
    if (sets[i] != nullptr) lastSet = i;
  }
  void* timeoutArea = nullptr;
  if (!call.optionalRange(call.raw(5), kQvTimevalSize, &timeoutArea)) return fault(0);
  void* area = call.range(call.raw(0), kSelectSetsOffset + (lastSet + 1) * kQvFdSetSize);
  if (area == nullptr) return fault(0);
  if (count < 0 || static_cast<std::uint32_t>(count) > kMaxSelectDescriptors)
    return refuse(0, EINVAL);

  fd_set hostSets[3];
  fd_set* hostPointers[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    if (sets[i] == nullptr) continue;
    if (!convert_vlx_fd_set(sets[i], &hostSets[i])) return refuse(0, EINVAL);
    hostPointers[i] = &hostSets[i];
    for (int fd = 0; fd < count; ++fd)
      if (FD_ISSET(fd, &hostSets[i]) && !reachable(call, fd)) return refuse(0, EBADF);
  }
  timeval timeout;
  if (timeoutArea != nullptr) convert_vlx_timeval(timeoutArea, &timeout);

  const int ready = select(count, hostPointers[0], hostPointers[1], hostPointers[2],
                           timeoutArea != nullptr ? &timeout : nullptr);
  const int error = errno;
  store32(area, static_cast<std::uint32_t>(convert_host_long(ready)));
  for (int i = 0; i < 3; ++i)
    if (hostPointers[i] != nullptr)
      convert_host_fd_set(hostPointers[i], bytes(area) + kSelectSetsOffset + i * kQvFdSetSize);
  return Reply{std::nullopt, error};
}

}  // namespace

Reply serveSocketRequest(std::uint32_t code, const Call& call, bool* supported) {
  switch (code) {
    case kSocket: return openSocket(call);
    case kAccept: return acceptConnection(call);
    case kBind: return bindAddress(call);
    case kCloseSocket: return closeSocket(call);
    case kConnect: return connectTo(call);
    case kInetAddr: return inetAddress(call);
    case kListen: return listenOn(call);
    case kRecv: return receive(call);
    case kSend: return sendData(call);
    case kGethostbyaddr: return hostByAddress(call);
    case kGethostbyname: return hostByName(call);
    case kGethostname: return hostName(call);
    case kGetprotobyname: return protocolByName(call);
    case kGetsockname: return socketName(call);
    case kGetsockopt: return getOption(call);
    case kIoctl: return controlSocket(call);
    case kRecvfrom: return receiveFrom(call);
    case kSelect: return selectDescriptors(call);
    case kSendto: return sendDataTo(call);
    case kSetsockopt: return setOption(call);
    default: *supported = false; return {};
  }
}

}  // namespace rpcserv
