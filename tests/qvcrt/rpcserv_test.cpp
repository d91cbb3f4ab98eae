// The dispatcher on request blocks in a test SDRAM window, in both byte orders: registration and
// address translation, the refusals (addresses outside the window, unterminated strings, foreign
// descriptors, oversized descriptor sets, unsupported codes), and the file, process, environment and
// directory requests against the real host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rpcserv_fixture.h"
#include "test_support.h"

namespace qvcrt_test {
namespace {

// ---- Registration and translation ----

TEST(RpcServRegistration, RecordsLiveFromAddToRemove) {
  // A plain TEST has no parameter and no fixture SetUp, so the byte order is set here by hand.
  gSameEndian = 1;
  TestSdram sdram;
  static int callbacks = 0;
  // The counter is reset on each run and reaches the callback through its user argument.
  callbacks = 0;
  auto callback = [](void* arg) { ++*static_cast<int*>(arg); };
  const char* argv[] = {"one", "two"};

  // Node 32 is refused while 5 is accepted; with the raw_to_info checks below, ids 0 to 31 have a
  // slot.
  EXPECT_EQ(RPCServ_add_node_info(32, 2, argv, 0, 1, 2, sdram.delta(), sdram.base(), sdram.end(),
                                  callback, &callbacks),
            0);
  ASSERT_EQ(RPCServ_add_node_info(5, 2, argv, 0, 1, 2, sdram.delta(), sdram.base(), sdram.end(),
                                  callback, &callbacks),
            1);
  const char* other[] = {"other"};
  // A second registration of node 5 returns 0 and leaves the first record as it was.
  EXPECT_EQ(RPCServ_add_node_info(5, 1, other, 7, 8, 9, 0, 0, 0, nullptr, nullptr), 0);

  NodeInfo* info = RPCServ_get_node_info(5);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->nodeId, 5u);
  ASSERT_EQ(info->argc, 2);
  EXPECT_NE(info->argv[0], argv[0]);  // private copies
  EXPECT_STREQ(info->argv[1], "two");
  EXPECT_EQ(info->stdoutHandle, 1);  // the second registration changed nothing
  // The lookup goes by node id alone; the raw address argument does not choose the record.
  EXPECT_EQ(RPCServ_raw_to_info(0x1234, 5), info);
  EXPECT_NE(RPCServ_raw_to_info(0, 31), nullptr);  // registered or not
  EXPECT_EQ(RPCServ_raw_to_info(0, 32), nullptr);
  EXPECT_EQ(RPCServ_get_node_info(6), nullptr);

  // Removal calls the callback once with its user argument; removing again, or removing an id with
  // no slot, calls nothing.
  RPCServ_remove_node_info(5);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(RPCServ_get_node_info(5), nullptr);
  RPCServ_remove_node_info(5);
  RPCServ_remove_node_info(40);
  EXPECT_EQ(callbacks, 1);

  // Forgetting everything calls no callback; the node can be registered again afterwards.
  ASSERT_EQ(RPCServ_add_node_info(5, 1, other, 0, 1, 2, sdram.delta(), sdram.base(), sdram.end(),
                                  callback, &callbacks),
            1);
  // RPCServ_term drops every record without calling any callback.
  RPCServ_term();
  EXPECT_EQ(RPCServ_get_node_info(5), nullptr);
  EXPECT_EQ(callbacks, 1);
  ASSERT_EQ(RPCServ_add_node_info(5, 2, argv, 0, 1, 2, sdram.delta(), sdram.base(), sdram.end(),
                                  nullptr, nullptr),
            1);
  // The record after re-registration holds the new argv, not the one from before RPCServ_term.
  EXPECT_STREQ(RPCServ_get_node_info(5)->argv[0], "one");
  RPCServ_remove_node_info(5);
}

TEST(RpcServRegistration, ArgumentCopies) {
  // Starts as a non-null marker (its own address), so the checks can see copy_argv set it to null.
  char** copy = reinterpret_cast<char**>(&copy);
  EXPECT_EQ(copy_argv(0, nullptr, &copy), 1);
  EXPECT_EQ(copy, nullptr);
  // A negative count fails, and so does a null entry inside the given count; after the null entry
  // the output is null again.
  EXPECT_EQ(copy_argv(-1, nullptr, &copy), 0);
  const char* withNull[] = {"a", nullptr};
  EXPECT_EQ(copy_argv(2, withNull, &copy), 0);
  EXPECT_EQ(copy, nullptr);
  const char* strings[] = {"a", "", "ccc"};
  // Empty strings are copied as empty strings; free_argv needs the same count the copy was made
  // with.
  ASSERT_EQ(copy_argv(3, strings, &copy), 1);
  EXPECT_STREQ(copy[0], "a");
  EXPECT_STREQ(copy[1], "");
  EXPECT_STREQ(copy[2], "ccc");
  free_argv(3, copy);
}

TEST_P(DispatcherTest, AddressTranslation) {
  NodeInfo* info = RPCServ_get_node_info(0);
  ASSERT_NE(info, nullptr);
  const std::uint32_t address = sdram.base() + 0x40;
  // Address 0 and the null pointer map to each other; every other address translates by the
  // registered delta.
  EXPECT_EQ(QV1IF_qv2host(info, 0), nullptr);
  EXPECT_EQ(QV1IF_host2qv(info, nullptr), 0u);
  EXPECT_EQ(QV1IF_qv2host(info, sdram.wire(address)), sdram.host(address));
  EXPECT_EQ(QV1IF_host2qv(info, sdram.host(address)), sdram.wire(address));

  // The block of a message must lie wholly inside the window, word-aligned.
  EXPECT_EQ(RPCServ_raw_to_host(sdram.wire(address), 0), sdram.host(address));
  // A block that ends exactly at the window's end is accepted.
  EXPECT_EQ(RPCServ_raw_to_host(sdram.wire(sdram.end() - kRpcRequestSize), 0),
            sdram.host(sdram.end() - kRpcRequestSize));
  // Refused: 0, just below the base, a block straddling the end, the end itself, an address that
  // is not word-aligned, and the highest word-aligned 32-bit address.
  for (std::uint32_t bad : {0u, sdram.base() - 4, sdram.end() - kRpcRequestSize + 4, sdram.end(),
                            sdram.base() + 0x42, 0xFFFFFFFCu}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RPCServ_raw_to_host(sdram.wire(bad), 0), nullptr);
  }
  // Node 32 has no slot, so even a valid address gives null.
  EXPECT_EQ(RPCServ_raw_to_host(sdram.wire(address), 32), nullptr);
}

