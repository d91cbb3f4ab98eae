// The remote call dispatcher: serves one request block that a program on the coprocessor wrote into
// its SDRAM, and keeps the registration of every served program (its arguments, standard handles and
// address window).
//
// Request block, in coprocessor memory, every word 32-bit in the coprocessor's byte order:
//   offset  8  status   2 (host byte order) while being served, 1 when served, 0 when not supported
//   offset 12  code     request code 0-58
//   offset 16  error    error number after the call (MIPS Linux numbering on every host)
//   offset 56  result / argument 0, offsets 60-80 arguments 1-6
// Offsets 0-7 and 20-55 belong to the coprocessor's library and are never touched.
//
// Safety: every address and length that a request carries is checked against the program's SDRAM
// window [sdramBase, sdramEnd) before the host touches it, and strings must end inside it. A request
// that fails a check is answered with result -1 (0 for requests that return an address or a handle
// that is 0 on failure, and isatty), error EFAULT and status 1, and changes nothing else. Host
// descriptors are reachable by a program only when they are its registered standard handles or were
// obtained through the service (open, socket, accept); any other descriptor gets EBADF, and closing a
// standard handle (by either close request) answers 0 without closing it. Also refused, with EINVAL:
// a descriptor set of more than 32 words or a select count above 1024, putenv of no string, and an
// ioctl request other than the int-argument socket requests (FIONREAD, FIONBIO, FIOASYNC,
// SIOCATMARK, SIOCSPGRP, SIOCGPGRP, TIOCOUTQ in MIPS Linux numbering), whose argument area the
// service could not check. Directory handles are usable only by the program that opened them.
//
// Threads: RPCServ_serve may run on several threads at once; registration and removal may run
// concurrently with serving. Nothing here throws.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// Handlers of the C runtime service, given to RPCServ_init. Handles are host descriptors or the
// service's console handles; flags, mode and origin are already host values.
using RpcOpenHandler = int (*)(const char* path, int flags, int mode);  // descriptor or -1
using RpcOpenDllHandler = int (*)(const char* name);                      // 0
using RpcCloseHandler = int (*)(int handle);                              // 0 or -1
using RpcReadHandler = int (*)(int handle, void* buffer, int count);      // bytes, 0 or -1
using RpcWriteHandler = int (*)(int handle, const void* buffer, int count);
using RpcSeekHandler = int (*)(int handle, int offset, int origin);       // new offset or -1
using RpcIsattyHandler = int (*)(int handle);                             // 1 or 0
using RpcFstatHandler = int (*)(int handle, struct stat* record);         // 0 or -1
using RpcFcntlHandler = int (*)(int handle, int command, int flags);      // 0
using RpcStatHandler = int (*)(const char* path, struct stat* record);    // 0 or -1
using RpcExitHandler = int (*)(int nodeId, int exitCode);                 // 0

// Called with callbackArg when a program is removed from service.
using RpcTerminateCallback = void (*)(void* callbackArg);

// Number of registration records; node ids are 0 to kRpcMaxNodes - 1.
inline constexpr std::uint32_t kRpcMaxNodes = 32;
// Size of a request block in bytes (the words the host uses).
inline constexpr std::uint32_t kRpcRequestSize = 84;

// One served program.
struct NodeInfo {
  std::uint32_t nodeId;         // the record's index
  std::int32_t argc;            // number of program arguments
  char** argv;                  // private copies of the arguments (null when argc is 0)
  std::int32_t stdinHandle;     // returned for "/dev/stdin"
  std::int32_t stdoutHandle;    // returned for "/dev/stdout"
  std::int32_t stderrHandle;    // returned for "/dev/stderr"
  std::intptr_t addressDelta;   // host address of the SDRAM mapping - physical SDRAM base
  std::uint32_t sdramBase;      // physical SDRAM base
  std::uint32_t sdramEnd;       // physical SDRAM base + length (0 with a nonzero base: 2^32)
  RpcTerminateCallback terminateCallback;  // or null
  void* callbackArg;
};

