// File, process, environment and directory requests (codes 0-37 and 58). One small function per
// request; each checks what it will touch, then makes the host call, and returns the reply that
// RPCServ_serve writes back. Descriptor-taking requests accept only the program's own descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "rpcserv_internal.h"

namespace rpcserv {
namespace {

// Only sizes the coprocessor's library fixes are named here.
constexpr std::uint32_t kEntryNameMax = 4096;  // directory entry name with its NUL
// The entry area of a directory read: the inode word at offset 4, the name-size word at 8 and the
// name from here on. readDirectory first checks the area only up to the name's first byte.
constexpr std::uint32_t kEntryNameOffset = 12;
// The size checked for the optional buffer at argument 2 of a tmpnam request when its address is
// nonzero.
constexpr std::uint32_t kTmpnamBufferSize = L_tmpnam;

// Writes through memcpy, so p needs no alignment. Callers pass v already in the coprocessor's byte
// order.
void store32(void* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

// ---- Environment: getenv and putenv are served under one lock ----

std::mutex gEnvLock;
// putenv keeps the string itself; the copies live as long as the process (and stay reachable).
std::vector<std::unique_ptr<char[]>> gPutenvStrings;

// ---- Directory handles ----

struct OpenDirectory {
  // Owned by the table from openDirectory until closeDirectory erases the entry and closes it.
  DIR* stream;
  // The node that opened the stream; findDirectory hides the handle from every other node.
  std::uint32_t nodeId;
};
std::mutex gDirLock;  // the table and every use of a stream in it
std::map<std::uint32_t, OpenDirectory> gDirectories;
// The next handle to try. openDirectory skips 0, its failure result, and any handle still in the
// table, so a wrapped counter never reuses a live handle.
std::uint32_t gNextDirHandle = 1;

// The stream of a handle that the node opened, else null. Call with gDirLock held.
DIR* findDirectory(std::uint32_t handle, std::uint32_t nodeId) {
  const auto it = gDirectories.find(handle);
  // A handle of another node looks the same as an unknown one, so a program can reach only its own
  // streams.
  if (it == gDirectories.end() || it->second.nodeId != nodeId) return nullptr;
  return it->second.stream;
}

// ---- Temporary names (the host's mktemp and tmpnam semantics, without their shared state) ----

char randomNameChar() {
  // There are 62 characters. sizeof also counts the terminating NUL, which is why the pick range
  // below ends at sizeof - 2, index 61.
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Each server thread seeds its own generator once, so concurrent requests share no generator
  // state.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
  return kLetters[pick(generator)];
}

// Replaces the trailing XXXXXX of name with characters that give a path that does not exist.
// False with errno set (EINVAL for a bad template, EEXIST when every try exists, or the error of
// the existence test).
bool makeUniqueName(std::string& name) {
  constexpr std::size_t kSuffix = 6;
  // Only a name ending in exactly six X is accepted: "/tmp/fileXXXXXX" passes, while
  // "/tmp/fileXXXXX" ends in "eXXXXX" and is EINVAL.
  if (name.size() < kSuffix || name.compare(name.size() - kSuffix, kSuffix, "XXXXXX") != 0) {
    errno = EINVAL;
    return false;
  }
  // Each try draws all six characters afresh, with TMP_MAX tries in all.
  for (int attempt = 0; attempt < TMP_MAX; ++attempt) {
    for (std::size_t i = name.size() - kSuffix; i < name.size(); ++i) name[i] = randomNameChar();
    struct stat st;
    // lstat counts a dangling symbolic link as an existing name, so such a name is never handed
    // out.
    if (lstat(name.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        // Success clears errno, so callers that pass errno on in the reply send 0.
        errno = 0;
        return true;
      }
      // Any other failure of the test, for example EACCES on a directory of the path, ends the
      // search with that errno.
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

// Bounded copy into the coprocessor: at most size bytes, NUL-padded, no NUL when the text fills it.
void copyBounded(void* destination, std::uint32_t size, const std::string& text) {
  // With size 8, "/tmp/ab" gives seven characters and one NUL, "/tmp/abcd" gives eight characters,
  // and size 0 writes nothing.
  std::strncpy(static_cast<char*>(destination), text.c_str(), size);
}

// The request functions return an empty Reply right after a false result, so a missing handler
// writes neither result nor error.
bool needHandler(const void* handler, bool* supported) {
  if (handler == nullptr) *supported = false;
  return handler != nullptr;
}

// The buffer of a read or write: a count of 0 may come with address 0.
void* dataRange(const Call& call, std::uint32_t rawAddress, std::int32_t count, bool* ok) {
  // With a nonzero count, the whole buffer must lie inside the window. With count 0, a zero
  // address is also accepted and gives a null buffer.
  void* buffer = nullptr;
  if (count == 0)
    *ok = call.optionalRange(rawAddress, 0, &buffer);
  else
    *ok = (buffer = call.range(rawAddress, static_cast<std::uint32_t>(count))) != nullptr;
  return buffer;
}

// ---- Requests ----

Reply hostOpen(const Call& call, bool* supported) {
  // The path is a copy, so later changes to the program's memory cannot alter it after the check.
  const auto path = call.string(call.raw(1));
  if (!path) return fault(-1);
  const NodeInfo& node = call.node();
  // The three standard device names give the node's registered handles without opening anything,
  // so they work even with no open handler.
  if (*path == "/dev/stdin") return withErrno(node.stdinHandle);
  if (*path == "/dev/stdout") return withErrno(node.stdoutHandle);
  if (*path == "/dev/stderr") return withErrno(node.stderrHandle);
  if (!needHandler(reinterpret_cast<const void*>(handlers().open), supported)) return {};
  // The flags are converted from the coprocessor's values; the mode in argument 3 is passed as it
  // is.
  const int fd = handlers().open(path->c_str(), convert_vlx_o(call.arg(2)), call.arg(3));
  const Reply reply = withErrno(fd);
  // The reply is built first so that errno is taken before fdAdopt runs. Only a descriptor that
  // really opened becomes usable in later requests.
  if (fd >= 0) fdAdopt(node.nodeId, fd);
  return reply;
}

Reply hostFstat(const Call& call, bool* supported) {
  // The record is checked before the descriptor, so a bad address gives EFAULT even for a bad
  // descriptor.
  void* record = call.range(call.raw(2), kQvStatSize);
  if (record == nullptr) return fault(-1);
  const int handle = call.arg(1);
  if (!fdReachable(call.node(), handle)) return refuse(-1, EBADF);
  if (!needHandler(reinterpret_cast<const void*>(handlers().fstat), supported)) return {};
  struct stat st;
  // The buffer is zeroed and converted whether or not the handler succeeds, so fields the handler
  // leaves alone reach the record as zeros.
  std::memset(&st, 0, sizeof st);
  const Reply reply = withErrno(handlers().fstat(handle, &st));
  convert_host_stat(&st, record);
  return reply;
}

Reply hostStat(const Call& call, bool* supported) {
  const auto path = call.string(call.raw(1));
  void* record = call.range(call.raw(2), kQvStatSize);
  if (!path || record == nullptr) return fault(-1);
  if (!needHandler(reinterpret_cast<const void*>(handlers().stat), supported)) return {};
  struct stat st;
  std::memset(&st, 0, sizeof st);
  const Reply reply = withErrno(handlers().stat(path->c_str(), &st));
  convert_host_stat(&st, record);
  return reply;
}

Reply hostIsatty(const Call& call, bool* supported) {
  const int handle = call.arg(1);
  if (!fdReachable(call.node(), handle)) return refuse(0, EBADF);  // isatty's "no" is 0
  if (!needHandler(reinterpret_cast<const void*>(handlers().isatty), supported)) return {};
  return withErrno(handlers().isatty(handle));
}

// With quiet set, the error is dropped below: the program's error word is left as it was and only
// the result is written.
Reply hostRead(const Call& call, bool quiet, bool* supported) {
  const std::int32_t count = call.arg(3);
  bool ok = false;
  void* buffer = dataRange(call, call.raw(2), count, &ok);
  if (!ok) return fault(-1);
  const int handle = call.arg(1);
  if (!fdReachable(call.node(), handle)) return refuse(-1, EBADF);
  if (!needHandler(reinterpret_cast<const void*>(handlers().read), supported)) return {};
  Reply reply = withErrno(handlers().read(handle, buffer, count));
  if (quiet) reply.error.reset();
  reply.flushAfterResult = true;
  return reply;
}

Reply hostWrite(const Call& call, bool quiet, bool* supported) {
  const std::int32_t count = call.arg(3);
  bool ok = false;
  const void* buffer = dataRange(call, call.raw(2), count, &ok);
  if (!ok) return fault(-1);
  const int handle = call.arg(1);
  if (!fdReachable(call.node(), handle)) return refuse(-1, EBADF);
  if (!needHandler(reinterpret_cast<const void*>(handlers().write), supported)) return {};
  Reply reply = withErrno(handlers().write(handle, buffer, count));
  if (quiet) reply.error.reset();
  reply.flushAfterResult = true;
  return reply;
}

Reply hostLseek(const Call& call, bool* supported) {
  const int handle = call.arg(1);
  if (!fdReachable(call.node(), handle)) return refuse(-1, EBADF);
  if (!needHandler(reinterpret_cast<const void*>(handlers().seek), supported)) return {};
  // Both the offset in argument 2 and the whence value in argument 3 come converted from the
  // coprocessor.
  return withErrno(handlers().seek(handle, call.arg(2), convert_vlx_seek(call.arg(3))));
}

Reply hostClose(const Call& call, bool* supported) {
  const int handle = call.arg(1);
  // A standard handle reports success and stays open, because the program never closes the handles
  // it shares with the runner.
  if (isStandardHandle(call.node(), handle)) return withErrno(0);
  if (!fdReachable(call.node(), handle)) return refuse(-1, EBADF);
  if (!needHandler(reinterpret_cast<const void*>(handlers().close), supported)) return {};
  fdRelease(call.node().nodeId, handle);  // the descriptor is gone even when close reports an error
  return withErrno(handlers().close(handle));
}

Reply hostFcntl(const Call& call, bool* supported) {
  const int handle = call.arg(1);
  if (!fdReachable(call.node(), handle)) return refuse(-1, EBADF);
  if (!needHandler(reinterpret_cast<const void*>(handlers().fcntl), supported)) return {};
  handlers().fcntl(handle, convert_vlx_fcntl_cmd(call.arg(2)),
                   convert_vlx_fcntl_flags(static_cast<std::int32_t>(call.raw(3))));
  return withErrno(0);
}

// This request uses the host's fsync directly, with no registered handler.
Reply hostFsync(const Call& call) {
  const int handle = call.arg(1);
  if (!fdReachable(call.node(), handle)) return refuse(-1, EBADF);
  return withErrno(fsync(handle));
}

// Used by unlink, mkdir, rmdir and access; fn must return the host call's int result, which goes
// out with errno.
template <typename Fn>
Reply onePath(const Call& call, Fn fn) {
  const auto path = call.string(call.raw(1));
  if (!path) return fault(-1);
  return withErrno(fn(path->c_str()));
}

// Both strings are checked before fn runs, so link and rename never see a half-checked request.
template <typename Fn>
Reply twoPaths(const Call& call, Fn fn) {
  const auto first = call.string(call.raw(1));
  const auto second = call.string(call.raw(2));
  if (!first || !second) return fault(-1);
  return withErrno(fn(first->c_str(), second->c_str()));
}

Reply hostMktemp(const Call& call) {
  // Argument 0 is both the destination address and, below, the result word. Argument 1 is the
  // destination's size and argument 2 the template's address.
  const std::uint32_t size = static_cast<std::uint32_t>(call.arg(1));
  void* destination = call.range(call.raw(0), size);
  auto templateText = call.string(call.raw(2));
  if (destination == nullptr || !templateText) return fault(0);
  // The template in the program's memory is rewritten too. This range is exactly the string just
  // read plus its NUL.
  auto* templateHost = static_cast<char*>(call.range(call.raw(2), templateText->size() + 1));
  const bool made = makeUniqueName(*templateText);
  // errno is saved before any further call can change it.
  const int error = errno;
  if (!made) {
    templateHost[0] = '\0';  // the host's mktemp leaves an empty template on failure
    return Reply{0, error};
  }
  // Only the characters are copied back: the length does not change, so the NUL already in place
  // stays valid.
  std::memcpy(templateHost, templateText->data(), templateText->size());
  copyBounded(destination, size, *templateText);
  // On success the result repeats argument 0, the destination's address.
  return Reply{call.arg(0), error};
}

Reply hostTmpnam(const Call& call) {
  const std::uint32_t size = static_cast<std::uint32_t>(call.arg(1));
  void* destination = call.range(call.raw(0), size);
  void* buffer = nullptr;
  if (destination == nullptr || !call.optionalRange(call.raw(2), kTmpnamBufferSize, &buffer))
    return fault(0);
  // For example, a P_tmpdir of "/tmp" gives the template "/tmp/fileXXXXXX".
  std::string name = std::string(P_tmpdir) + "/fileXXXXXX";
  // On failure the result is 0, with the errno makeUniqueName set.
  if (!makeUniqueName(name)) return withErrno(0);  // 0: no name
  const int error = errno;
  if (buffer != nullptr) std::memcpy(buffer, name.c_str(), name.size() + 1);
  copyBounded(destination, size, name);
  return Reply{call.arg(0), error};
}

Reply hostGetenv(const Call& call) {
  const std::uint32_t size = static_cast<std::uint32_t>(call.arg(1));
  void* destination = call.range(call.raw(0), size);
  const auto name = call.string(call.raw(2));
  if (destination == nullptr || !name) return fault(0);
  // getenv runs under the same lock as putenv, so the environment cannot change while a value is
  // found and copied.
  std::lock_guard lock(gEnvLock);
  const char* value = std::getenv(name->c_str());
  const int error = errno;
  // For an unset variable the result is 0 and the destination is left untouched.
  if (value == nullptr) return Reply{0, error};
  copyBounded(destination, size, value);
  return Reply{call.arg(0), error};
}

Reply hostPutenv(const Call& call) {
  // A null string would crash the host's putenv: refuse it as the host refuses a bad name.
  if (call.raw(1) == 0) return refuse(-1, EINVAL);
  const auto text = call.string(call.raw(1));
  if (!text) return fault(-1);
  std::lock_guard lock(gEnvLock);
  // The copy is never freed, since putenv keeps the pointer itself in the environment.
  auto copy = std::make_unique<char[]>(text->size() + 1);
  std::memcpy(copy.get(), text->c_str(), text->size() + 1);
  gPutenvStrings.push_back(std::move(copy));
  return withErrno(putenv(gPutenvStrings.back().get()));
}

Reply hostTime(const Call& call) {
  void* location = nullptr;
  // A zero address asks for the result only; a nonzero address must have four bytes inside the
  // window.
  if (!call.optionalRange(call.raw(1), 4, &location)) return fault(-1);
  // The time is cut to 32 bits for the coprocessor's result word.
  const auto seconds = static_cast<std::int32_t>(std::time(nullptr));
  const Reply reply = withErrno(seconds);
  if (location != nullptr) store32(location, static_cast<std::uint32_t>(convert_host_long(seconds)));
  return reply;
}

Reply argumentSizes(const Call& call) {
  // The result is the argument count and argument 1 receives the total string bytes. For example,
  // {"prog", "-v"} gives argc 2 and 5 + 3 = 8 bytes.
  return withArguments(call.node().nodeId, [&](std::int32_t argc, char** argv) {
    std::uint64_t total = 0;  // argument_string_length
    for (std::int32_t i = 0; i < argc; ++i) total += std::strlen(argv[i]) + 1;
    // setArg writes the value back into the request block in the coprocessor's order.
    call.setArg(1, static_cast<std::int32_t>(total));
    return withZero(argc);
  });
}

Reply passArgumentStrings(const Call& call) {
  return withArguments(call.node().nodeId, [&](std::int32_t argc, char** argv) {
    std::uint64_t total = 0;
    for (std::int32_t i = 0; i < argc; ++i) total += std::strlen(argv[i]) + 1;
    // The sum is kept in 64 bits so many long strings cannot wrap it; a total that cannot be a
    // 32-bit length is a fault.
    if (total > 0xFFFFFFFFu) return fault(-1);
    void* destination = nullptr;
    // A zero address is accepted only when there is nothing to copy.
    if (!call.optionalRange(call.raw(0), static_cast<std::uint32_t>(total), &destination) ||
        (destination == nullptr && total != 0))
      return fault(-1);
    auto* out = static_cast<char*>(destination);  // pass_argument_string
    // The strings are packed back to back, each with its NUL, in argv order. The count and the
    // copy happen under one registration lock, so the total checked is the total written.
    for (std::int32_t i = 0; i < argc; ++i) {
      const std::size_t size = std::strlen(argv[i]) + 1;
      std::memcpy(out, argv[i], size);
      out += size;
    }
    return withZero(std::nullopt);
  });
}

Reply hostExit(const Call& call, bool* supported) {
  if (!needHandler(reinterpret_cast<const void*>(handlers().exit), supported)) return {};
  const std::uint32_t nodeId = call.node().nodeId;
  RPCServ_remove_node_info(nodeId);
  // The handler receives the node id as an int and the exit status from argument 0. The node's
  // record is already removed at this point.
  handlers().exit(static_cast<int>(nodeId), call.arg(0));
  return withZero(std::nullopt);
}

Reply pagelockedAlloc(const Call& call) {
  const auto count = static_cast<std::uint32_t>(call.arg(3));
  // Each list entry is two 32-bit words, 8 bytes; count 3 needs 24. The 64-bit product keeps a
  // count near 2^32 from wrapping.
  const std::uint64_t listBytes = std::uint64_t{count} * 8;
  void* list = nullptr;
  if (listBytes > 0xFFFFFFFFu ||
      !call.optionalRange(call.raw(2), static_cast<std::uint32_t>(listBytes), &list) ||
      (list == nullptr && count != 0))
    return fault(0);
  std::uint32_t result = 0;
  std::uint32_t countWord = count;
  // The size comes from argument 1. The allocator fills result and may change countWord from the
  // requested count.
  QV1IF_malloc_pagelocked(call.node().nodeId, static_cast<std::uint32_t>(call.arg(1)), &result,
                          list, &countWord);
  auto* words = static_cast<unsigned char*>(list);
  // Every word of the list as sized by the request is turned to the coprocessor's order, not only
  // those the returned count covers.
  for (std::uint64_t i = 0; i < std::uint64_t{count} * 2; ++i) {
    std::uint32_t word;
    std::memcpy(&word, words + 4 * i, 4);
    store32(words + 4 * i, convert_host_ulong(word));
  }
  // Argument 3 receives the count the allocator left in countWord.
  call.setArg(3, static_cast<std::int32_t>(countWord));
  return Reply{static_cast<std::int32_t>(result), std::nullopt};
}

Reply openDirectory(const Call& call) {
  const auto path = call.string(call.raw(1));
  if (!path) return fault(0);
  // The directory is opened before the table lock is taken, so a slow opendir holds up no other
  // directory request.
  DIR* stream = opendir(path->c_str());
  const int error = errno;
  if (stream == nullptr) return Reply{0, error};
  std::lock_guard lock(gDirLock);
  while (gNextDirHandle == 0 || gDirectories.count(gNextDirHandle) != 0) ++gNextDirHandle;
  const std::uint32_t handle = gNextDirHandle++;
  // The owner node is recorded so that findDirectory can refuse the handle to other programs.
  gDirectories[handle] = OpenDirectory{stream, call.node().nodeId};
  return Reply{static_cast<std::int32_t>(handle), error};
}

Reply readDirectory(const Call& call) {
  const std::uint32_t areaRaw = call.raw(0);
  // Only the fixed part is checked before an entry is consumed, so a bad area costs no entry.
  if (call.range(areaRaw, kEntryNameOffset + 1) == nullptr) return fault(0);
  std::lock_guard lock(gDirLock);
  DIR* stream = findDirectory(static_cast<std::uint32_t>(call.arg(1)), call.node().nodeId);
  if (stream == nullptr) return refuse(0, EBADF);
  // The position is saved so the entry can be put back if the full area turns out not to fit.
  const long position = telldir(stream);
  // readdir64 returns null both at the end and on error; clearing errno first makes the end reply
  // carry error 0.
  errno = 0;
  // The 64-bit entry form: on the 32-bit device the plain one fails with EOVERFLOW on file systems
  // whose inode numbers or directory offsets do not fit 32 bits.
  const dirent64* entry = readdir64(stream);
  if (entry == nullptr) return withErrno(0);
  const std::size_t nameSize = std::strlen(entry->d_name) + 1;
  // A name longer than 4096 bytes with its NUL is refused before anything is written.
  if (nameSize > kEntryNameMax) return refuse(0, ENAMETOOLONG);
  auto* area = static_cast<unsigned char*>(
      call.range(areaRaw, kEntryNameOffset + static_cast<std::uint32_t>(nameSize)));
  if (area == nullptr) {
    seekdir(stream, position);  // the entry stays for a request that can take it
    return fault(0);
  }
  // The inode number is cut to 32 bits. The word at offset 0 of the area is not written.
  store32(area + 4, convert_host_ulong(static_cast<std::uint32_t>(entry->d_ino)));
  store32(area + 8, convert_host_ulong(static_cast<std::uint32_t>(nameSize)));
  std::memcpy(area + kEntryNameOffset, entry->d_name, nameSize);
  // The result is argument 0, the area's address.
  return withErrno(call.arg(0));
}

Reply rewindDirectory(const Call& call) {
  std::lock_guard lock(gDirLock);
  DIR* stream = findDirectory(static_cast<std::uint32_t>(call.arg(0)), call.node().nodeId);
  if (stream == nullptr) return refuse(-1, EBADF);
  rewinddir(stream);
  // rewinddir returns nothing, so the result word is left unwritten and only errno is sent.
  return Reply{std::nullopt, errno};
}

Reply closeDirectory(const Call& call) {
  // The handle comes from argument 1 here, while rewindDirectory reads it from argument 0.
  const auto handle = static_cast<std::uint32_t>(call.arg(1));
  DIR* stream = nullptr;
  {
    std::lock_guard lock(gDirLock);
    stream = findDirectory(handle, call.node().nodeId);
    if (stream == nullptr) return refuse(-1, EBADF);
    // The entry is erased under the lock so no other request can reach the stream. closedir runs
    // after the lock is released.
    gDirectories.erase(handle);
  }
  return withErrno(closedir(stream));
}

}  // namespace

Reply serveFileRequest(std::uint32_t code, const Call& call, bool* supported) {
  switch (code) {
    case kOpen: return hostOpen(call, supported);
    case kFstat: return hostFstat(call, supported);
    case kIsatty: return hostIsatty(call, supported);
    case kRead: return hostRead(call, false, supported);
    case kLseek: return hostLseek(call, supported);
    case kWrite: return hostWrite(call, false, supported);
    case kClose: return hostClose(call, supported);
    case kUnlink: return onePath(call, [](const char* p) { return unlink(p); });
    case kMktemp: return hostMktemp(call);
    case kGetenv: return hostGetenv(call);
    case kLink: return twoPaths(call, [](const char* a, const char* b) { return link(a, b); });
    case kTime: return hostTime(call);
    case kArgSizes: return argumentSizes(call);
    case kArgStrings: return passArgumentStrings(call);
    case kExit: return hostExit(call, supported);
    case kTmpnam: return hostTmpnam(call);
    case kFcntl: return hostFcntl(call, supported);
    case kOpenDll: {
      const auto name = call.string(call.raw(1));
      if (!name) return fault(-1);
      if (!needHandler(reinterpret_cast<const void*>(handlers().openDll), supported)) return {};
      handlers().openDll(name->c_str());
      return withErrno(0);
    }
    case kStat: return hostStat(call, supported);
    case kPagelockedAlloc: return pagelockedAlloc(call);
    case kPagelockedFree:
      // The block is freed by the address in argument 0; the empty Reply writes neither result nor
      // error.
      QV1IF_free_pagelocked(call.node().nodeId, static_cast<std::uint32_t>(call.arg(0)));
      return Reply{};
    case kReadQuiet: return hostRead(call, true, supported);
    case kWriteQuiet: return hostWrite(call, true, supported);
    case kMkdir: {
      // The mode goes to mkdir without conversion, as does access's mode below.
      const auto mode = static_cast<mode_t>(call.arg(2));
      return onePath(call, [mode](const char* p) { return mkdir(p, mode); });
    }
    case kRmdir: return onePath(call, [](const char* p) { return rmdir(p); });
    case kPutenv: return hostPutenv(call);
    case kFsync: return hostFsync(call);
    // sync has no result, so the reply is 0 with the thread's errno.
    case kSync: sync(); return withErrno(0);
    case kAccess: {
      const int mode = call.arg(2);
      return onePath(call, [mode](const char* p) { return access(p, mode); });
    }
    case kOpendir: return openDirectory(call);
    case kReaddir: return readDirectory(call);
    case kRewinddir: return rewindDirectory(call);
    case kClosedir: return closeDirectory(call);
    case kRename:
      return twoPaths(call, [](const char* a, const char* b) { return std::rename(a, b); });
    // Socket codes and unknown codes land here; the caller sees *supported false and an empty
    // Reply.
    default: *supported = false; return {};
  }
}

}  // namespace rpcserv