TEST_P(DispatcherTest, BlockOutsideTheWindowIsLeftAlone) {
  const auto before = sdram.snapshot();
  // Below the window, too near the end to hold a block, and not word-aligned; serve still returns
  // 1 but must write nothing.
  for (std::uint32_t bad : {sdram.base() - 0x100, sdram.end() - 40, sdram.base() + 0x102}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RPCServ_serve(sdram.wire(bad), 0), 1);
  }
  // A valid block for node 32 is also left alone; the snapshot compares the whole window.
  EXPECT_EQ(RPCServ_serve(sdram.wire(sdram.base() + 0x100), 32), 1);
  EXPECT_EQ(sdram.snapshot(), before);
}

TEST_P(DispatcherTest, UnsupportedCodesChangeOnlyErrorAndStatus) {
  // For each unsupported code, status becomes 0 (refusals below set it to 1) and error becomes
  // ENOSYS; the result, words 0 and 20 and the code word keep their values.
  for (std::uint32_t code : {12u, 13u, 14u, 15u, 21u, 59u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    Request request(sdram, code);
    request.args({sdram.string("/tmp"), 0, 0});
    request.serve();
    EXPECT_EQ(request.status(), 0u);
    EXPECT_EQ(request.error(), kWireENOSYS);
    EXPECT_EQ(request.word(Request::kResult), Request::kUntouched);
    EXPECT_EQ(request.word(0), Request::kUntouched);
    EXPECT_EQ(request.word(20), Request::kUntouched);
    EXPECT_EQ(request.word(12), code);
  }
}

// ---- Refusals: nothing but the result, error and status words changes ----

struct Refusal {
  // The name is only a trace label; setup fills the arguments of the block created for the case.
  const char* name;
  std::uint32_t code;
  std::function<void(Request&)> setup;
  // Calls that answer with a pointer or a count expect 0; the others expect -1.
  std::int32_t result;
  std::uint32_t error;
};

TEST_P(DispatcherTest, RefusedRequestsTouchNothing) {
  qvtest::TempDir dir;
  // A descriptor of the runner's own, never obtained by the program.
  const std::string runnerFile = dir / "runner";
  qvtest::writeFile(runnerFile, "runner data");
  // Opened directly with ::open, not through the dispatcher, so node 0 never obtained it.
  const int runnerFd = ::open(runnerFile.c_str(), O_RDWR);
  ASSERT_GE(runnerFd, 0);
  const auto fd = static_cast<std::uint32_t>(runnerFd);

  const std::uint32_t end = sdram.end();
  const std::uint32_t buffer = sdram.alloc(64);
  const std::uint32_t area = sdram.alloc(1024);
  const std::uint32_t path = sdram.string(dir / "never");
  const std::uint32_t name = sdram.string("HOME");
  const std::uint32_t lengthLocation = sdram.alloc(4);
  // The length and capacity words are in host order, like the other length words the host reads.
  sdram.putNative32(lengthLocation, 16);
  const std::uint32_t bigLength = sdram.alloc(4);
  sdram.putNative32(bigLength, 64);
  // "abc" without its NUL as the last bytes of the window.
  std::memcpy(sdram.host(end - 3), "abc", 3);
  const std::uint32_t unterminated = end - 3;
  // A descriptor set with 33 words, and one holding the runner's descriptor.
  const std::uint32_t hugeSet = sdram.alloc(kQvFdSetSize);
  // A count of 33 words is one more than the 32 a set has room for.
  sdram.putNative32(hugeSet, 33);
  const std::uint32_t runnerSet = sdram.alloc(kQvFdSetSize);
  sdram.putNative32(runnerSet, 32);
  sdram.put32(runnerSet + 4 + 4 * (fd / 32), 1u << (fd % 32));
  // Test SDRAM starts zeroed, so both timeout words are 0 without being written.
  const std::uint32_t zeroTimeout = sdram.alloc(8);

  // Each case makes one argument unusable: out of the window, unterminated, straddling the end,
  // foreign, or out of range. For example, "stat record past end" leaves 56 bytes for a record
  // that runs to +64, and "read negative count" passes 0xFFFFFFFF, which is -1 as a signed count.
  const std::vector<Refusal> cases = {
      // Addresses and strings outside the window.
      {"open path below", 0, [&](Request& r) { r.args({sdram.base() - 0x100, 0, 0}); }, -1, kWireEFAULT},
      {"open path 0", 0, [&](Request& r) { r.args({0, 0, 0}); }, -1, kWireEFAULT},
      {"open path above", 0, [&](Request& r) { r.args({end + 16, 0x601, 0644}); }, -1, kWireEFAULT},
      {"open path unterminated", 0, [&](Request& r) { r.args({unterminated, 0x601, 0644}); }, -1, kWireEFAULT},
      {"stat record past end", 23, [&](Request& r) { r.args({path, end - 56}); }, -1, kWireEFAULT},
      {"fstat record past end", 1, [&](Request& r) { r.args({0, end - 4}); }, -1, kWireEFAULT},
      {"read past end", 3, [&](Request& r) { r.args({0, end - 8, 16}); }, -1, kWireEFAULT},
      {"read negative count", 3, [&](Request& r) { r.args({0, buffer, 0xFFFFFFFF}); }, -1, kWireEFAULT},
      {"write from end", 5, [&](Request& r) { r.args({1, end, 1}); }, -1, kWireEFAULT},
      {"quiet write from end", 27, [&](Request& r) { r.args({1, end, 1}); }, -1, kWireEFAULT},
      {"unlink unterminated", 7, [&](Request& r) { r.args({unterminated}); }, -1, kWireEFAULT},
      {"mktemp template unterminated", 8,
       [&](Request& r) { r.arg(0, buffer).args({16, unterminated}); }, 0, kWireEFAULT},
      {"getenv destination too large", 9,
       [&](Request& r) { r.arg(0, end - 8).args({16, name}); }, 0, kWireEFAULT},
      {"link second path outside", 10, [&](Request& r) { r.args({path, end + 100}); }, -1, kWireEFAULT},
      {"time location straddles end", 11, [&](Request& r) { r.args({end - 2}); }, -1, kWireEFAULT},
      {"argument strings past end", 17, [&](Request& r) { r.arg(0, end - 4); }, -1, kWireEFAULT},
      {"tmpnam buffer past end", 19,
       [&](Request& r) { r.arg(0, buffer).args({16, end - 8}); }, 0, kWireEFAULT},
      {"page list past end", 24, [&](Request& r) { r.args({4096, end - 8, 2}); }, 0, kWireEFAULT},
      {"mkdir path unterminated", 28, [&](Request& r) { r.args({unterminated, 0755}); }, -1, kWireEFAULT},
      {"putenv unterminated", 30, [&](Request& r) { r.args({unterminated}); }, -1, kWireEFAULT},
      {"opendir outside", 34, [&](Request& r) { r.args({0x100}); }, 0, kWireEFAULT},
      {"readdir area outside", 35, [&](Request& r) { r.arg(0, end - 8).args({1}); }, 0, kWireEFAULT},
      {"rename first path outside", 58, [&](Request& r) { r.args({end, path}); }, -1, kWireEFAULT},
      {"bind address past end", 40, [&](Request& r) { r.args({fd, end - 8, 16}); }, -1, kWireEFAULT},
      {"connect address past end", 42, [&](Request& r) { r.args({fd, end - 8, 16}); }, -1, kWireEFAULT},
      {"inet_addr unterminated", 43, [&](Request& r) { r.args({unterminated}); }, -1, kWireEFAULT},
      {"recv past end", 45, [&](Request& r) { r.args({fd, end - 4, 8, 0}); }, -1, kWireEFAULT},
      {"gethostbyname area past end", 48,
       [&](Request& r) { r.arg(0, end - 30).args({name, 20}); }, 0, kWireEFAULT},
      {"gethostbyaddr address past end", 47,
       [&](Request& r) { r.arg(0, area).args({end - 2, 4, 2, 64}); }, 0, kWireEFAULT},
      {"gethostname past end", 49, [&](Request& r) { r.args({end - 8, 64}); }, -1, kWireEFAULT},
      {"getprotobyname area at end", 50, [&](Request& r) { r.arg(0, end - 4).args({name}); }, 0, kWireEFAULT},
      {"getsockname area beyond its length", 51,
       [&](Request& r) { r.args({fd, end - 8, lengthLocation}); }, -1, kWireEFAULT},
      {"getsockopt length beyond the window", 52,
       [&](Request& r) { r.args({fd, 0xFFFF, 0x1008, end - 8, bigLength}); }, -1, kWireEFAULT},
      {"ioctl argument outside", 53, [&](Request& r) { r.args({fd, 0x467F, end}); }, -1, kWireEFAULT},
      {"recvfrom area past end", 54, [&](Request& r) { r.arg(0, end - 24).args({fd, 16, 0, 16}); }, 0, kWireEFAULT},
      {"select set past end", 55,
       [&](Request& r) { r.arg(0, area).args({8, end - 100, 0, 0, 0}); }, 0, kWireEFAULT},
      {"select reply area past end", 55,
       [&](Request& r) { r.arg(0, end - 200).args({8, 0, runnerSet, 0, zeroTimeout}); }, 0, kWireEFAULT},
      {"sendto address past end", 56,
       [&](Request& r) { r.args({fd, buffer, 4, 0, end - 8, 16}); }, -1, kWireEFAULT},
      {"setsockopt value past end", 57,
       [&](Request& r) { r.args({fd, 0xFFFF, 0x4, end - 2, 4}); }, -1, kWireEFAULT},

      // Descriptors the program did not obtain.
      {"fstat foreign", 1, [&](Request& r) { r.args({fd, area}); }, -1, kWireEBADF},
      {"isatty foreign", 2, [&](Request& r) { r.args({fd}); }, 0, kWireEBADF},
      {"read foreign", 3, [&](Request& r) { r.args({fd, buffer, 8}); }, -1, kWireEBADF},
      {"lseek foreign", 4, [&](Request& r) { r.args({fd, 4, 0}); }, -1, kWireEBADF},
      {"write foreign", 5, [&](Request& r) { r.args({fd, buffer, 8}); }, -1, kWireEBADF},
      {"close foreign", 6, [&](Request& r) { r.args({fd}); }, -1, kWireEBADF},
      {"fcntl foreign", 20, [&](Request& r) { r.args({fd, 1, 0}); }, -1, kWireEBADF},
      {"quiet read foreign", 26, [&](Request& r) { r.args({fd, buffer, 8}); }, -1, kWireEBADF},
      {"quiet write foreign", 27, [&](Request& r) { r.args({fd, buffer, 8}); }, -1, kWireEBADF},
      {"fsync foreign", 31, [&](Request& r) { r.args({fd}); }, -1, kWireEBADF},
      {"accept foreign", 39, [&](Request& r) { r.args({fd, 0, 0}); }, -1, kWireEBADF},
      {"bind foreign", 40, [&](Request& r) { r.args({fd, buffer, 16}); }, -1, kWireEBADF},
      {"close socket foreign", 41, [&](Request& r) { r.args({fd}); }, -1, kWireEBADF},
      {"connect foreign", 42, [&](Request& r) { r.args({fd, buffer, 16}); }, -1, kWireEBADF},
      {"listen foreign", 44, [&](Request& r) { r.args({fd, 1}); }, -1, kWireEBADF},
      {"recv foreign", 45, [&](Request& r) { r.args({fd, buffer, 8, 0}); }, -1, kWireEBADF},
      {"send foreign", 46, [&](Request& r) { r.args({fd, buffer, 8, 0}); }, -1, kWireEBADF},
      {"getsockname foreign", 51, [&](Request& r) { r.args({fd, buffer, lengthLocation}); }, -1, kWireEBADF},
      {"getsockopt foreign", 52,
       [&](Request& r) { r.args({fd, 0xFFFF, 0x1008, buffer, lengthLocation}); }, -1, kWireEBADF},
      {"ioctl foreign", 53, [&](Request& r) { r.args({fd, 0x467F, buffer}); }, -1, kWireEBADF},
      {"recvfrom foreign", 54, [&](Request& r) { r.arg(0, area).args({fd, 16, 0, 16}); }, 0, kWireEBADF},
      {"select foreign", 55,
       [&](Request& r) { r.arg(0, area).args({fd + 1, runnerSet, 0, 0, zeroTimeout}); }, 0, kWireEBADF},
      {"sendto foreign", 56, [&](Request& r) { r.args({fd, buffer, 4, 0, 0, 0}); }, -1, kWireEBADF},
      {"setsockopt foreign", 57, [&](Request& r) { r.args({fd, 0xFFFF, 0x4, buffer, 4}); }, -1, kWireEBADF},
      {"readdir unknown handle", 35, [&](Request& r) { r.arg(0, area).args({12345}); }, 0, kWireEBADF},
      {"rewinddir unknown handle", 36, [&](Request& r) { r.arg(0, 12345); }, -1, kWireEBADF},
      {"closedir unknown handle", 37, [&](Request& r) { r.args({12345}); }, -1, kWireEBADF},

      // Values the host cannot take safely.
      {"select set of 33 words", 55,
       [&](Request& r) { r.arg(0, area).args({8, hugeSet, 0, 0, zeroTimeout}); }, 0, kWireEINVAL},
      {"select more descriptors than a set holds", 55,
       [&](Request& r) { r.arg(0, area).args({1025, 0, 0, 0, zeroTimeout}); }, 0, kWireEINVAL},
      {"putenv of no string", 30, [&](Request& r) { r.args({0}); }, -1, kWireEINVAL},
  };

  // Every case gets a fresh block, and the snapshot is taken after setup, so only what serve
  // writes is compared.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    Request request(sdram, c.code);
    c.setup(request);
    const auto before = sdram.snapshot();
    request.serve();
    EXPECT_EQ(request.result(), c.result);
    EXPECT_EQ(request.error(), c.error);
    EXPECT_EQ(request.status(), 1u);
    auto after = sdram.snapshot();
    // Offsets 8, 16 and 56 are the status, error and result words; they are copied back from the
    // old snapshot so that any other changed byte fails the comparison.
    for (std::uint32_t offset : {8u, 16u, 56u})
      std::memcpy(after.data() + (request.address() - sdram.base()) + offset,
                  before.data() + (request.address() - sdram.base()) + offset, 4);
    EXPECT_TRUE(after == before) << "memory changed";
  }

  // The runner's descriptor is still open, unread and unmoved; nothing was created.
  EXPECT_EQ(::lseek(runnerFd, 0, SEEK_CUR), 0);
  char text[16] = {};
  EXPECT_EQ(::read(runnerFd, text, sizeof text), 11);
  EXPECT_STREQ(text, "runner data");
  EXPECT_FALSE(qvtest::fileExists(dir / "never"));
  EXPECT_EQ(HandlerLog::closeCalls, 0);
  ::close(runnerFd);
}

