// Socket and name-service requests through the dispatcher, in both byte orders, on the loopback
// interface only: a TCP conversation, UDP datagrams with their sender, descriptor sets, and lookups
// of "localhost" and 127.0.0.1 (answered from the hosts file, never from the network).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>

#include "rpcserv_fixture.h"

namespace qvcrt_test {
namespace {

// Argument values as the program passes them; args() stores them with put32, so the dispatcher
// reads them in the coprocessor's byte order.
constexpr std::uint32_t kAfInet = 2, kStream = 1, kDatagram = 2;
// Level and option names in the coprocessor's numbering, not the host's SOL_SOCKET and SO_TYPE, so
// the dispatcher has to map them before the host call; the SO_TYPE reply compared with the host's
// SOCK_STREAM below depends on that mapping.
constexpr std::uint32_t kSolSocket = 0xFFFF, kSoReuseAddr = 0x4, kSoType = 0x1008;
constexpr std::uint32_t kFionread = 0x467F, kSiocspgrp = 0x80047308;  // the coprocessor's (MIPS Linux) numbers

// Every helper builds its request block in the fixture's test SDRAM and serves it for node 0, the
// only node SetUp registers.
class SocketTest : public DispatcherTest {
 protected:
  // The result is the host descriptor, and the later requests name it as their first argument;
  // only descriptors the program obtained this way pass the dispatcher's checks.
  std::uint32_t openSocket(std::uint32_t type) {
    Request socket(sdram, 38);
    socket.args({kAfInet, type, 0}).serve();
    EXPECT_GE(socket.result(), 0);
    return static_cast<std::uint32_t>(socket.result());
  }
  // bind takes the address as it lies in memory: the host's own layout.
  void bindLoopback(std::uint32_t fd) {
    // Zero-initialised, so the port is 0 and the host picks a free one; boundPort reads the chosen
    // port back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Copied byte for byte with no wire conversion, so family and port stay in the host's layout,
    // unlike coprocessorAddress.
    const std::uint32_t at = sdram.alloc(sizeof address);
    std::memcpy(sdram.host(at), &address, sizeof address);
    Request bind(sdram, 40);
    bind.args({fd, at, sizeof address}).serve();
    EXPECT_EQ(bind.result(), 0);
  }
  // The port (network order, as the host's sin_port holds it), read back with getsockname.
  std::uint16_t boundPort(std::uint32_t fd) {
    // 16 bytes is the size of a sockaddr_in; the length word is the capacity in, and the written
    // length out.
    const std::uint32_t area = sdram.alloc(16);
    const std::uint32_t length = sdram.alloc(4);
    // The length is written and read back in host order, unconverted, as the check after the call
    // expects.
    sdram.putNative32(length, 16);
    Request name(sdram, 51);
    name.args({fd, area, length}).serve();
    EXPECT_EQ(name.result(), 0);
    EXPECT_EQ(sdram.getNative32(length), 16u);
    sockaddr_in address;
    std::memcpy(&address, sdram.host(area), sizeof address);
    EXPECT_EQ(address.sin_family, AF_INET);
    // Returned exactly as sin_port holds it, so it can go straight into a host sockaddr_in or be
    // compared with what the dispatcher writes back.
    return address.sin_port;
  }
  // A coprocessor sockaddr_in: family and port as 16-bit values in its byte order.
  std::uint32_t coprocessorAddress(std::uint16_t port) {
    // Family and port go through wire16 so that connect's conversion of those two fields is
    // exercised; the four address bytes are copied as they are, already in network order.
    const std::uint32_t at = sdram.alloc(16);
    const std::uint16_t family = sdram.wire16(AF_INET), wirePort = sdram.wire16(port);
    std::memcpy(sdram.host(at), &family, 2);
    std::memcpy(sdram.host(at) + 2, &wirePort, 2);
    const in_addr_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(sdram.host(at) + 4, &loopback, 4);
    return at;
  }
  // Request code 41 is the socket close; the test checks only for a result of 0.
  void closeSocket(std::uint32_t fd) {
    Request close(sdram, 41);
    close.args({fd}).serve();
    EXPECT_EQ(close.result(), 0);
  }
};

// One TCP exchange over loopback: listener with address reuse, bind, listen, connect, accept,
// send, then select, ioctl, recv, getsockopt and close, each checked through the block's words.
TEST_P(SocketTest, TcpConversation) {
  const std::uint32_t listener = openSocket(kStream);
  // The option value lies in memory in host order; the dispatcher converts only the level and name
  // arguments.
  const std::uint32_t one = sdram.alloc(4);
  sdram.putNative32(one, 1);
  Request reuse(sdram, 57);
  reuse.args({listener, kSolSocket, kSoReuseAddr, one, 4}).serve();
  EXPECT_EQ(reuse.result(), 0);
  bindLoopback(listener);
  Request listen(sdram, 44);
  // Argument 2 is the backlog, 4.
  listen.args({listener, 4}).serve();
  ASSERT_EQ(listen.result(), 0);
  const std::uint16_t port = boundPort(listener);

  const std::uint32_t client = openSocket(kStream);
  Request connect(sdram, 42);
  connect.args({client, coprocessorAddress(port), 16}).serve();
  ASSERT_EQ(connect.result(), 0);
  EXPECT_EQ(connect.error(), 0u);

  const std::uint32_t peer = sdram.alloc(32);
  Request accept(sdram, 39);
  // 32 is the capacity of the peer area; the dispatcher writes the real address length, 16, back
  // into the same argument word 3.
  accept.args({listener, peer, 32}).serve();
  ASSERT_GE(accept.result(), 0);
  const auto server = static_cast<std::uint32_t>(accept.result());
  EXPECT_EQ(accept.argWord(3), 16u);
  sockaddr_in peerAddress;
  std::memcpy(&peerAddress, sdram.host(peer), sizeof peerAddress);
  EXPECT_EQ(peerAddress.sin_family, AF_INET);  // the host's layout, unconverted
  EXPECT_EQ(peerAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  const std::uint32_t data = sdram.alloc(16);
  std::memcpy(sdram.host(data), "ping", 4);
  Request send(sdram, 46);
  send.args({client, data, 4, 0}).serve();
  EXPECT_EQ(send.result(), 4);

  // The accepted socket becomes readable.
  const std::uint32_t readSet = sdram.alloc(kQvFdSetSize);
  // A descriptor set starts with a host-order count of 32-bit words, followed by that many bit
  // words in the coprocessor's order.
  sdram.putNative32(readSet, 32);
  // Descriptor n is bit n % 32 of word n / 32; for a server descriptor of 5, that is bit 1u << 5
  // of the word at readSet + 4.
  sdram.put32(readSet + 4 + 4 * (server / 32), 1u << (server % 32));
  const std::uint32_t timeout = sdram.alloc(8);
  // Timeout of 5 seconds and 0 microseconds, in the coprocessor's order.
  sdram.put32(timeout, 5);
  sdram.put32(timeout + 4, 0);
  // One count word, then room for the read, write and exception sets, one after another.
  const std::uint32_t reply = sdram.alloc(4 + 3 * kQvFdSetSize);
  Request select(sdram, 55);
  // Argument 0 shares the word at offset 56 with the result, so the reply address set there must
  // survive, which the argWord(0) check confirms; the ready count goes into the reply's first word
  // instead.
  select.arg(0, reply).args({server + 1, readSet, 0, 0, timeout}).serve();
  EXPECT_EQ(sdram.get32(reply), 1u);
  EXPECT_EQ(select.argWord(0), reply);
  EXPECT_EQ(sdram.getNative32(reply + 4), 32u);
  // The returned read set keeps the same layout as the input: a host-order count word, then
  // coprocessor-order bits.
  EXPECT_EQ(sdram.get32(reply + 8 + 4 * (server / 32)), 1u << (server % 32));
  EXPECT_EQ(sdram.get32(readSet + 4 + 4 * (server / 32)), 1u << (server % 32));  // input unchanged

  const std::uint32_t count = sdram.alloc(4);
  Request ioctl(sdram, 53);
  // The FIONREAD answer is written into count in host order: 4, the length of "ping" still queued.
  ioctl.args({server, kFionread, count}).serve();
  EXPECT_EQ(ioctl.result(), 0);
  EXPECT_EQ(sdram.getNative32(count), 4u);
  // The socket's owner gets its signals: the program may clear the owner, never name a process or
  // group of the host, the runner's own included.
  const std::int32_t self = getpid(), group = -getpgrp();
  // Each owner value is stored in host order in the count word and sent with SIOCSPGRP; only 0
  // succeeds, and every real or negative identifier gets EPERM.
  for (const auto& [owner, result, error] : {std::tuple{0, 0, 0u}, {self, -1, kWireEPERM}, {group, -1, kWireEPERM},
                                             {1, -1, kWireEPERM}, {-1, -1, kWireEPERM}}) {
    SCOPED_TRACE(owner);
    sdram.putNative32(count, static_cast<std::uint32_t>(owner));
    Request setOwner(sdram, 53);
    setOwner.args({server, kSiocspgrp, count}).serve();
    EXPECT_EQ(setOwner.result(), result);
    if (result != 0) {
      EXPECT_EQ(setOwner.error(), error);
    }
  }
  Request unknownIoctl(sdram, 53);  // an interface-list request carries a pointer: refused
  unknownIoctl.args({server, 0x8912, count}).serve();
  EXPECT_EQ(unknownIoctl.result(), -1);
  EXPECT_EQ(unknownIoctl.error(), kWireEINVAL);

  const std::uint32_t received = sdram.alloc(16);
  Request peek(sdram, 45);
  // With the peek flag the 4 bytes stay queued, so the plain recv after it gets the same 4 bytes.
  peek.args({server, received, 16, 0x2}).serve();
  EXPECT_EQ(peek.result(), 4);
  Request recv(sdram, 45);
  recv.args({server, received, 16, 0}).serve();
  EXPECT_EQ(recv.result(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sdram.host(received)), 4), "ping");

  const std::uint32_t value = sdram.alloc(4);
  const std::uint32_t length = sdram.alloc(4);
  sdram.putNative32(length, 4);
  Request type(sdram, 52);
  // SO_TYPE through the coprocessor's level and name; value and length come back in host order.
  type.args({server, kSolSocket, kSoType, value, length}).serve();
  EXPECT_EQ(type.result(), 0);
  EXPECT_EQ(static_cast<int>(sdram.getNative32(value)), SOCK_STREAM);
  EXPECT_EQ(sdram.getNative32(length), 4u);
  Request unknownOption(sdram, 52);  // no table entry: the host refuses the -1 itself
  unknownOption.args({server, kSolSocket, 0x40, value, length}).serve();
  EXPECT_EQ(unknownOption.result(), -1);
  EXPECT_EQ(unknownOption.error(), 99u);  // ENOPROTOOPT in the device's numbering

  // After all three are closed, a send on the client's old number gets EBADF, because a closed
  // descriptor is no longer the program's.
  for (std::uint32_t fd : {client, server, listener}) closeSocket(fd);
  Request closed(sdram, 46);
  closed.args({client, data, 4, 0}).serve();
  EXPECT_EQ(closed.error(), kWireEBADF);
}

// Two loopback UDP sockets: the receiver's reply must carry the data and the sender's address in
// the coprocessor's layout.
TEST_P(SocketTest, DatagramsWithTheirSender) {
  const std::uint32_t receiver = openSocket(kDatagram);
  const std::uint32_t sender = openSocket(kDatagram);
  // Both sockets get host-chosen ports; boundPort reads them back for the destination address and
  // the expected sender.
  bindLoopback(receiver);
  bindLoopback(sender);
  const std::uint16_t receiverPort = boundPort(receiver);
  const std::uint16_t senderPort = boundPort(sender);

  // sendto takes the address as it lies in memory: the host's layout.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = receiverPort;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::uint32_t toAt = sdram.alloc(sizeof to);
  std::memcpy(sdram.host(toAt), &to, sizeof to);
  const std::uint32_t data = sdram.alloc(16);
  // Always sends 5 bytes; the arguments are socket, data, length, flags 0, destination address and
  // its length.
  auto sendText = [&](const char* text) {
    std::memcpy(sdram.host(data), text, 5);
    Request sendto(sdram, 56);
    sendto.args({sender, data, 5, 0, toAt, sizeof to}).serve();
    EXPECT_EQ(sendto.result(), 5);
  };

  sendText("hello");
  // Reply layout: count at +0, address length at +4, a 16-byte coprocessor sockaddr from +8, and
  // data from +24; the 0xEE fill shows which bytes stay unwritten.
  const std::uint32_t area = sdram.alloc(24 + 64);
  std::memset(sdram.host(area), 0xEE, 24 + 64);
  Request recvfrom(sdram, 54);
  // Argument 0 is the reply area, then socket, data capacity 64, flags 0, and 16 bytes of room for
  // the sender.
  recvfrom.arg(0, area).args({receiver, 64, 0, 16}).serve();
  EXPECT_EQ(recvfrom.argWord(0), area);
  EXPECT_EQ(recvfrom.error(), 0u);
  EXPECT_EQ(sdram.get32(area), 5u);
  EXPECT_EQ(sdram.get32(area + 4), 16u);
  EXPECT_EQ(sdram.get16(area + 8), AF_INET);
  // The port comes back as the same 16-bit value the host's sin_port held, written in the
  // coprocessor's order.
  EXPECT_EQ(sdram.get16(area + 10), senderPort);
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(std::memcmp(sdram.host(area + 12), &loopback, 4), 0);
  // Bytes 16 to 23, the zero padding of a sockaddr_in, are never written.
  for (int i = 16; i < 24; ++i) EXPECT_EQ(sdram.host(area)[i], 0xEE) << i;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sdram.host(area + 24)), 5), "hello");

  // Too little room for the sender: the data arrives, the answer is -1 with ERANGE.
  sendText("world");
  std::memset(sdram.host(area), 0xEE, 24 + 64);
  Request shortRoom(sdram, 54);
  // Room of 15 is one byte short of a sockaddr_in: the datagram is consumed anyway, and neither
  // the address length nor the address is written.
  shortRoom.arg(0, area).args({receiver, 64, 0, 15}).serve();
  EXPECT_EQ(static_cast<std::int32_t>(sdram.get32(area)), -1);
  EXPECT_EQ(shortRoom.error(), kWireERANGE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(sdram.host(area + 24)), 5), "world");
  EXPECT_EQ(sdram.get32(area + 4), Request::kUntouched);
  EXPECT_EQ(sdram.get32(area + 8), Request::kUntouched);

  closeSocket(receiver);
  closeSocket(sender);
}

