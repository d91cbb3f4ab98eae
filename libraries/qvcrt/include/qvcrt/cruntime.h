// The C runtime service: what the runner sees of the host runtime service, and the handlers that
// carry out a coprocessor program's file requests.
//
// The runner sets the service up (cruntimeInit), registers its loaded program with arguments,
// standard handles and the device's address window and starts the message servers (cruntimeCreate),
// waits on the exit signal that the program's exit request gives, and takes everything down again
// (cruntimeDestroy, cruntimeExit). The handlers are plain host file operations, except on console
// handles: values whose low 24 bits are the marker 0x5A5A5A, which a program may use for its
// standard streams and which are served here without a host descriptor.
//
// Results: 1 for success and 0 for failure, unless a function says otherwise. Nothing here throws.
//
// Threads: cruntimeInit, cruntimeCreate, cruntimeDestroy and cruntimeExit run on the runner's thread;
// the handlers run on the message server threads, several at once. A context stays valid while a
// handler uses it: cruntimeDestroy takes the program out of service and waits for the handlers that
// still use its context before it frees it.
#pragma once

#include <semaphore.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

// Node ids a program may have: 0 to kCRunTimeMaxNodes - 1.
inline constexpr std::int32_t kCRunTimeMaxNodes = 10;

// Bits of CRunTimeParams::flags.
inline constexpr std::uint32_t kCRunTimeNoConsole = 0x2;      // consoleInput null, standard handles 1 and 2
inline constexpr std::uint32_t kCRunTimeMuteConsole = 0x4;    // console handles read nothing
inline constexpr std::uint32_t kCRunTimeGiveExitSignal = 0x10;  // give exitSignal when the program exits

// Console handles: bits 0-23 the marker, bits 24-26 the kind, bits 27-31 the node id. Kinds 0-2 are
// served as the console; kinds 3-7 are ordinary handles.
inline constexpr std::uint32_t kConsoleMarker = 0x5A5A5A;
inline constexpr std::uint32_t kConsoleInput = 0, kConsoleOutput = 1, kConsoleError = 2;

constexpr std::int32_t cruntimeConsoleHandle(std::uint32_t kind, std::uint32_t nodeId) {
  return static_cast<std::int32_t>(kConsoleMarker | (kind & 7) << 24 | (nodeId & 0x1F) << 27);
}

// What the caller of cruntimeCreate provides.
struct CRunTimeParams {
  std::uint32_t flags;       // kCRunTime* bits
  FILE* consoleInput;        // lines for reads on the console input handle, or null
  std::int32_t stdoutHandle; // returned for "/dev/stdout"
  std::int32_t stderrHandle; // returned for "/dev/stderr"
  sem_t* exitSignal;         // a one-shot signal (count 0 or 1), given at exit with kCRunTimeGiveExitSignal
  std::int32_t nodeId;       // 0-9; must equal the coprocessor number
};

// One registered program.
struct CRunTimeContext {
  std::uint32_t flags;
  std::uint32_t dspHandle;    // from qvmanDSPOpen, closed by cruntimeDestroy
  std::int32_t dspNumber;
  FILE* consoleInput;
  std::int32_t stdoutHandle;
  std::int32_t stderrHandle;
  sem_t* exitSignal;
  std::atomic<std::int32_t> exitCode;  // -1 until the program reports its exit code
  std::int32_t nodeAdded;              // 1 once registered with the message servers
  std::int32_t nodeId;
  std::atomic<std::int32_t> exited;    // 1 once the program has reported its exit code
  std::int32_t argc;
  const char* const* argv;             // the caller's, as passed
};

// Clears the program table, reads DefaultEndianess of [QVMAN] (default 1: the host's byte order) and
// starts the message service with the handlers below (QV1IF_init). Returns QV1IF_init's result.
int cruntimeInit();

// Registers the program loaded on coprocessor dspNumber and starts serving it: a context from
// params (kCRunTimeNoConsole forces no console input and the handles 1 and 2), the device opened,
// the program registered with the message servers with the address window of the device's SDRAM
// (standard input: 0, the host's, unless a console input stream is given, then the console input
// handle of the node), the directory of [DLLPath] key "<dspNumber>" added to the library path list,
// and the server threads started. Returns 1 with *context set; 0 when params or context is null,
// params->nodeId is not 0-9 or already taken (the table is then untouched), or a step fails
// (everything acquired is released, the table entry cleared, *context untouched; when no server
// thread starts the message service is ended).
int cruntimeCreate(std::int32_t dspNumber, std::int32_t argc, const char* const* argv, const CRunTimeParams* params,
                   CRunTimeContext** context);

// Ends the program's service and frees the context: from now on reads return 0 (unless another
// program is still registered, whose reads go on: a read does not name its program); the program is
// removed from service (waiting for requests still being served), the device handle closed, the
// library directory buffers freed. Returns the context's exited flag; *exitCode (when not null)
// receives the program's exit code, -1 when it never reported one. A null context gives 0 and -1.
int cruntimeDestroy(CRunTimeContext* context, std::int32_t* exitCode);

// Ends the message service (QV1IF_term).
void cruntimeExit();

// The context registered for nodeId, or null (for inspection; the runner's thread only).
const CRunTimeContext* cruntimeContext(std::int32_t nodeId);

// ---- Handlers (given to the dispatcher; host values, host descriptors or console handles) ----

int OpenFunc(const char* path, int flags, int mode);  // open: descriptor or -1
int OpenDLLFunc(const char* name);                     // nothing: 0
int CloseFunc(int handle);                             // close: 0 or -1
// While the service is being destroyed: 0. Console input with a context: 0 when muted; with an input
// stream one line (at most count - 1 bytes), CR LF pairs turned into LF, 0 at its end. Any other
// console handle without a context: 0. Otherwise read.
int ReadFunc(int handle, void* buffer, int count);
// Console handles without a context and console output and error handles write nothing: 0.
// Otherwise write.
int WriteFunc(int handle, const void* buffer, int count);
// Console handles without a context or of kinds 0-2 cannot be positioned: -1 with ESPIPE. Otherwise
// lseek; an offset beyond 32 bits gives -1 with EOVERFLOW.
int LseekFunc(int handle, int offset, int origin);
// Console handles: 0 without a context, 1 for kinds 0-2. Otherwise isatty.
int IsattyFunc(int handle);
// Console handles: without a context 0 and the record untouched; kinds 0-2 a character device
// (st_mode S_IFCHR) of size 512, result 0. Otherwise fstat.
int FstatFunc(int handle, struct stat* record);
int FcntlFunc(int handle, int command, int flags);  // nothing: 0
int StatFunc(const char* path, struct stat* record);  // stat: 0 or -1
// The program on nodeId reported its exit code: the context records it (exited 1) and, with
// kCRunTimeGiveExitSignal, gives the exit signal once. Returns 0.
int ExitCodeFunc(int nodeId, int exitCode);

// Removes from the first *length bytes every CR that is immediately followed by LF, moving the rest
// down; *length decreases by one per removal.
void StripCR(char* buffer, int* length);