// ---- Files ----

TEST_P(DispatcherTest, FileRoundTrip) {
  qvtest::TempDir dir;
  const std::uint32_t path = sdram.string(dir / "file");
  const std::uint32_t buffer = sdram.alloc(64);

  Request create(sdram, 0);  // write-only, create, truncate
  create.args({path, 0x601, 0644}).serve();
  const std::int32_t fd = create.result();
  // 0, 1 and 2 are the registered standard handles, so a real file must get a higher number.
  ASSERT_GT(fd, 2);
  EXPECT_EQ(create.error(), 0u);
  EXPECT_EQ(create.status(), 1u);

  std::memcpy(sdram.host(buffer), "hello world", 11);
  Request write(sdram, 5);
  write.args({static_cast<std::uint32_t>(fd), buffer, 11}).serve();
  EXPECT_EQ(write.result(), 11);
  EXPECT_EQ(write.error(), 0u);

  // Code 27 writes like code 5 but leaves the error word alone, which is why it still holds the
  // fill.
  Request quietWrite(sdram, 27);  // no error word
  quietWrite.args({static_cast<std::uint32_t>(fd), buffer, 0}).serve();
  EXPECT_EQ(quietWrite.result(), 0);
  EXPECT_EQ(quietWrite.error(), Request::kUntouched);
  EXPECT_EQ(quietWrite.status(), 1u);

  Request close(sdram, 6);
  close.args({static_cast<std::uint32_t>(fd)}).serve();
  EXPECT_EQ(close.result(), 0);
  // The close went through testClose, the handler given to RPCServ_init.
  EXPECT_EQ(HandlerLog::closeCalls, 1);
  EXPECT_EQ(qvtest::readFile(dir / "file"), "hello world");

  // The closed descriptor is no longer the program's.
  Request stale(sdram, 5);
  stale.args({static_cast<std::uint32_t>(fd), buffer, 1}).serve();
  EXPECT_EQ(stale.result(), -1);
  EXPECT_EQ(stale.error(), kWireEBADF);

  Request open(sdram, 0);  // read-write plus a bit that is ignored
  open.args({path, 0x10002, 0}).serve();
  const auto rfd = static_cast<std::uint32_t>(open.result());
  ASSERT_GT(open.result(), 2);

  Request seek(sdram, 4);
  // Arguments are offset 6 and origin 0, so the read that follows gets the last 5 of the 11 bytes.
  seek.args({rfd, 6, 0}).serve();
  EXPECT_EQ(seek.result(), 6);
  Request read(sdram, 3);
  read.args({rfd, buffer, 32}).serve();
  EXPECT_EQ(read.result(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sdram.host(buffer)), 5), "world");
  // Code 26 at end of file gives 0 and, like code 27, leaves the error word alone.
  Request atEnd(sdram, 26);
  atEnd.args({rfd, buffer, 32}).serve();
  EXPECT_EQ(atEnd.result(), 0);
  EXPECT_EQ(atEnd.error(), Request::kUntouched);

  // fstat and stat fill the record; the spare words stay as they were.
  for (std::uint32_t code : {1u, 23u}) {
    SCOPED_TRACE(code);
    const std::uint32_t record = sdram.alloc(64);
    std::memset(sdram.host(record), 0xAB, 64);
    Request st(sdram, code);
    st.args({code == 1 ? rfd : path, record}).serve();
    EXPECT_EQ(st.result(), 0);
    struct stat host;
    ASSERT_EQ(::stat((dir / "file").c_str(), &host), 0);
    EXPECT_EQ(sdram.get32(record + 4), static_cast<std::uint32_t>(host.st_ino));
    EXPECT_EQ(sdram.get32(record + 8), static_cast<std::uint32_t>(host.st_mode));
    EXPECT_EQ(sdram.get32(record + 12), 1u);
    EXPECT_EQ(sdram.get32(record + 28), 11u);
    EXPECT_EQ(sdram.get32(record + 40), static_cast<std::uint32_t>(host.st_mtime));
    for (std::uint32_t spare : {36u, 44u, 52u, 60u}) EXPECT_EQ(sdram.get32(record + spare), 0xABABABABu);
  }

  Request isatty(sdram, 2);
  isatty.args({rfd}).serve();
  EXPECT_EQ(isatty.result(), 0);
  EXPECT_EQ(isatty.error(), 25u);  // ENOTTY
  Request fcntl(sdram, 20);
  // testFcntl answers 0 for any arguments, so this checks only that the descriptor is accepted and
  // the handler is reached.
  fcntl.args({rfd, 3, 0x12345678}).serve();
  EXPECT_EQ(fcntl.result(), 0);
  Request fsync(sdram, 31);
  fsync.args({rfd}).serve();
  EXPECT_EQ(fsync.result(), 0);

  Request missing(sdram, 0);
  missing.args({sdram.string(dir / "missing"), 0, 0}).serve();
  EXPECT_EQ(missing.result(), -1);
  EXPECT_EQ(missing.error(), kWireENOENT);

  Request closeSocket(sdram, 41);  // a file descriptor closes through the socket request too
  closeSocket.args({rfd}).serve();
  EXPECT_EQ(closeSocket.result(), 0);
}

