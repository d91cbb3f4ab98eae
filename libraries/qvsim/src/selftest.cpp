// The stand-in program "selftest": every request code of the remote call protocol against the host,
// one line per check, "PASS <code> <what>" or "FAIL <code> <what>: <why>", then
// "selftest: <n> checks, <m> failed". It exits with the number of failed checks (0 when all pass).
//
// Argument 1 names a host directory in which the program may create and remove files. The checks
// are written from the protocol's description: request codes, block and reply-area layouts, the
// coprocessor's values of flags and options, and MIPS Linux error numbers. Values that the host
// writes "as they lie" (socket addresses and lengths, the count word of a descriptor set) are in
// the host's byte order; the program learns that order from the first socket address the host
// gives it, and lays out what it hands the host that way.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "qvsim/target_runtime.h"
#include "words.h"

namespace qvsim {
namespace {

// Request codes beyond those the target runtime names.
namespace code {
// Each section header below lists the codes it covers, and check prints the code so a failing line
// names its request.
constexpr std::uint32_t kMktemp = 8, kGetenv = 9, kLink = 10, kTime = 11, kTmpnam = 19, kFcntl = 20, kOpenDll = 22,
                        kPagelockedAlloc = 24, kPagelockedFree = 25, kReadQuiet = 26, kWriteQuiet = 27, kMkdir = 28,
                        kRmdir = 29, kPutenv = 30, kFsync = 31, kSync = 32, kAccess = 33, kOpendir = 34,
                        kReaddir = 35, kRewinddir = 36, kClosedir = 37, kSocket = 38, kAccept = 39, kBind = 40,
                        kCloseSocket = 41, kConnect = 42, kInetAddr = 43, kListen = 44, kRecv = 45, kSend = 46,
                        kGethostbyaddr = 47, kGethostbyname = 48, kGethostname = 49, kGetprotobyname = 50,
                        kGetsockname = 51, kGetsockopt = 52, kIoctl = 53, kRecvfrom = 54, kSelect = 55, kSendto = 56,
                        kSetsockopt = 57, kRename = 58;
}

// Error numbers as the coprocessor's library numbers them.
constexpr std::int32_t kENOENT = 2, kEBADF = 9, kEEXIST = 17, kERANGE = 34, kENOSYS = 89;
// The coprocessor's constants of the socket calls.
constexpr std::uint32_t kAfInet = 2, kSockStream = 1, kSockDgram = 2, kSolSocket = 0xFFFF, kSoReuseAddr = 0x4,
                        kSoType = 0x1008, kFionread = 0x467F;
// The whence word of lseek, passed as is.
constexpr std::uint32_t kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2;
// Byte size of a descriptor-set area for select: connection writes the count word at offset 0 and
// the bitmap words from offset 4.
constexpr std::uint32_t kFdSetSize = 260;

using Args = std::array<std::uint32_t, 7>;
using Reply = TargetRuntime::Reply;

// Runs the sections against the host in a fixed order and keeps the running counts plus the host
// byte order learned by the first socket-name request.
class SelfTest {
 public:
  explicit SelfTest(TargetRuntime& rt) : rt_(rt) {}

  std::int32_t run() {
    const std::vector<std::string> arguments = rt_.arguments();
    // 255 is kept for this case only; the failure count is capped at 254 below, so the two never
    // collide.
    if (arguments.size() < 2) {
      rt_.printError("selftest: no scratch directory named\n");
      return 255;
    }
    dir_ = arguments[1];
    arguments_ = arguments;
    // The order matters: fileRequests leaves the 19-byte selftest.txt that pathRequests links,
    // renames and removes, and the first socket section learns the host byte order that the later
    // ones rely on.
    section(&SelfTest::argumentRequests);
    section(&SelfTest::fileRequests);
    section(&SelfTest::pathRequests);
    section(&SelfTest::environmentRequests);
    section(&SelfTest::directoryRequests);
    section(&SelfTest::otherRequests);
    section(&SelfTest::streamSockets);
    section(&SelfTest::datagramSockets);
    section(&SelfTest::nameRequests);
    section(&SelfTest::unsupportedRequests);
    char summary[80];
    std::snprintf(summary, sizeof summary, "selftest: %d checks, %d failed\n", checks_, failures_);
    rt_.print(summary);
    // A failure count above 254 is reported as 254, leaving 255 to the missing-directory case.
    return failures_ > 254 ? 254 : failures_;
  }

 private:
  // Each section gives its memory back, so the heap area never fills.
  void section(void (SelfTest::*part)()) {
    // Every allocation of the section, strings from text() included, is given back at release.
    const std::uint32_t saved = rt_.mark();
    (this->*part)();
    rt_.release(saved);
  }