// Stores the eleven handlers and the configured byte-order value (kept, not used: the byte order is
// the switch gSameEndian of convert.h). Returns 1. A request whose handler is null is answered as
// not supported.
int RPCServ_init(RpcOpenHandler openHandler, RpcOpenDllHandler openDllHandler,
                 RpcCloseHandler closeHandler, RpcReadHandler readHandler,
                 RpcWriteHandler writeHandler, RpcSeekHandler seekHandler,
                 RpcIsattyHandler isattyHandler, RpcFstatHandler fstatHandler,
                 RpcFcntlHandler fcntlHandler, RpcStatHandler statHandler,
                 RpcExitHandler exitHandler, int endian);

// Registers a program. Returns 0 when nodeId is 32 or more, when the record is already registered,
// or when the arguments cannot be copied; else fills the record (private argument copies), forgets
// the descriptors an earlier program of that node obtained, and returns 1.
int RPCServ_add_node_info(std::uint32_t nodeId, std::int32_t argc, const char* const* argv,
                          std::int32_t stdinHandle, std::int32_t stdoutHandle,
                          std::int32_t stderrHandle, std::intptr_t addressDelta,
                          std::uint32_t sdramBase, std::uint32_t sdramEnd,
                          RpcTerminateCallback terminateCallback, void* callbackArg);

// Removes a registered program: calls its terminate callback (when not null) with its argument and
// frees the argument copies. Does nothing for an id above 31 or a record that is not registered.
// The record keeps its window, so that a request still being answered can be completed.
void RPCServ_remove_node_info(std::uint32_t nodeId);

// The record of a registered program, else null.
NodeInfo* RPCServ_get_node_info(std::uint32_t nodeId);

// The record for ids 0-31, registered or not, else null. The address is not used.
NodeInfo* RPCServ_raw_to_info(std::uint32_t rawAddress, std::uint32_t nodeId);

// The host address of a request block: QV1IF_qv2host of the raw address with the node's record.
// Null when the id is 32 or more, or when the block (kRpcRequestSize bytes, word-aligned) does not
// lie wholly inside the node's SDRAM window; the caller must then not touch it.
void* RPCServ_raw_to_host(std::uint32_t rawAddress, std::uint32_t nodeId);

// Serves the request block at the raw address (as received in the message, coprocessor byte order)
// for the node. A block outside the window is left alone. Always returns 1 (send the reply).
int RPCServ_serve(std::uint32_t rawAddress, std::uint32_t nodeId);

// Forgets every registered program at once (no callback is called, no copy is freed).
void RPCServ_term();

// A served request, as the trace of the runner sees it: the block after serving (in the program's
// memory, read only), the program's registration, and how long serving took.
struct RPCServ_TraceRecord {
  std::uint32_t nodeId;
  const NodeInfo* node;
  std::uint32_t rawAddress;
  const std::uint8_t* block;
  std::uint64_t nanoseconds;
};
using RPCServ_TraceFunction = void (*)(const RPCServ_TraceRecord& record);

// Calls function after every served request (null: no trace). The trace never changes what is
// served.
void RPCServ_set_trace(RPCServ_TraceFunction function);

// Coprocessor address (coprocessor byte order) -> host pointer: null for 0, else the address plus
// the record's addressDelta. Does not check the window.
void* QV1IF_qv2host(const NodeInfo* info, std::uint32_t rawAddress);
// Host pointer -> coprocessor address in the coprocessor's byte order: 0 for null.
std::uint32_t QV1IF_host2qv(const NodeInfo* info, const void* hostAddress);

// The host offers no page-locked memory: stores 0 in *result and does nothing else.
void QV1IF_malloc_pagelocked(std::uint32_t nodeId, std::uint32_t size, std::uint32_t* result,
                             void* pageList, std::uint32_t* count);
// Does nothing.
void QV1IF_free_pagelocked(std::uint32_t nodeId, std::uint32_t address);

// Private copies of count strings: 1 with *copy set (null for a count of 0), or 0 when an
// allocation fails, the count is negative or a string is null (nothing is left allocated).
int copy_argv(std::int32_t count, const char* const* strings, char*** copy);
// Frees a copy made by copy_argv.
void free_argv(std::int32_t count, char** copy);