TEST_P(DispatcherTest, StandardHandlesAreRegisteredValues) {
  // Opening these paths gives back the handles registered for the node, whatever the flags.
  const std::pair<const char*, std::int32_t> paths[] = {
      {"/dev/stdin", kStdin}, {"/dev/stdout", kStdout}, {"/dev/stderr", kStderr}};
  for (const auto& [path, handle] : paths) {
    SCOPED_TRACE(path);
    Request open(sdram, 0);
    open.args({sdram.string(path), 0x601, 0}).serve();
    EXPECT_EQ(open.result(), handle);
    EXPECT_EQ(open.error(), 0u);
  }
  // Closing a standard handle answers 0 and closes nothing, by either close request.
  for (std::uint32_t code : {6u, 41u}) {
    SCOPED_TRACE(code);
    Request close(sdram, code);
    close.args({static_cast<std::uint32_t>(kStdout)}).serve();
    EXPECT_EQ(close.result(), 0);
  }
  EXPECT_EQ(HandlerLog::closeCalls, 0);
  // Descriptor 1 is still open, so neither close request reached the host.
  EXPECT_NE(::fcntl(kStdout, F_GETFD), -1);
}

// ---- Process, arguments, environment, time ----

TEST_P(DispatcherTest, ArgumentsArePassedFromTheRegistration) {
  // Code 16 answers with argc 2 and the total string size in argument 1: "abcdefgh" takes 9 bytes
  // and "ab" takes 3, so 12.
  Request sizes(sdram, 16);
  sizes.serve();
  EXPECT_EQ(sizes.result(), 2);
  EXPECT_EQ(sizes.argWord(1), 12u);
  EXPECT_EQ(sizes.error(), 0u);

  const std::uint32_t destination = sdram.alloc(16);
  std::memset(sdram.host(destination), 'x', 16);
  // The strings are copied back to back with their NULs; the 'x' in byte 13 shows exactly 12 bytes
  // were written.
  Request strings(sdram, 17);
  strings.arg(0, destination).serve();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sdram.host(destination)), 13),
            std::string("abcdefgh\0ab\0x", 13));
  EXPECT_EQ(strings.argWord(0), destination);  // result word not written
  EXPECT_EQ(strings.error(), 0u);
}

