// The C runtime service: the program table, registration and removal of a program, the exit signal,
// and the file handlers with their console handles.
//
// The table holds one slot per node id. A handler that needs a program's context pins the slot for
// as long as it uses the context; cruntimeDestroy empties the slot and waits until the last pin is
// gone before it frees the context. The pin matters beyond the program's own requests: a console
// handle names its node in its top bits, so any program's request may reach any node's context.
#include "qvcrt/cruntime.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "qvcrt/library_path.h"
#include "qvcrt/qv1if.h"
#include "qvman32/config.h"
#include "qvman32/qvman.h"

namespace {

constexpr std::size_t kPathBuffers = 32;
constexpr std::size_t kPathBufferSize = 512;
constexpr std::int32_t kConsoleSize = 512;

struct ContextSlot {
  std::mutex lock;
  std::condition_variable unpinned;
  CRunTimeContext* context = nullptr;
  int pins = 0;
};

std::array<ContextSlot, kCRunTimeMaxNodes> GlobalContext;
std::atomic<int> fExitProcess{0};
// The library directory read from the configuration. Only the runner's thread touches it.
std::array<std::unique_ptr<char[]>, kPathBuffers> PathBuffer;

// A pin on the context of a node, or nothing when the node has none.
class PinnedContext {
 public:
  explicit PinnedContext(std::uint32_t nodeId) {
    if (nodeId >= static_cast<std::uint32_t>(kCRunTimeMaxNodes)) return;
    ContextSlot& slot = GlobalContext[nodeId];
    std::lock_guard hold(slot.lock);
    if (slot.context == nullptr) return;
    slot_ = &slot;
    context_ = slot.context;
    ++slot.pins;
  }
  ~PinnedContext() {
    if (slot_ == nullptr) return;
    std::lock_guard hold(slot_->lock);
    if (--slot_->pins == 0) slot_->unpinned.notify_all();
  }
  PinnedContext(const PinnedContext&) = delete;
  PinnedContext& operator=(const PinnedContext&) = delete;

  CRunTimeContext* operator->() const { return context_; }
  explicit operator bool() const { return context_ != nullptr; }