// With nfds 0, no sets and a zero timeout, only the count word changes; the 0xEE fill over the set
// areas must survive byte for byte.
TEST_P(SocketTest, SelectWithoutSetsWritesOnlyTheResult) {
  const std::uint32_t timeout = sdram.alloc(8);
  sdram.put32(timeout, 0);
  sdram.put32(timeout + 4, 0);
  const std::uint32_t area = sdram.alloc(4 + 3 * kQvFdSetSize);
  std::memset(sdram.host(area), 0xEE, 4 + 3 * kQvFdSetSize);
  Request select(sdram, 55);
  select.arg(0, area).args({0, 0, 0, 0, timeout}).serve();
  EXPECT_EQ(sdram.get32(area), 0u);
  EXPECT_EQ(select.error(), 0u);
  EXPECT_EQ(select.status(), 1u);
  for (std::uint32_t i = 4; i < 4 + 3 * kQvFdSetSize; ++i) ASSERT_EQ(sdram.host(area)[i], 0xEE) << i;
}

// ---- Name service ----

TEST_P(SocketTest, HostEntriesOfLocalhost) {
  // What the host itself answers, to compare the reply with.
  hostent entry;
  hostent* found = nullptr;
  char buffer[4096];
  int herr = 0;
  // The host's own reentrant lookup gives the reference answer; the assertions stop the test if
  // the hosts file has no localhost.
  ASSERT_EQ(gethostbyname_r("localhost", &entry, buffer, sizeof buffer, &found, &herr), 0);
  ASSERT_NE(found, nullptr) << "no entry for localhost in the hosts file";
  const std::string hostName = found->h_name;
  // The name and its NUL, rounded up to whole words: "localhost" gives (9 + 4) & ~3 = 12.
  const std::uint32_t nameSlot = (hostName.size() + 4) & ~3u;

  const std::uint32_t name = sdram.string("localhost");
  const std::uint32_t area = sdram.alloc(24 + 128);
  Request byName(sdram, 48);
  // Argument 0 is the reply area, then the name and a data capacity of 128. The reply holds a
  // pointer at +0, a record from +4 (name, alias and address-list offsets, a 16-bit family and a
  // 16-bit length) and an error word at +20, with data from +24.
  byName.arg(0, area).args({name, 128}).serve();
  EXPECT_EQ(byName.argWord(0), area);
  EXPECT_EQ(byName.error(), 0u);
  // Word 0 holds the coprocessor address of the record at area + 4.
  EXPECT_EQ(sdram.get32(area), area + 4);
  EXPECT_EQ(sdram.get32(area + 20), 0u);
  const std::uint32_t data = area + 24;
  EXPECT_EQ(sdram.get32(area + 4), 0u);  // name offset
  EXPECT_EQ(sdram.stringAt(data), hostName);
  EXPECT_EQ(sdram.get32(area + 8), nameSlot);  // alias list offset
  EXPECT_EQ(sdram.get16(area + 12), AF_INET);
  EXPECT_EQ(sdram.get16(area + 14), 4u);
  const std::uint32_t list = sdram.get32(area + 16);
  // The alias list gets exactly one word. For "localhost" the name sits at 0, aliases at 12 and
  // the address list at 16; the list holds 24, then 0, and the four address bytes are at data +
  // 24.
  EXPECT_EQ(list, nameSlot + 4);
  EXPECT_EQ(sdram.get32(data + list), list + 8);
  EXPECT_EQ(sdram.get32(data + list + 4), 0u);
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(std::memcmp(sdram.host(data + list + 8), &loopback, 4), 0);

  // A data area of 8 bytes cannot hold the entry.
  Request tooSmall(sdram, 48);
  // The error word is preset so that a write to it can be seen.
  sdram.put32(area + 20, 0xEEEEEEEE);
  // An 8-byte data area cannot hold even the name: the pointer word becomes 0, and ERANGE appears
  // both in the reply and in the block's error word.
  tooSmall.arg(0, area).args({name, 8}).serve();
  EXPECT_EQ(sdram.get32(area), 0u);
  EXPECT_EQ(sdram.get32(area + 20), kWireERANGE);
  EXPECT_EQ(tooSmall.error(), kWireERANGE);
  EXPECT_EQ(tooSmall.status(), 1u);

  const std::uint32_t address = sdram.alloc(4);
  std::memcpy(sdram.host(address), &loopback, 4);
  Request byAddress(sdram, 47);
  // Arguments: address, length 4, family and capacity 128. Only a non-empty name is checked, since
  // the reverse name can differ from the forward one.
  byAddress.arg(0, area).args({address, 4, AF_INET, 128}).serve();
  EXPECT_EQ(byAddress.error(), 0u);
  EXPECT_EQ(sdram.get32(area), area + 4);
  EXPECT_FALSE(sdram.stringAt(data).empty());
}