TEST_P(DispatcherTest, ExitLeavesServiceThenReports) {
  static int callbacks = 0;
  callbacks = 0;
  const char* argv[] = {"p"};
  // Node 1 shares the fixture's window and gets a callback that counts its removal.
  ASSERT_EQ(RPCServ_add_node_info(1, 1, argv, 0, 1, 2, sdram.delta(), sdram.base(), sdram.end(),
                                  [](void*) { ++callbacks; }, nullptr),
            1);
  Request exit(sdram, 18);
  // Exit code 3 goes into argument 0 and the block is served as node 1: the exit handler sees node
  // 1 and code 3, the node is removed and its callback runs once.
  exit.arg(0, 3).serve(1);
  EXPECT_EQ(HandlerLog::exitNode, 1);
  EXPECT_EQ(HandlerLog::exitCode, 3);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(RPCServ_get_node_info(1), nullptr);
  EXPECT_EQ(exit.status(), 1u);
  EXPECT_EQ(exit.error(), 0u);
  EXPECT_EQ(exit.argWord(0), 3u);

  // Requests of a removed node are still answered in its window.
  Request sizes(sdram, 16);
  sizes.serve(1);
  EXPECT_EQ(sizes.status(), 1u);
  // The result is an argument count of 0.
  EXPECT_EQ(sizes.result(), 0);
}