 private:
  ContextSlot* slot_ = nullptr;
  CRunTimeContext* context_ = nullptr;
};

bool isConsole(int handle) { return (static_cast<std::uint32_t>(handle) & 0xFFFFFF) == kConsoleMarker; }
std::uint32_t consoleKind(int handle) { return (static_cast<std::uint32_t>(handle) >> 24) & 7; }
std::uint32_t consoleNode(int handle) { return static_cast<std::uint32_t>(handle) >> 27; }
bool isConsoleStream(std::uint32_t kind) { return kind <= kConsoleError; }

// Empties the slot of context and returns once no handler holds a pin on it.
void unpublish(const CRunTimeContext* context) {
  if (context->nodeId < 0 || context->nodeId >= kCRunTimeMaxNodes) return;
  ContextSlot& slot = GlobalContext[static_cast<std::size_t>(context->nodeId)];
  std::unique_lock hold(slot.lock);
  if (slot.context != context) return;
  slot.context = nullptr;
  slot.unpinned.wait(hold, [&] { return slot.pins == 0; });
}

// Whether a program other than context is registered.
bool anotherProgramServed(const CRunTimeContext* context) {
  for (ContextSlot& slot : GlobalContext) {
    std::lock_guard hold(slot.lock);
    if (slot.context != nullptr && slot.context != context) return true;
  }
  return false;
}

void freePathBuffers() {
  for (auto& buffer : PathBuffer) buffer.reset();
}

// The configured library directory of the coprocessor joins the library path list.
void addLibraryDirectory(std::int32_t dspNumber) {
  freePathBuffers();
  try {
    PathBuffer[0] = std::make_unique<char[]>(kPathBufferSize);
  } catch (const std::bad_alloc&) {
    return;
  }
  char key[16];
  std::snprintf(key, sizeof key, "%d", dspNumber);
  qvmanGetRegString("DLLPath", key, PathBuffer[0].get(), kPathBufferSize);
  if (PathBuffer[0][0] != '\0') OpenDll_add_dll_path(PathBuffer[0].get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The service

int cruntimeInit() {
  for (ContextSlot& slot : GlobalContext) {
    std::lock_guard hold(slot.lock);
    slot.context = nullptr;
  }
  std::int32_t endian = 1;
  qvmanGetRegValue("QVMAN", "DefaultEndianess", &endian, 1);
  return QV1IF_init(OpenFunc, OpenDLLFunc, CloseFunc, ReadFunc, WriteFunc, LseekFunc, IsattyFunc, FstatFunc,
                    FcntlFunc, StatFunc, ExitCodeFunc, endian) == 1
             ? 1
             : 0;
}

int cruntimeCreate(std::int32_t dspNumber, std::int32_t argc, const char* const* argv, const CRunTimeParams* params,
                   CRunTimeContext** result) {
  fExitProcess.store(0);
  if (params == nullptr || result == nullptr) return 0;
  if (params->nodeId < 0 || params->nodeId >= kCRunTimeMaxNodes) return 0;
  std::unique_ptr<CRunTimeContext> owned;
  try {
    owned = std::make_unique<CRunTimeContext>();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  CRunTimeContext* context = owned.get();
  context->flags = params->flags;
  context->dspHandle = 0;
  context->dspNumber = dspNumber;
  context->consoleInput = params->consoleInput;
  context->stdoutHandle = params->stdoutHandle;
  context->stderrHandle = params->stderrHandle;
  context->nodeId = params->nodeId;
  context->argc = argc;
  context->argv = argv;
  context->exitSignal = params->exitSignal;
  context->nodeAdded = 0;
  context->exited.store(0);
  context->exitCode.store(-1);
  if ((context->flags & kCRunTimeNoConsole) != 0) {
    context->consoleInput = nullptr;
    context->stdoutHandle = 1;
    context->stderrHandle = 2;
  }
  {
    // A node id already in use belongs to a program being served: its entry stays as it is.
    ContextSlot& slot = GlobalContext[static_cast<std::size_t>(context->nodeId)];
    std::lock_guard hold(slot.lock);
    if (slot.context != nullptr) return 0;
    slot.context = context;
  }
  auto fail = [&] {
    unpublish(context);
    if (context->dspHandle != 0) qvmanDSPClose(context->dspHandle);
    return 0;
  };

  std::uint32_t handle = 0;
  if (dspNumber < 0 || qvmanDSPOpen(static_cast<std::uint32_t>(dspNumber), &handle) != statusSuccess) return fail();
  context->dspHandle = handle;
  DeviceInfo info{};
  if (qvmanDSPGetInfo(context->dspHandle, &info) != statusSuccess) return fail();
  // Without a mapped window there is nothing to translate request addresses into.
  if (info.sdramAddress == 0 || info.sdramAddress == ~std::uintptr_t{0}) return fail();
  const std::intptr_t addressDelta =
      static_cast<std::intptr_t>(info.sdramAddress - static_cast<std::uintptr_t>(info.sdramPhysical));
  const std::int32_t stdinHandle =
      context->consoleInput != nullptr ? cruntimeConsoleHandle(kConsoleInput, static_cast<std::uint32_t>(context->nodeId))
                                       : 0;
  if (QV1IF_add_node_info(static_cast<std::uint32_t>(context->nodeId), argc, argv, stdinHandle,
                          context->stdoutHandle, context->stderrHandle, addressDelta, info.sdramPhysical,
                          info.sdramPhysical + info.sdramLength, static_cast<std::uint32_t>(dspNumber)) != 1)
    return fail();
  context->nodeAdded = 1;
  addLibraryDirectory(dspNumber);
  if (QV1IF_start_serving() != 1) {
    QV1IF_term();
    freePathBuffers();
    return fail();
  }
  *result = owned.release();
  return 1;
}

int cruntimeDestroy(CRunTimeContext* context, std::int32_t* exitCode) {
  // The read handler cannot tell whose read it serves: reads end only when the last program goes.
  if (!anotherProgramServed(context)) fExitProcess.store(1);
  if (context == nullptr) {
    if (exitCode != nullptr) *exitCode = -1;
    return 0;
  }
  std::unique_ptr<CRunTimeContext> owned(context);
  // Out of service first: once this returns no server thread is inside a request of the program,
  // so the exit code below is final.
  QV1IF_remove_node_info(static_cast<std::uint32_t>(context->nodeId));
  unpublish(context);
  const int exited = context->exited.load();
  if (exitCode != nullptr) *exitCode = context->exitCode.load();
  qvmanDSPClose(context->dspHandle);
  freePathBuffers();
  return exited;
}

void cruntimeExit() { QV1IF_term(); }

const CRunTimeContext* cruntimeContext(std::int32_t nodeId) {
  if (nodeId < 0 || nodeId >= kCRunTimeMaxNodes) return nullptr;
  ContextSlot& slot = GlobalContext[static_cast<std::size_t>(nodeId)];
  std::lock_guard hold(slot.lock);
  return slot.context;
}

// ---------------------------------------------------------------------------------------------
// Handlers

int OpenFunc(const char* path, int flags, int mode) { return ::open(path, flags, mode); }

int OpenDLLFunc(const char*) { return 0; }

int CloseFunc(int handle) { return ::close(handle); }

int ReadFunc(int handle, void* buffer, int count) {
  if (fExitProcess.load() == 1) return 0;
  if (isConsole(handle)) {
    PinnedContext context(consoleNode(handle));
    if (!context) return 0;
    if (consoleKind(handle) == kConsoleInput) {
      if ((context->flags & kCRunTimeMuteConsole) != 0) return 0;
      if (context->consoleInput != nullptr) {
        if (count <= 0) return 0;
        char* line = static_cast<char*>(buffer);
        if (std::fgets(line, count, context->consoleInput) == nullptr) return 0;
        int length = static_cast<int>(std::strlen(line));
        StripCR(line, &length);
        return length;
      }
    }
  }
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::read(handle, buffer, static_cast<std::size_t>(count)));
}

int WriteFunc(int handle, const void* buffer, int count) {
  if (isConsole(handle)) {
    PinnedContext context(consoleNode(handle));
    if (!context) return 0;
    const std::uint32_t kind = consoleKind(handle);
    if (kind == kConsoleOutput || kind == kConsoleError) return 0;
  }
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::write(handle, buffer, static_cast<std::size_t>(count)));
}

int LseekFunc(int handle, int offset, int origin) {
  if (isConsole(handle)) {
    PinnedContext context(consoleNode(handle));
    if (!context || isConsoleStream(consoleKind(handle))) {
      errno = ESPIPE;
      return -1;
    }
  }
  const off_t position = ::lseek(handle, offset, origin);
  if (position > INT_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<int>(position);
}

int IsattyFunc(int handle) {
  if (isConsole(handle)) {
    PinnedContext context(consoleNode(handle));
    if (!context) return 0;
    if (isConsoleStream(consoleKind(handle))) return 1;
  }
  return ::isatty(handle);
}

int FstatFunc(int handle, struct stat* record) {
  if (isConsole(handle)) {
    PinnedContext context(consoleNode(handle));
    if (!context) return 0;
    if (isConsoleStream(consoleKind(handle))) {
      record->st_mode = S_IFCHR;
      record->st_size = kConsoleSize;
      return 0;
    }
  }
  return ::fstat(handle, record);
}

int FcntlFunc(int, int, int) { return 0; }

int StatFunc(const char* path, struct stat* record) { return ::stat(path, record); }

int ExitCodeFunc(int nodeId, int exitCode) {
  if (nodeId < 0) return 0;
  PinnedContext context(static_cast<std::uint32_t>(nodeId));
  if (!context) return 0;
  context->exitCode.store(exitCode);
  // The signal counts to one at most: it is given on the first report only.
  if (context->exited.exchange(1) == 0 && (context->flags & kCRunTimeGiveExitSignal) != 0 &&
      context->exitSignal != nullptr)
    sem_post(context->exitSignal);
  return 0;
}

void StripCR(char* buffer, int* length) {
  if (buffer == nullptr || length == nullptr || *length <= 0) return;
  int kept = 0;
  for (int i = 0; i < *length; ++i) {
    if (buffer[i] == '\r' && i + 1 < *length && buffer[i + 1] == '\n') continue;
    buffer[kept++] = buffer[i];
  }
  *length = kept;
}