  // The reason is printed only on a failing line.
  void check(std::uint32_t code, const std::string& what, bool ok, const std::string& why = {}) {
    ++checks_;
    if (!ok) ++failures_;
    std::string line = (ok ? "PASS " : "FAIL ") + std::to_string(code) + " " + what;
    if (!ok && !why.empty()) line += ": " + why;
    rt_.print(line + "\n");
  }
  // A request that completes the usual way: served, the expected result, the expected error.
  void expect(std::uint32_t code, const std::string& what, const Reply& r, std::int32_t result, std::int32_t error) {
    // Status 1 means the host served the request; the result and the error word must both match.
    check(code, what, r.status == 1 && r.result == result && r.error == error, seen(r));
  }
  static std::string seen(const Reply& r) {
    return "status " + std::to_string(r.status) + ", result " + std::to_string(r.result) + ", error " +
           std::to_string(r.error);
  }

  // Args is a std::array, so words left out of the braces are zero: {0, h} passes h and five
  // zeros.
  Reply call(std::uint32_t code, const Args& args) { return rt_.call(code, args); }
  std::uint32_t text(std::string_view s) { return rt_.storeString(s); }
  // Areas are 8-byte aligned and prefilled, so a check can tell which bytes the host wrote (0xEE
  // or '#' survive where it did not).
  std::uint32_t area(std::uint32_t size, std::uint8_t fill = 0) {
    const std::uint32_t a = rt_.allocate(size, 8);
    std::memset(rt_.at(a, size), fill, size);
    return a;
  }
  // Stops at the first NUL or at room bytes, so an unterminated reply is never read past its area.
  std::string stringAt(std::uint32_t address, std::uint32_t room) {
    const char* p = reinterpret_cast<const char*>(rt_.at(address, room));
    return std::string(p, strnlen(p, room));
  }
  std::uint32_t word(std::uint32_t address) { return rt_.loadWord(address); }
  // Reads a 16-bit value in the coprocessor's byte order: with endian() 1 the first byte is the
  // low one, so bytes 02 00 give 2.
  std::uint16_t half(std::uint32_t address) {
    const std::uint8_t* p = rt_.at(address, 2);
    return rt_.endian() == 1 ? std::uint16_t(p[0] | p[1] << 8) : std::uint16_t(p[1] | p[0] << 8);
  }
  // Words the host reads or writes in its own byte order.
  std::uint32_t hostWord(std::uint32_t address) {
    // When the host's order differs, the bytes are swapped: a length of 16 written by such a host
    // loads as 0x10000000 and is returned as 16.
    const std::uint32_t w = word(address);
    return hostSame_ ? w : __builtin_bswap32(w);
  }
  void putHostWord(std::uint32_t address, std::uint32_t value) {
    rt_.storeWord(address, hostSame_ ? value : __builtin_bswap32(value));
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The stat record: st_mode at 8, st_size at 28.
  Reply statOf(const std::string& p, std::uint32_t record) { return call(rpc::kStat, {0, text(p), record}); }

  // ---- Arguments (16, 17) ----
  void argumentRequests() {
    // Each argument plus its NUL: "selftest" and "/tmp" give 9 + 5 = 14.
    std::uint32_t total = 0;
    for (const std::string& a : arguments_) total += static_cast<std::uint32_t>(a.size() + 1);
    // The result is the argument count and the second argument word the total byte size.
    const Reply sizes = call(rpc::kArgumentSizes, {});
    check(rpc::kArgumentSizes, "argument sizes",
          sizes.status == 1 && sizes.result == std::int32_t(arguments_.size()) && sizes.arguments[1] == total &&
              sizes.error == 0,
          seen(sizes) + ", total " + std::to_string(sizes.arguments[1]));
    // One byte beyond the total is prefilled with 0xEE; the check below sees whether the host
    // wrote past the strings.
    const std::uint32_t strings = area(total + 1, 0xEE);
    const Reply copied = call(rpc::kArgumentStrings, {strings});
    std::string expected;
    // The expected copy is the arguments back to back, each with its NUL.
    for (const std::string& a : arguments_) expected.append(a.c_str(), a.size() + 1);
    const std::string got(reinterpret_cast<const char*>(rt_.at(strings, total)), total);
    check(rpc::kArgumentStrings, "argument strings",
          copied.status == 1 && copied.error == 0 && got == expected && *rt_.at(strings + total, 1) == 0xEE,
          seen(copied));
  }

  // ---- Files through handles (0-6, 20, 23, 26, 27, 31) ----
  void fileRequests() {
    const std::string file = path("selftest.txt");
    const std::uint32_t record = area(64);
    // The flags are the coprocessor's values; mode 0644 is passed as a plain word.
    const Reply created = call(rpc::kOpen, {0, text(file), oflags::kWriteOnly | oflags::kCreate | oflags::kTruncate, 0644});
    check(rpc::kOpen, "open for writing, created", created.status == 1 && created.result >= 0, seen(created));
    const std::uint32_t h = static_cast<std::uint32_t>(created.result);
    // 14 bytes with no terminating NUL; the later 5 make the file 19 bytes.
    const std::uint32_t data = rt_.storeBytes({reinterpret_cast<const std::uint8_t*>("selftest data\n"), 14});
    expect(rpc::kWrite, "write 14 bytes", call(rpc::kWrite, {0, h, data, 14}), 14, 0);
    const std::uint32_t more = rt_.storeBytes({reinterpret_cast<const std::uint8_t*>("more\n"), 5});
    // A quiet write returns no error word, so only status and result are checked.
    const Reply quiet = call(code::kWriteQuiet, {0, h, more, 5});
    check(code::kWriteQuiet, "write without error word", quiet.status == 1 && quiet.result == 5, seen(quiet));
    expect(code::kFsync, "fsync", call(code::kFsync, {0, h}), 0, 0);
    expect(rpc::kClose, "close", call(rpc::kClose, {0, h}), 0, 0);
    // The same handle a second time must give EBADF.
    expect(rpc::kClose, "close of a closed handle", call(rpc::kClose, {0, h}), -1, kEBADF);
    expect(rpc::kOpen, "open of a missing file", call(rpc::kOpen, {0, text(path("missing")), oflags::kReadOnly}), -1,
           kENOENT);

    // 19 = 14 + 5 bytes written; mode bits 0xF000 equal to 0x8000 mark a regular file.
    const Reply st = statOf(file, record);
    check(rpc::kStat, "stat of a regular file of 19 bytes",
          st.status == 1 && st.result == 0 && word(record + 28) == 19 && (word(record + 8) & 0xF000) == 0x8000,
          seen(st) + ", size " + std::to_string(word(record + 28)));

    const Reply opened = call(rpc::kOpen, {0, text(file), oflags::kReadOnly});
    check(rpc::kOpen, "open for reading", opened.status == 1 && opened.result >= 0, seen(opened));
    const std::uint32_t r = static_cast<std::uint32_t>(opened.result);
    // Clearing the record makes the size seen after fstat come from fstat, not from the earlier
    // stat.
    std::memset(rt_.at(record, 64), 0, 64);
    const Reply fst = call(rpc::kFstat, {0, r, record});
    check(rpc::kFstat, "fstat", fst.status == 1 && fst.result == 0 && word(record + 28) == 19, seen(fst));
    expect(rpc::kIsatty, "isatty of a file", call(rpc::kIsatty, {0, r}), 0, 25 /* ENOTTY */);
    expect(rpc::kLseek, "lseek from the start", call(rpc::kLseek, {0, r, 5, kSeekSet}), 5, 0);
    // Offset 0xFFFFFFFF is -1 as a signed word: one byte before the end of 19 bytes is 18.
    expect(rpc::kLseek, "lseek from the end", call(rpc::kLseek, {0, r, 0xFFFFFFFFu, kSeekEnd}), 18, 0);
    // Offset 0 from the current position must still be 18, proving the previous seek moved it.
    expect(rpc::kLseek, "lseek from the current offset", call(rpc::kLseek, {0, r, 0, kSeekCur}), 18, 0);
    // Back to the start so the next read sees "selftest"; this result is not checked.
    call(rpc::kLseek, {0, r, 0, kSeekSet});
    const std::uint32_t buffer = area(16);
    const Reply got = call(rpc::kRead, {0, r, buffer, 8});
    check(rpc::kRead, "read 8 bytes",
          got.status == 1 && got.result == 8 && std::memcmp(rt_.at(buffer, 8), "selftest", 8) == 0, seen(got));
    // Continues where the 8-byte read stopped: bytes 8 to 12 are " data".
    const Reply quietRead = call(code::kReadQuiet, {0, r, buffer, 5});
    check(code::kReadQuiet, "read without error word",
          quietRead.status == 1 && quietRead.result == 5 && std::memcmp(rt_.at(buffer, 5), " data", 5) == 0,
          seen(quietRead));
    // Command word 3 and argument 0 go through as is; only result 0 without an error passes.
    expect(code::kFcntl, "fcntl", call(code::kFcntl, {0, r, 3, 0}), 0, 0);
    call(rpc::kClose, {0, r});
    expect(rpc::kRead, "read of a closed handle", call(rpc::kRead, {0, r, buffer, 8}), -1, kEBADF);

    // The standard output, opened by path, must give a handle like a file.
    const Reply out = call(rpc::kOpen, {0, text("/dev/stdout"), oflags::kWriteOnly});
    check(rpc::kOpen, "open of /dev/stdout gives a handle", out.status == 1 && out.result >= 0, seen(out));
    expect(rpc::kClose, "close of the standard output handle", call(rpc::kClose, {0, std::uint32_t(out.result)}), 0,
           0);
  }

  // ---- Paths (7, 10, 58) ----
  void pathRequests() {
    const std::uint32_t record = area(64);
    const std::string file = path("selftest.txt"), linked = path("selftest.link"), renamed = path("selftest.moved");
    // Works on the file left by fileRequests; after this section no file of it remains.
    expect(code::kLink, "link", call(code::kLink, {0, text(file), text(linked)}), 0, 0);
    const Reply st = statOf(linked, record);
    // The link names the same file, so the size is still 19.
    check(rpc::kStat, "stat through the link", st.result == 0 && word(record + 28) == 19, seen(st));
    expect(rpc::kUnlink, "unlink", call(rpc::kUnlink, {0, text(linked)}), 0, 0);
    expect(rpc::kStat, "stat of a removed file", statOf(linked, record), -1, kENOENT);
    expect(code::kRename, "rename", call(code::kRename, {0, text(file), text(renamed)}), 0, 0);
    expect(rpc::kStat, "stat of the old name", statOf(file, record), -1, kENOENT);
    expect(rpc::kUnlink, "unlink of the new name", call(rpc::kUnlink, {0, text(renamed)}), 0, 0);
    // A second unlink of the renamed file shows it is gone.
    expect(rpc::kUnlink, "unlink of a missing file", call(rpc::kUnlink, {0, text(renamed)}), -1, kENOENT);
  }

  // ---- Environment and names (8, 9, 19, 30) ----
  void environmentRequests() {
    // The name is set on the host, and getenv below reads it back.
    expect(code::kPutenv, "putenv", call(code::kPutenv, {0, text("QVSELFTEST=on")}), 0, 0);
    const std::uint32_t value = area(64, '#');
    // Arguments: destination, room, name; on success the result is the destination address.
    const Reply found = call(code::kGetenv, {value, 64, text("QVSELFTEST")});
    check(code::kGetenv, "getenv of a set name", found.status == 1 && found.result == std::int32_t(value) &&
                                                     stringAt(value, 64) == "on",
          seen(found));
    const std::uint32_t cut = area(4, '#');
    // With room 1 only the 'o' is written and the next byte keeps its '#', so a cut value gets no
    // terminating NUL.
    const Reply bounded = call(code::kGetenv, {cut, 1, text("QVSELFTEST")});
    check(code::kGetenv, "getenv cut to the destination",
          bounded.result == std::int32_t(cut) && rt_.at(cut, 2)[0] == 'o' && rt_.at(cut, 2)[1] == '#', seen(bounded));
    const std::uint32_t unset = area(8, '#');
    const Reply missing = call(code::kGetenv, {unset, 8, text("QVSELFTEST_NONE")});
    // An unset name gives result 0 and leaves the destination untouched.
    check(code::kGetenv, "getenv of an unset name", missing.status == 1 && missing.result == 0 &&
                                                        *rt_.at(unset, 1) == '#',
          seen(missing));

    // The six trailing X are replaced: the check wants the same length, the same prefix and a
    // different name.
    const std::string pattern = path("tmpXXXXXX");
    const std::uint32_t destination = area(256);
    const Reply made = call(code::kMktemp, {destination, 256, text(pattern)});
    const std::string name = stringAt(destination, 256);
    check(code::kMktemp, "mktemp", made.status == 1 && made.result == std::int32_t(destination) &&
                                       name.size() == pattern.size() && name.compare(0, pattern.size() - 6,
                                                                                    pattern, 0, pattern.size() - 6) == 0 &&
                                       name != pattern,
          seen(made) + ", \"" + name + "\"");
    const std::uint32_t temp = area(256);
    const Reply named = call(code::kTmpnam, {temp, 256, 0});
    // Only an absolute path is required: the name must start with '/'.
    check(code::kTmpnam, "tmpnam", named.status == 1 && named.result == std::int32_t(temp) &&
                                       stringAt(temp, 256).rfind('/', 0) == 0,
          seen(named));
  }

  // ---- Directories (28, 29, 33-37) ----
  void directoryRequests() {
    const std::string sub = path("selftest.dir");
    expect(code::kMkdir, "mkdir", call(code::kMkdir, {0, text(sub), 0755}), 0, 0);
    // Creating the same directory again must give EEXIST.
    expect(code::kMkdir, "mkdir of an existing directory", call(code::kMkdir, {0, text(sub), 0755}), -1, kEEXIST);
    // Mode 0 asks only whether the path exists.
    expect(code::kAccess, "access", call(code::kAccess, {0, text(sub), 0}), 0, 0);
    const Reply opened = call(code::kOpendir, {0, text(sub)});
    // The directory handle is nonzero; 0 means failure.
    check(code::kOpendir, "opendir", opened.status == 1 && opened.result != 0, seen(opened));
    const std::uint32_t handle = static_cast<std::uint32_t>(opened.result);
    // Each entry comes back with its name at offset 12 and its length plus one in the word at
    // offset 8; the 0xEE fill shows offset 0 stays untouched.
    const std::uint32_t entry = area(4096 + 16, 0xEE);
    std::vector<std::string> names;
    bool wellFormed = true;
    // At most eight reads, so a host that never reports the end cannot keep the loop going; an
    // empty directory should give "." and ".." in either order.
    for (int i = 0; i < 8; ++i) {
      const Reply r = call(code::kReaddir, {entry, handle});
      // Result 0 marks the end.
      if (r.result == 0) {
        wellFormed = wellFormed && r.error == 0;  // the end is no error
        break;
      }
      const std::string n = stringAt(entry + 12, 4096);
      wellFormed = wellFormed && r.result == std::int32_t(entry) && word(entry + 8) == n.size() + 1 &&
                   *rt_.at(entry, 1) == 0xEE;  // offset 0 is not touched
      names.push_back(n);
    }
    const bool dots = names.size() == 2 && ((names[0] == "." && names[1] == "..") || (names[0] == ".." && names[1] == "."));
    check(code::kReaddir, "readdir of an empty directory gives . and .. and then the end", wellFormed && dots);
    const Reply rewound = call(code::kRewinddir, {handle});
    check(code::kRewinddir, "rewinddir", rewound.status == 1, seen(rewound));
    const Reply again = call(code::kReaddir, {entry, handle});
    // After the rewind the first entry is returned again.
    check(code::kReaddir, "readdir after rewinddir", again.result == std::int32_t(entry), seen(again));
    expect(code::kClosedir, "closedir", call(code::kClosedir, {0, handle}), 0, 0);
    // A closed handle gives 0 like the end, but with EBADF in the error word.
    expect(code::kReaddir, "readdir of a closed handle", call(code::kReaddir, {entry, handle}), 0, kEBADF);
    expect(code::kRmdir, "rmdir", call(code::kRmdir, {0, text(sub)}), 0, 0);
    expect(code::kAccess, "access of a removed directory", call(code::kAccess, {0, text(sub), 0}), -1, kENOENT);
  }

  // ---- Time, sync, libraries, page-locked memory (11, 22, 24, 25, 32) ----
  void otherRequests() {
    const std::uint32_t location = area(4);
    const Reply t = call(code::kTime, {0, location});
    // The result is also stored at the location; above 1000000000 serves as a floor of
    // plausibility.
    check(code::kTime, "time", t.status == 1 && t.result > 1000000000 && word(location) == std::uint32_t(t.result),
          seen(t));
    expect(code::kSync, "sync", call(code::kSync, {}), 0, 0);
    // Only result 0 without an error passes.
    expect(code::kOpenDll, "open library", call(code::kOpenDll, {0, text("codec.lib")}), 0, 0);
    const std::uint32_t pages = area(8);
    // The host grants no page-locked memory: result 0, and the fourth argument word must come back
    // as 1.
    const Reply allocated = call(code::kPagelockedAlloc, {0, 64, pages, 1});
    check(code::kPagelockedAlloc, "page-locked allocation gives none",
          allocated.status == 1 && allocated.result == 0 && allocated.arguments[3] == 1, seen(allocated));
    // Releasing an arbitrary address need only be served.
    const Reply released = call(code::kPagelockedFree, {0x1234});
    check(code::kPagelockedFree, "page-locked release", released.status == 1, seen(released));
  }

  // ---- Stream sockets (38-42, 44-46, 51-53, 55, 57) ----
  // The host's socket address of a socket (its layout, as the host lays it out). The length
  // location is a host word too; before the host's byte order is known it holds 0x00010100, which
  // reads the same in both orders, with an area that large.
  std::uint32_t socketName(std::uint32_t handle, const char* what) {
    const std::uint32_t probe = 0x00010100;
    // Once the order is known, 16 bytes suffice; the large probe area is returned only when the
    // section ends.
    const std::uint32_t address = area(orderKnown_ ? 16 : probe);
    const std::uint32_t length = area(4);
    putHostWord(length, orderKnown_ ? 16 : probe);
    const Reply r = call(code::kGetsockname, {0, handle, address, length});
    // The family (2) is the host's 16-bit value as it lies: it tells the host's byte order.
    if (r.result == 0 && !orderKnown_) {
      // half reads in the coprocessor's order: 2 means both orders agree, while a host of the
      // other order gives 0x0200.
      hostSame_ = half(address) == kAfInet;
      orderKnown_ = true;
    }
    // The host writes back the real length, 16, in its own order.
    check(code::kGetsockname, what, r.status == 1 && r.result == 0 && hostWord(length) == 16, seen(r));
    return address;
  }

  // Checks that cannot be made because an earlier step failed.
  void notReached(std::initializer_list<std::uint32_t> codes) {
    // Each skipped code counts as a failure, so the summary still shows every check.
    for (std::uint32_t c : codes) check(c, "not reached", false, "an earlier step failed");
  }

  void streamSockets() {
    const Reply listening = call(code::kSocket, {0, kAfInet, kSockStream, 0});
    check(code::kSocket, "socket (stream)", listening.status == 1 && listening.result >= 0, seen(listening));
    const std::uint32_t s = static_cast<std::uint32_t>(listening.result);
    std::uint32_t address = socketName(s, "getsockname of a new socket");

    const std::uint32_t one = area(4);
    putHostWord(one, 1);
    expect(code::kSetsockopt, "setsockopt SO_REUSEADDR",
           call(code::kSetsockopt, {0, s, kSolSocket, kSoReuseAddr, one, 4}), 0, 0);
    const std::uint32_t value = area(4), valueLength = area(4);
    putHostWord(valueLength, 4);
    // Only a nonzero type with the length left at 4 is required.
    const Reply type = call(code::kGetsockopt, {0, s, kSolSocket, kSoType, value, valueLength});
    check(code::kGetsockopt, "getsockopt SO_TYPE",
          type.status == 1 && type.result == 0 && hostWord(valueLength) == 4 && hostWord(value) != 0, seen(type));

    // Reuses the block getsockname filled for the unbound socket, in the host's layout, so the
    // host chooses the port.
    expect(code::kBind, "bind to any port", call(code::kBind, {0, s, address, 16}), 0, 0);
    expect(code::kListen, "listen", call(code::kListen, {0, s, 4}), 0, 0);
    // After listen the bound address carries the port to connect to.
    address = socketName(s, "getsockname of the bound socket");
    const std::uint8_t* bound = rt_.at(address, 8);
    // Bytes 2 and 3 of the host's socket address.
    const std::uint8_t port[2] = {bound[2], bound[3]};  // network order, as the host laid it out

    const Reply connecting = call(code::kSocket, {0, kAfInet, kSockStream, 0});
    const std::uint32_t c = static_cast<std::uint32_t>(connecting.result);
    // The connect address is the coprocessor's layout: family and port go through the byte-order
    // switch as 16-bit values, the address bytes as they are.
    const std::uint32_t peer = area(16);
    std::uint8_t* p = rt_.at(peer, 16);
    p[rt_.endian() == 1 ? 0 : 1] = kAfInet;
    // With a host of the same order the bytes are copied; otherwise they are swapped so that the
    // 16-bit switch restores network order, e.g. 1F 90 is stored as 90 1F.
    p[2] = hostSame_ ? port[0] : port[1];
    p[3] = hostSame_ ? port[1] : port[0];
    p[4] = 127, p[5] = 0, p[6] = 0, p[7] = 1;
    const Reply connected = call(code::kConnect, {0, c, peer, 16});
    expect(code::kConnect, "connect to the listening socket", connected, 0, 0);
    // Accept is asked only after a successful connect, since otherwise it would wait.
    if (connected.result == 0) {
      const std::uint32_t from = area(16);
      const Reply accepted = call(code::kAccept, {0, s, from, 16});
      // Accept's fourth argument word returns the peer address length, 16.
      check(code::kAccept, "accept", accepted.status == 1 && accepted.result >= 0 && accepted.arguments[3] == 16,
            seen(accepted));
      const std::uint32_t a = static_cast<std::uint32_t>(accepted.result);
      if (accepted.result >= 0) {
        connection(a, c);
        expect(code::kCloseSocket, "close socket", call(code::kCloseSocket, {0, a}), 0, 0);
      } else {
        notReached({code::kSend, code::kSelect, code::kIoctl, code::kRecv});
      }
    } else {
      notReached({code::kAccept, code::kSend, code::kSelect, code::kIoctl, code::kRecv});  // accept would wait
    }
    for (std::uint32_t h : {c, s}) expect(code::kCloseSocket, "close socket", call(code::kCloseSocket, {0, h}), 0, 0);
    // Closing the listening socket twice must give EBADF.
    expect(code::kCloseSocket, "close of a closed socket", call(code::kCloseSocket, {0, s}), -1, kEBADF);
  }

  // Data from the connecting socket c to the accepted socket a.
  void connection(std::uint32_t a, std::uint32_t c) {
    const std::uint32_t ping = rt_.storeBytes({reinterpret_cast<const std::uint8_t*>("ping"), 4});
    // Four bytes from the connecting side, read back on the accepted side below.
    expect(code::kSend, "send", call(code::kSend, {0, c, ping, 4, 0}), 4, 0);

    // One set with the accepted socket: the count word as the host lays it out, the bitmap converted.
    const std::uint32_t words = a / 32 + 1;
    const std::uint32_t readSet = area(kFdSetSize);
    putHostWord(readSet, words);
    rt_.storeWord(readSet + 4 + 4 * (a / 32), 1u << (a % 32));
    const std::uint32_t timeout = area(8);
    rt_.storeWord(timeout, 2);
    const std::uint32_t reply = area(4 + kFdSetSize);
    // The reply holds the ready count in word 0 and then a copy of the set, whose count word is at
    // offset 4 and bitmap from offset 8, hence reply + 4 + 4 + 4 * (a / 32).
    const Reply selected = call(code::kSelect, {reply, a + 1, readSet, 0, 0, timeout});
    check(code::kSelect, "select finds the socket readable",
          selected.status == 1 && selected.error == 0 && std::int32_t(word(reply)) == 1 &&
              (word(reply + 4 + 4 + 4 * (a / 32)) & (1u << (a % 32))) != 0,
          seen(selected) + ", ready " + std::to_string(std::int32_t(word(reply))));

    const std::uint32_t pending = area(4);
    const Reply counted = call(code::kIoctl, {0, a, kFionread, pending});
    // The pending count is a host word; the 4 bytes of "ping" are waiting.
    check(code::kIoctl, "ioctl FIONREAD", counted.status == 1 && counted.result == 0 && hostWord(pending) == 4,
          seen(counted));
    const std::uint32_t buffer = area(16);
    const Reply received = call(code::kRecv, {0, a, buffer, 16, 0});
    // With room for 16 only the 4 sent bytes arrive.
    check(code::kRecv, "recv", received.result == 4 && std::memcmp(rt_.at(buffer, 4), "ping", 4) == 0, seen(received));
  }

  // ---- Datagram sockets (54, 56) ----
  void datagramSockets() {
    const Reply opened = call(code::kSocket, {0, kAfInet, kSockDgram, 0});
    check(code::kSocket, "socket (datagram)", opened.status == 1 && opened.result >= 0, seen(opened));
    const std::uint32_t u = static_cast<std::uint32_t>(opened.result);
    std::uint32_t address = socketName(u, "getsockname of a datagram socket");
    expect(code::kBind, "bind a datagram socket", call(code::kBind, {0, u, address, 16}), 0, 0);
    address = socketName(u, "getsockname of the bound datagram socket");
    std::uint8_t* to = rt_.at(address, 8);
    // Bytes 2 and 3 keep the bound port, so sendto aims the datagram at the socket itself.
    to[4] = 127, to[5] = 0, to[6] = 0, to[7] = 1;  // itself, in the host's layout as sendto takes it

    const std::uint32_t pong = rt_.storeBytes({reinterpret_cast<const std::uint8_t*>("pong"), 4});
    const Reply sent = call(code::kSendto, {0, u, pong, 4, 0, address, 16});
    expect(code::kSendto, "sendto", sent, 4, 0);
    if (sent.result == 4) {
      // Reply layout: result word at 0, sender length at 4, sender address from 8 (family at 8,
      // address bytes at 12), data from 24.
      const std::uint32_t reply = area(24 + 16);
      // Arguments: reply, socket, data room 16, flags 0, sender room 16.
      const Reply got = call(code::kRecvfrom, {reply, u, 16, 0, 16});
      check(code::kRecvfrom, "recvfrom with its sender",
            got.status == 1 && got.error == 0 && word(reply) == 4 && word(reply + 4) == 16 &&
                half(reply + 8) == kAfInet && std::memcmp(rt_.at(reply + 24, 4), "pong", 4) == 0 &&
                std::memcmp(rt_.at(reply + 12, 4), to + 4, 4) == 0,
            seen(got));
      if (call(code::kSendto, {0, u, pong, 4, 0, address, 16}).result == 4) {
        // Sender room 15 is one short of 16: ERANGE and result word -1.
        const Reply cramped = call(code::kRecvfrom, {reply, u, 16, 0, 15});
        check(code::kRecvfrom, "recvfrom with too little room for the sender",
              cramped.status == 1 && cramped.error == kERANGE && std::int32_t(word(reply)) == -1, seen(cramped));
      }
    } else {
      notReached({code::kRecvfrom});  // recvfrom would wait
    }
    expect(code::kCloseSocket, "close the datagram socket", call(code::kCloseSocket, {0, u}), 0, 0);
  }

  // ---- Names (43, 47-50) ----
  void nameRequests() {
    const Reply parsed = call(code::kInetAddr, {0, text("127.0.0.1")});
    const std::uint32_t v = static_cast<std::uint32_t>(parsed.result);
    check(code::kInetAddr, "inet_addr", parsed.status == 1 && (v == 0x0100007F || v == 0x7F000001), seen(parsed));

    const std::uint32_t host = area(256);
    const Reply named = call(code::kGethostname, {0, host, 256});
    check(code::kGethostname, "gethostname", named.result == 0 && !stringAt(host, 256).empty(), seen(named));

    // A numeric name needs no name service: one entry named "127.0.0.1" with one 4-byte address.
    const std::uint32_t entry = area(24 + 64);
    const Reply byName = call(code::kGethostbyname, {entry, text("127.0.0.1"), 64});
    const std::uint32_t data = entry + 24;
    // The word at entry + 16 is the list's offset within the data area; the list holds data
    // offsets of addresses and ends with a zero word.
    const std::uint32_t list = data + word(entry + 4 + 12);
    // Layout checked: word 0 points to the entry at entry + 4, whose name offset is 0, family at
    // +8, address length at +10, and the error word sits at entry + 20.
    check(code::kGethostbyname, "gethostbyname of a numeric name",
          byName.status == 1 && byName.error == 0 && word(entry) == entry + 4 && word(entry + 4) == 0 &&
              half(entry + 4 + 8) == kAfInet && half(entry + 4 + 10) == 4 && word(entry + 20) == 0 &&
              stringAt(data, 64) == "127.0.0.1" && word(list + 4) == 0 &&
              std::memcmp(rt_.at(data + word(list), 4), "\x7f\0\0\x01", 4) == 0,
          seen(byName));
    const Reply cramped = call(code::kGethostbyname, {entry, text("127.0.0.1"), 8});
    check(code::kGethostbyname, "gethostbyname with too small a data area",
          cramped.error == kERANGE && word(entry) == 0 && word(entry + 20) == std::uint32_t(kERANGE), seen(cramped));

    // The name service may or may not know the address; either way the answer is consistent.
    const std::uint32_t address = rt_.storeBytes({reinterpret_cast<const std::uint8_t*>("\x7f\0\0\x01"), 4});
    // Arguments: entry, address, length 4, family, data room 64.
    const Reply byAddress = call(code::kGethostbyaddr, {entry, address, 4, kAfInet, 64});
    const bool known = word(entry) == entry + 4 && byAddress.error == 0;
    const bool unknown = word(entry) == 0 && byAddress.error != 0;
    check(code::kGethostbyaddr, "gethostbyaddr answers consistently",
          byAddress.status == 1 && (known || unknown) && word(entry + 20) == std::uint32_t(byAddress.error),
          seen(byAddress));

    // The protocol database may be missing from the host: then the number is 0.
    const std::uint32_t protocol = area(64, 0xEE);
    // The protocol number lands in word 0 and its name from offset 4.
    const Reply tcp = call(code::kGetprotobyname, {protocol, text("tcp")});
    check(code::kGetprotobyname, "getprotobyname of tcp",
          tcp.status == 1 && ((word(protocol) == 6 && stringAt(protocol + 4, 60) == "tcp") || word(protocol) == 0),
          seen(tcp));
    const Reply none = call(code::kGetprotobyname, {protocol, text("no-such-protocol")});
    // An unknown name gives number 0.
    check(code::kGetprotobyname, "getprotobyname of an unknown name", none.status == 1 && word(protocol) == 0,
          seen(none));
  }

  // ---- Codes the host does not serve ----
  void unsupportedRequests() {
    for (std::uint32_t c : {12u, 13u, 14u, 15u, 21u, 59u, 200u}) {
      const Reply r = call(c, {});
      // An unserved code must come back with status 0 and ENOSYS.
      check(c, "not supported", r.status == 0 && r.error == kENOSYS, seen(r));
    }
  }

  TargetRuntime& rt_;
  std::string dir_;
  std::vector<std::string> arguments_;
  // hostSame_ is assumed until the first socket-name request sets both flags.
  bool hostSame_ = true, orderKnown_ = false;
  int checks_ = 0, failures_ = 0;
};

}  // namespace

// A fresh SelfTest per run, so counts and byte-order state start anew.
std::int32_t selftest(TargetRuntime& rt) { return SelfTest(rt).run(); }

}  // namespace qvsim