TEST_P(DispatcherTest, Environment) {
  // A different variable for each byte order keeps the two instantiations from seeing each other's
  // value.
  const std::string variable = GetParam() ? "QVCRT_TEST_SAME" : "QVCRT_TEST_SWAPPED";
  ::unsetenv(variable.c_str());
  const std::uint32_t name = sdram.string(variable);
  const std::uint32_t destination = sdram.alloc(16);
  std::memset(sdram.host(destination), 'x', 16);

  Request unset(sdram, 9);
  // An unset variable gives a result of 0 and leaves the destination untouched.
  unset.arg(0, destination).args({16, name}).serve();
  EXPECT_EQ(unset.result(), 0);
  EXPECT_EQ(sdram.host(destination)[0], 'x');

  Request put(sdram, 30);
  put.args({sdram.string(variable + "=value123")}).serve();
  EXPECT_EQ(put.result(), 0);
  EXPECT_STREQ(std::getenv(variable.c_str()), "value123");

  Request cut(sdram, 9);  // the value fills the destination: no NUL
  cut.arg(0, destination).args({5, name}).serve();
  EXPECT_EQ(cut.argWord(0), destination);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sdram.host(destination)), 6), "valuex");

  Request whole(sdram, 9);
  // With a capacity of 12, "value123" is followed by four NULs up to the capacity, and the 13th
  // byte keeps its 'x'.
  whole.arg(0, destination).args({12, name}).serve();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sdram.host(destination)), 13),
            std::string("value123\0\0\0\0x", 13));
  ::unsetenv(variable.c_str());
}

TEST_P(DispatcherTest, TimeAndTemporaryNames) {
  const std::uint32_t location = sdram.alloc(4);
  // The time is both returned and stored at the location; with a location of 0 it is only
  // returned.
  Request time(sdram, 11);
  time.args({location}).serve();
  const auto now = static_cast<std::int32_t>(std::time(nullptr));
  EXPECT_NEAR(time.result(), now, 5);
  EXPECT_EQ(static_cast<std::int32_t>(sdram.get32(location)), time.result());
  Request timeOnly(sdram, 11);
  timeOnly.args({0}).serve();
  EXPECT_NEAR(timeOnly.result(), now, 5);

  qvtest::TempDir dir;
  const std::uint32_t templateText = sdram.string(dir / "tmpXXXXXX");
  const std::uint32_t destination = sdram.alloc(256);
  Request mktemp(sdram, 8);
  // mktemp fills in the template where it lies and copies the result into the destination; no file
  // is created.
  mktemp.arg(0, destination).args({256, templateText}).serve();
  EXPECT_EQ(mktemp.argWord(0), destination);
  const std::string made = sdram.stringAt(destination);
  EXPECT_EQ(made, sdram.stringAt(templateText));  // the template itself was filled in
  EXPECT_EQ(made.substr(0, made.size() - 6), dir / "tmp");
  EXPECT_NE(made.substr(made.size() - 6), "XXXXXX");
  EXPECT_FALSE(qvtest::fileExists(made));

  Request badTemplate(sdram, 8);
  // A template without the trailing X characters gives 0 and EINVAL.
  badTemplate.arg(0, destination).args({256, sdram.string("abc")}).serve();
  EXPECT_EQ(badTemplate.result(), 0);
  EXPECT_EQ(badTemplate.error(), kWireEINVAL);

  const std::uint32_t buffer = sdram.alloc(L_tmpnam);
  Request tmpnam(sdram, 19);
  // The name is written to the destination and, because a buffer was given, to the buffer too; it
  // starts with P_tmpdir and a slash.
  tmpnam.arg(0, destination).args({256, buffer}).serve();
  EXPECT_EQ(tmpnam.argWord(0), destination);
  EXPECT_EQ(sdram.stringAt(destination).rfind(std::string(P_tmpdir) + "/", 0), 0u);
  EXPECT_EQ(sdram.stringAt(buffer), sdram.stringAt(destination));
  Request tmpnamShort(sdram, 19);
  // A capacity of 4 and no buffer: only the first 4 bytes of the name are written.
  tmpnamShort.arg(0, destination).args({4, 0}).serve();
  EXPECT_EQ(tmpnamShort.argWord(0), destination);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sdram.host(destination)), 4),
            std::string(P_tmpdir).substr(0, 4));
}