TEST_P(SocketTest, NamesAndProtocols) {
  const std::uint32_t buffer = sdram.alloc(256);
  Request hostname(sdram, 49);
  // The result must match what the host's own gethostname gives.
  hostname.args({buffer, 256}).serve();
  EXPECT_EQ(hostname.result(), 0);
  char host[256];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  EXPECT_EQ(sdram.stringAt(buffer), host);

  Request inet(sdram, 43);
  // The result is the address in network order, taken as a host integer.
  inet.args({sdram.string("127.0.0.1")}).serve();
  EXPECT_EQ(inet.result(), static_cast<std::int32_t>(htonl(INADDR_LOOPBACK)));

  // Protocol reply layout: the number at +0 and the name from +4.
  const std::uint32_t area = sdram.alloc(64);
  sdram.put32(area, 0xEEEEEEEE);
  Request unknown(sdram, 50);
  // For an unknown protocol the number word becomes 0 and argument 0, which is also the result
  // word, keeps the area address.
  unknown.arg(0, area).args({sdram.string("no-such-protocol")}).serve();
  EXPECT_EQ(sdram.get32(area), 0u);
  EXPECT_EQ(unknown.argWord(0), area);  // result word not written
  EXPECT_EQ(unknown.status(), 1u);

  protoent entry;
  protoent* found = nullptr;
  char lookup[1024];
  if (getprotobyname_r("tcp", &entry, lookup, sizeof lookup, &found) != 0 || found == nullptr)
    GTEST_SKIP() << "the host's protocol database has no tcp";
  Request tcp(sdram, 50);
  tcp.arg(0, area).args({sdram.string("tcp")}).serve();
  // 6 is the well-known TCP protocol number.
  EXPECT_EQ(sdram.get32(area), 6u);
  EXPECT_EQ(sdram.stringAt(area + 4), found->p_name);
  EXPECT_EQ(tcp.error(), 0u);

  // At the very end of the window the name is cut to what fits, and still terminated.
  const std::uint32_t atEnd = sdram.end() - 6;
  std::memset(sdram.host(atEnd), 0xEE, 6);
  Request cut(sdram, 50);
  cut.arg(0, atEnd).args({sdram.string("tcp")}).serve();
  EXPECT_EQ(sdram.get32(atEnd), 6u);
  EXPECT_EQ(sdram.stringAt(atEnd + 4), std::string(found->p_name).substr(0, 1));
  EXPECT_EQ(cut.error(), kWireERANGE);
}

// Runs every socket test twice: 1 for the host's own byte order, 0 for the swapped order.
INSTANTIATE_TEST_SUITE_P(ByteOrder, SocketTest, ::testing::Values(1, 0), orderName);

}  // namespace
}  // namespace qvcrt_test