TEST_P(DispatcherTest, PageLockedRequests) {
  const std::uint32_t list = sdram.alloc(16);
  // The list is written in host order; afterwards each of the four words reads byte-swapped when
  // the order is swapped, so the dispatcher rewrote every word in the coprocessor's order.
  const std::uint32_t entries[] = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};
  std::memcpy(sdram.host(list), entries, sizeof entries);
  Request alloc(sdram, 24);
  // Arguments are 4096, the list address and a count of 2; the count word keeps its value and the
  // error word keeps its fill.
  alloc.args({4096, list, 2}).serve();
  EXPECT_EQ(alloc.result(), 0);
  EXPECT_EQ(alloc.argWord(3), 2u);
  EXPECT_EQ(alloc.error(), Request::kUntouched);
  EXPECT_EQ(alloc.status(), 1u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sdram.getNative32(list + 4 * i), GetParam() ? entries[i] : __builtin_bswap32(entries[i]));
  }

  Request release(sdram, 25);
  // The release changes only the status; argument 0 is still the address it was given.
  release.arg(0, 0x10001000).serve();
  EXPECT_EQ(release.status(), 1u);
  EXPECT_EQ(release.error(), Request::kUntouched);
  EXPECT_EQ(release.argWord(0), 0x10001000u);

  Request library(sdram, 22);
  // The library name goes to testOpenDll, which counts the call and returns 0.
  library.args({sdram.string("libm.so")}).serve();
  EXPECT_EQ(library.result(), 0);
  EXPECT_EQ(HandlerLog::openDllCalls, 1);
  Request sync(sdram, 32);
  sync.serve();
  EXPECT_EQ(sync.result(), 0);
}

// ---- Directories and paths ----

TEST_P(DispatcherTest, DirectoriesAndPaths) {
  qvtest::TempDir dir;
  const std::string sub = dir / "sub";
  Request mkdir(sdram, 28);
  mkdir.args({sdram.string(sub), 0755}).serve();
  ASSERT_EQ(mkdir.result(), 0);
  qvtest::writeFile(sub + "/a", "1");
  qvtest::writeFile(sub + "/bb", "2");

  // A directory handle of 0 would mean failure, so the assertion requires a nonzero one.
  Request opendir(sdram, 34);
  opendir.args({sdram.string(sub)}).serve();
  const auto handle = static_cast<std::uint32_t>(opendir.result());
  ASSERT_NE(handle, 0u);

  // Entry layout: offset 0 is left to the program, inode at +4, name length with its NUL at +8,
  // and the name from +12.
  const std::uint32_t entry = sdram.alloc(12 + 256);
  auto readAll = [&] {
    std::set<std::string> names;
    for (int i = 0; i < 10; ++i) {
      sdram.put32(entry, 0xCAFEF00D);
      Request readdir(sdram, 35);
      readdir.arg(0, entry).args({handle}).serve();
      EXPECT_EQ(readdir.error(), 0u);
      // A result of 0 means no more entries; at most ten reads are made per pass.
      if (readdir.result() == 0) break;
      EXPECT_EQ(readdir.argWord(0), entry);
      EXPECT_EQ(sdram.get32(entry), 0xCAFEF00Du);  // offset 0 is the program's
      const std::string name = sdram.stringAt(entry + 12);
      EXPECT_EQ(sdram.get32(entry + 8), name.size() + 1);
      struct stat st;
      // The inode is compared only when lstat can see the entry.
      if (::lstat((sub + "/" + name).c_str(), &st) == 0) {
        EXPECT_EQ(sdram.get32(entry + 4), static_cast<std::uint32_t>(st.st_ino));
      }
      names.insert(name);
    }
    return names;
  };
  const std::set<std::string> expected = {".", "..", "a", "bb"};
  EXPECT_EQ(readAll(), expected);
  Request rewind(sdram, 36);
  // Code 36 takes its handle in argument 0, the same word as the result, and leaves it as it was.
  rewind.arg(0, handle).serve();
  EXPECT_EQ(rewind.argWord(0), handle);
  EXPECT_EQ(rewind.status(), 1u);
  EXPECT_EQ(readAll(), expected);

  // A second program cannot use the handle.
  const char* argv[] = {"p"};
  // Node 2 shares the window; the directory handle belongs to node 0, so node 2's readdir gets
  // EBADF.
  ASSERT_EQ(RPCServ_add_node_info(2, 1, argv, 0, 1, 2, sdram.delta(), sdram.base(), sdram.end(),
                                  nullptr, nullptr),
            1);
  Request foreign(sdram, 35);
  foreign.arg(0, entry).args({handle}).serve(2);
  EXPECT_EQ(foreign.error(), kWireEBADF);
  RPCServ_remove_node_info(2);

  Request closedir(sdram, 37);
  closedir.args({handle}).serve();
  EXPECT_EQ(closedir.result(), 0);
  // After closedir the handle is forgotten, so a second close gets EBADF.
  Request again(sdram, 37);
  again.args({handle}).serve();
  EXPECT_EQ(again.result(), -1);
  EXPECT_EQ(again.error(), kWireEBADF);

  // Error numbers arrive in the device's numbering (ENOTEMPTY is 93 on MIPS Linux).
  Request rmdirFull(sdram, 29);
  rmdirFull.args({sdram.string(sub)}).serve();
  EXPECT_EQ(rmdirFull.result(), -1);
  EXPECT_EQ(rmdirFull.error(), 93u);

  const std::uint32_t a = sdram.string(sub + "/a");
  const std::uint32_t c = sdram.string(sub + "/c");
  const std::uint32_t d = sdram.string(sub + "/d");
  // The chain: access a, rename a to c, link c to d, unlink c, d and bb, then remove the empty
  // directory.
  Request access(sdram, 33);
  access.args({a, R_OK}).serve();
  EXPECT_EQ(access.result(), 0);
  Request rename(sdram, 58);
  rename.args({a, c}).serve();
  EXPECT_EQ(rename.result(), 0);
  Request link(sdram, 10);
  link.args({c, d}).serve();
  EXPECT_EQ(link.result(), 0);
  EXPECT_EQ(qvtest::readFile(sub + "/d"), "1");
  for (std::uint32_t path : {c, d, sdram.string(sub + "/bb")}) {
    Request unlink(sdram, 7);
    unlink.args({path}).serve();
    EXPECT_EQ(unlink.result(), 0);
  }
  Request rmdir(sdram, 29);
  rmdir.args({sdram.string(sub)}).serve();
  EXPECT_EQ(rmdir.result(), 0);
  Request accessGone(sdram, 33);
  // a was renamed away, so the access check gets ENOENT.
  accessGone.args({a, F_OK}).serve();
  EXPECT_EQ(accessGone.error(), kWireENOENT);
}

// ---- Several server threads at once ----

TEST_P(DispatcherTest, ConcurrentRequests) {
  qvtest::TempDir dir;
  qvtest::writeFile(dir / "f", "data");
  const std::uint32_t dirPath = sdram.string(dir.path());
  const std::uint32_t filePath = sdram.string(dir / "f");
  // Each thread gets its own entry area, getenv destination, variable name and assignment string.
  struct Slot {
    std::uint32_t entry, destination, name, assignment;
  };
  std::vector<Slot> slots;
  for (int t = 0; t < 4; ++t) {
    // The variable names differ by thread and by byte order, so no two threads or instantiations
    // share a variable.
    const std::string variable = "QVCRT_TEST_THREAD" + std::to_string(t) + (GetParam() ? "S" : "W");
    slots.push_back({sdram.alloc(12 + 256), sdram.alloc(32), sdram.string(variable),
                     sdram.string(variable + "=v")});
  }
  // Blocks are made up front: the test SDRAM's allocator is not shared between threads.
  constexpr int kRounds = 10;
  constexpr int kCallsPerRound = 7;
  std::vector<std::vector<Request>> blocks(4);
  for (int t = 0; t < 4; ++t) {
    blocks[t].reserve(kRounds * kCallsPerRound);
    // Every block is allocated with code 0 before any thread starts; run overwrites the code word
    // at offset 12 and the arguments before serving.
    for (int i = 0; i < kRounds * kCallsPerRound; ++i) blocks[t].emplace_back(sdram, 0);
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto next = blocks[t].begin();
      // run takes the next block of the thread's own list, writes argument 0 (0 unless given),
      // then the other arguments, and serves it for node 0.
      auto run = [&](std::uint32_t code, std::initializer_list<std::uint32_t> args,
                     std::uint32_t a0 = 0) -> Request& {
        Request& r = *next++;
        sdram.put32(r.address() + 12, code);
        r.arg(0, a0).args(args).serve();
        return r;
      };
      const Slot& slot = slots[t];
      // Each round makes seven calls, kCallsPerRound: opendir, readdir, closedir, putenv, getenv,
      // open and close.
      for (int i = 0; i < kRounds; ++i) {
        const auto handle = static_cast<std::uint32_t>(run(34, {dirPath}).result());
        // The directory has entries, so a readdir result of 0 counts as a failure, as does a
        // handle of 0.
        if (handle == 0 || run(35, {handle}, slot.entry).result() == 0) ++failures;
        if (run(37, {handle}).result() != 0) ++failures;
        if (run(30, {slot.assignment}).result() != 0) ++failures;
        // The variable was just set by putenv, so a getenv result of 0 counts as a failure.
        if (run(9, {32, slot.name}, slot.destination).result() == 0) ++failures;
        const auto fd = static_cast<std::uint32_t>(run(0, {filePath, 0, 0}).result());
        if (run(6, {fd}).result() != 0) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Failures are counted with an atomic and checked once every thread has joined.
  EXPECT_EQ(failures.load(), 0);
}

// Runs every dispatcher test with 1 (the host's own byte order) and 0 (swapped); orderName names
// each run.
INSTANTIATE_TEST_SUITE_P(ByteOrder, DispatcherTest, ::testing::Values(1, 0), orderName);

}  // namespace
}  // namespace qvcrt_test
