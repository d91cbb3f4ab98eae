// Value conversions: the byte-order switch, every value table (against the host's named constants,
// and on the device build against the literal MIPS Linux numbers), the error number rule, and the
// record layouts, which must never write past the size they are given.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "qvcrt/convert.h"

namespace {

// Runs each test twice, with the coprocessor's byte order equal to the host's (param 1) and
// swapped (param 0). SetUp sets the global switch the converters read; TearDown puts it back to 1,
// so tests outside this fixture see the same-order setting.
class ByteOrder : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { gSameEndian = GetParam(); }
  void TearDown() override { gSameEndian = 1; }
  // wire gives the coprocessor-side form of a host value; a byte swap undoes itself, so the same
  // call also turns coprocessor bytes back into a host value, as word and half do.
  std::uint32_t wire(std::uint32_t v) const { return GetParam() ? v : __builtin_bswap32(v); }
  std::uint16_t wire16(std::uint16_t v) const { return GetParam() ? v : __builtin_bswap16(v); }
  // word and half read through memcpy, so the pointer need not be aligned.
  std::uint32_t word(const unsigned char* p) const {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return wire(w);
  }
  std::uint16_t half(const unsigned char* p) const {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return wire16(h);
  }
};

// Sets the switch by hand rather than through the fixture; with it off each converter swaps, e.g.
// 0x000000FF becomes 0xFF000000, and with it on every value passes through.
TEST(Swap, FollowsTheSwitch) {
  gSameEndian = 0;
  EXPECT_EQ(QV1IF_endian_swap(0x11223344u), 0x44332211u);
  EXPECT_EQ(QV1IF_endian_swap_short(0x1122), 0x2211);
  EXPECT_EQ(convert_host_long(0x000000FF), static_cast<std::int32_t>(0xFF000000u));
  EXPECT_EQ(convert_vlx_long(static_cast<std::int32_t>(0xFF000000u)), 0xFF);
  EXPECT_EQ(convert_vlx_ulong(1u), 0x01000000u);
  EXPECT_EQ(convert_host_short(0x0102), 0x0201);
  EXPECT_EQ(convert_host_ushort(0xFF00), 0x00FF);
  EXPECT_EQ(convert_vlx_ushort(0x00FF), 0xFF00);
  gSameEndian = 1;
  EXPECT_EQ(QV1IF_endian_swap(0x11223344u), 0x11223344u);
  EXPECT_EQ(QV1IF_endian_swap_short(0x1122), 0x1122);
  EXPECT_EQ(convert_host_long(-2), -2);
  EXPECT_EQ(convert_vlx_ushort(0x00FF), 0x00FF);
}

// ---- Value tables ----

struct ValueCase {
  // One lookup: the table's name for traces, its converter, a coprocessor value and the expected
  // results, where -1 marks a value the table does not know.
  const char* table;
  std::function<int(std::int32_t)> convert;
  std::int32_t input;
  int host;  // the host's named constant
  int mips;  // the same constant on MIPS Linux
};

TEST(ValueTables, CoprocessorValuesBecomeHostConstants) {
  // Each converter is wrapped in a lambda so all tables share the std::function<int(std::int32_t)>
  // shape; the opt wrappers fix the level argument.
  const auto open = [](std::int32_t v) { return convert_vlx_o(v); };
  const auto seek = [](std::int32_t v) { return convert_vlx_seek(v); };
  const auto msg = [](std::int32_t v) { return convert_vlx_msg(v); };
  const auto sock = [](std::int32_t v) { return convert_vlx_sock(v); };
  const auto af = [](std::int32_t v) { return convert_vlx_af(v); };
  const auto proto = [](std::int32_t v) { return convert_vlx_ipproto(v); };
  const auto sol = [](std::int32_t v) { return convert_vlx_sol(v); };
  const auto ip = [](std::int32_t v) { return convert_vlx_ip(v); };
  const auto tcp = [](std::int32_t v) { return convert_vlx_tcp(v); };
  const auto so = [](std::int32_t v) { return convert_vlx_so(v); };
  const auto cmd = [](std::int32_t v) { return convert_vlx_fcntl_cmd(v); };
  const auto optIp = [](std::int32_t v) { return convert_vlx_opt(IPPROTO_IP, v); };
  const auto optTcp = [](std::int32_t v) { return convert_vlx_opt(IPPROTO_TCP, v); };
  const auto optSocket = [](std::int32_t v) { return convert_vlx_opt(SOL_SOCKET, v); };
  const auto optUdp = [](std::int32_t v) { return convert_vlx_opt(IPPROTO_UDP, v); };

  // Worked cases: open keeps only the bits its table knows, so 0x10002 gives O_RDWR, and -1 gives
  // the four creation and append flags with access mode 0, as 0x3 does; msg drops unknown bits, so
  // 0x100 gives 0. sock maps 1 to SOCK_STREAM, which is 2 on MIPS. ip maps both 6 and 8 to
  // IP_RETOPTS. so maps 0x2 to SO_ACCEPTCONN, yet 0x1009, its MIPS number, is unknown.
  // convert_vlx_opt picks the table by level and has none for UDP.
  const std::vector<ValueCase> cases = {
      {"open", open, 0x601, O_WRONLY | O_CREAT | O_TRUNC, 0x301},
      {"open", open, 0x10002, O_RDWR, 0x2},
      {"open", open, 0x0, O_RDONLY, 0x0},
      {"open", open, 0x3, 0, 0x0},
      {"open", open, 0x8, O_APPEND, 0x8},
      {"open", open, 0xA00, O_CREAT | O_EXCL, 0x500},
      {"open", open, -1, O_APPEND | O_CREAT | O_TRUNC | O_EXCL, 0x708},
      {"seek", seek, 0, SEEK_SET, 0},
      {"seek", seek, 1, SEEK_CUR, 1},
      {"seek", seek, 2, SEEK_END, 2},
      {"seek", seek, 3, -1, -1},
      {"msg", msg, 0xFF, MSG_OOB | MSG_PEEK | MSG_DONTROUTE, 0x7},
      {"msg", msg, 0x2, MSG_PEEK, 0x2},
      {"msg", msg, 0x100, 0, 0},
      {"sock", sock, 1, SOCK_STREAM, 2},
      {"sock", sock, 2, SOCK_DGRAM, 1},
      {"sock", sock, 3, SOCK_RAW, 3},
      {"sock", sock, 4, SOCK_RDM, 4},
      {"sock", sock, 5, SOCK_SEQPACKET, 5},
      {"sock", sock, 0, -1, -1},
      {"sock", sock, 6, -1, -1},
      {"af", af, 1, AF_UNIX, 1},
      {"af", af, 2, AF_INET, 2},
      {"af", af, 10, -1, -1},
      {"ipproto", proto, 0, IPPROTO_IP, 0},
      {"ipproto", proto, 1, IPPROTO_ICMP, 1},
      {"ipproto", proto, 2, IPPROTO_IGMP, 2},
      {"ipproto", proto, 6, IPPROTO_TCP, 6},
      {"ipproto", proto, 17, IPPROTO_UDP, 17},
      {"ipproto", proto, 255, IPPROTO_RAW, 255},
      {"ipproto", proto, 3, -1, -1},
      {"sol", sol, 0xFFFF, SOL_SOCKET, 0xFFFF},
      {"sol", sol, 6, IPPROTO_TCP, 6},
      {"sol", sol, 0xFFFE, -1, -1},
      {"ip", ip, 1, IP_OPTIONS, 4},
      {"ip", ip, 2, IP_HDRINCL, 3},
      {"ip", ip, 3, IP_TOS, 1},
      {"ip", ip, 4, IP_TTL, 2},
      {"ip", ip, 5, IP_RECVOPTS, 6},
      {"ip", ip, 6, IP_RETOPTS, 7},
      {"ip", ip, 7, -1, -1},
      {"ip", ip, 8, IP_RETOPTS, 7},
      {"ip", ip, 9, IP_MULTICAST_IF, 32},
      {"ip", ip, 10, IP_MULTICAST_TTL, 33},
      {"ip", ip, 11, IP_MULTICAST_LOOP, 34},
      {"ip", ip, 12, IP_ADD_MEMBERSHIP, 35},
      {"ip", ip, 13, IP_DROP_MEMBERSHIP, 36},
      {"ip", ip, 14, -1, -1},
      {"ip", ip, 0, -1, -1},
      {"tcp", tcp, 1, TCP_NODELAY, 1},
      {"tcp", tcp, 2, -1, -1},
      {"so", so, 0x1, SO_DEBUG, 0x1},
      {"so", so, 0x2, SO_ACCEPTCONN, 0x1009},
      {"so", so, 0x4, SO_REUSEADDR, 0x4},
      {"so", so, 0x8, SO_KEEPALIVE, 0x8},
      {"so", so, 0x10, SO_DONTROUTE, 0x10},
      {"so", so, 0x20, SO_BROADCAST, 0x20},
      {"so", so, 0x80, SO_LINGER, 0x80},
      {"so", so, 0x100, SO_OOBINLINE, 0x100},
      {"so", so, 0x1001, SO_SNDBUF, 0x1001},
      {"so", so, 0x1002, SO_RCVBUF, 0x1002},
      {"so", so, 0x1003, SO_SNDLOWAT, 0x1003},
      {"so", so, 0x1004, SO_RCVLOWAT, 0x1004},
      {"so", so, 0x1005, SO_SNDTIMEO, 0x1005},
      {"so", so, 0x1006, SO_RCVTIMEO, 0x1006},
      {"so", so, 0x1007, SO_ERROR, 0x1007},
      {"so", so, 0x1008, SO_TYPE, 0x1008},
      {"so", so, 0x40, -1, -1},
      {"so", so, 0x1009, -1, -1},
      {"opt at IP level", optIp, 3, IP_TOS, 1},
      {"opt at TCP level", optTcp, 1, TCP_NODELAY, 1},
      {"opt at socket level", optSocket, 0x1008, SO_TYPE, 0x1008},
      {"opt at UDP level", optUdp, 1, -1, -1},
      {"fcntl command", cmd, 3, 0, 0},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.input));
    const int value = c.convert(c.input);
    // The host check runs everywhere; on a MIPS build the result must also equal the literal MIPS
    // number, which ties the host names to the MIPS table.
    EXPECT_EQ(value, c.host);
#if defined(__mips__)
    EXPECT_EQ(value, c.mips);
#endif
  }
  // fcntl flags pass through unchanged.
  EXPECT_EQ(convert_vlx_fcntl_flags(0x12345678), 0x12345678);
}

// ---- Error numbers ----

TEST_P(ByteOrder, ErrorNumbersLeaveInMipsNumbering) {
  // Host error numbers map to MIPS ones and then to the coprocessor's byte order: 0 stays 0, -5
  // gives 1, and an unknown 5000 passes through as 5000.
  const std::pair<int, std::uint32_t> cases[] = {
      {0, 0},           {-5, 1},          {EPERM, 1},         {ENOENT, 2},
      {EAGAIN, 11},     {EFAULT, 14},     {EINVAL, 22},       {ERANGE, 34},
      {EDEADLK, 45},    {ENAMETOOLONG, 78}, {ENOSYS, 89},     {ELOOP, 90},
      {ENOTEMPTY, 93},  {ENOTSOCK, 95},   {ENOPROTOOPT, 99},  {EOPNOTSUPP, 122},
      {EADDRINUSE, 125}, {ECONNREFUSED, 146}, {EINPROGRESS, 150}, {ECANCELED, 158},
      {EHWPOISON, 168}, {EDQUOT, 1133},   {5000, 5000},
  };
  for (const auto& [host, mips] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(static_cast<std::uint32_t>(convert_host_errno(host)), wire(mips));
  }
}

// ---- Records ----

TEST_P(ByteOrder, StatRecord) {
  // The record is 72 bytes, 18 words. It is filled with 0xAB first, so words the converter never
  // writes keep that pattern: the word after each time (36, 44, 52) and the last three (60 to 68).
  struct stat host;
  std::memset(&host, 0, sizeof host);
  host.st_dev = 0x0801;
  host.st_ino = static_cast<decltype(host.st_ino)>(0x123456789ull);  // low 32 bits travel
  host.st_mode = S_IFREG | 0644;
  host.st_nlink = 3;
  host.st_uid = 1000;
  host.st_gid = 100;
  host.st_rdev = 0x0402;
  host.st_size = 0x1234;
  host.st_atime = 1000000001;
  host.st_mtime = 1000000002;
  host.st_ctime = 1000000003;
  host.st_blksize = 4096;
  std::array<unsigned char, 72> record;
  record.fill(0xAB);
  // Writes the record into the given buffer, each word in the coprocessor's order, read back by
  // word below.
  convert_host_stat(&host, record.data());
  const std::pair<int, std::uint32_t> words[] = {
      {0, 0x0801},      {4, 0x23456789},  {8, S_IFREG | 0644}, {12, 3},
      {16, 1000},       {20, 100},        {24, 0x0402},        {28, 0x1234},
      {32, 1000000001}, {36, 0xABABABAB}, {40, 1000000002},    {44, 0xABABABAB},
      {48, 1000000003}, {52, 0xABABABAB}, {56, 4096},          {60, 0xABABABAB},
      {64, 0xABABABAB}, {68, 0xABABABAB},
  };
  for (const auto& [offset, value] : words) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(word(record.data() + offset), value);
  }
}

TEST_P(ByteOrder, SockaddrInKeepsTheReservedBytes) {
  unsigned char qv[16];
  // A coprocessor sockaddr_in built by hand: family and port in coprocessor order, the address as
  // bytes, and the last 8 bytes left at 0xCD.
  std::memset(qv, 0xCD, sizeof qv);
  const std::uint16_t family = wire16(2), port = wire16(0x1F90);
  std::memcpy(qv, &family, 2);
  std::memcpy(qv + 2, &port, 2);
  const unsigned char address[4] = {127, 0, 0, 1};
  std::memcpy(qv + 4, address, 4);

  sockaddr_in host;
  std::memset(&host, 0x77, sizeof host);
  // Converting in fills family, port and address and leaves sin_zero as it was, so its 0x77 fill
  // survives.
  convert_vlx_sockaddr_in(qv, &host);
  EXPECT_EQ(host.sin_family, 2);
  // sin_port holds the same number, 0x1F90, that the coprocessor sent, with only the byte order
  // adjusted.
  EXPECT_EQ(host.sin_port, 0x1F90);
  EXPECT_EQ(std::memcmp(&host.sin_addr, address, 4), 0);
  EXPECT_EQ(host.sin_zero[0], 0x77);

  unsigned char back[16];
  std::memset(back, 0xEE, sizeof back);
  // Converting back writes the first 8 bytes only; the 0xEE fill past them shows the reserved
  // bytes are not written.
  convert_host_sockaddr_in(&host, back);
  EXPECT_EQ(std::memcmp(back, qv, 8), 0);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(back[i], 0xEE) << i;
}

TEST_P(ByteOrder, DescriptorSets) {
  // A coprocessor set is a count word, stored without any swap, then that many 32-bit words in
  // coprocessor order, bit i of word k standing for descriptor 32 * k + i.
  std::array<unsigned char, kQvFdSetSize> qv{};
  auto putWord = [&](int offset, std::uint32_t v) {
    const std::uint32_t w = wire(v);
    std::memcpy(qv.data() + offset, &w, 4);
  };
  auto putCount = [&](std::uint32_t count) { std::memcpy(qv.data(), &count, 4); };  // as it lies

  fd_set host;
  std::memset(&host, 0xFF, sizeof host);
  // A count of 0 clears the whole host set, even with a full word following, and still succeeds.
  putCount(0);
  putWord(4, 0xFFFFFFFF);
  ASSERT_EQ(convert_vlx_fd_set(qv.data(), &host), 1);
  for (int fd = 0; fd < FD_SETSIZE; ++fd) ASSERT_FALSE(FD_ISSET(fd, &host)) << fd;

  // Count 2 reads two words: 0x8 sets descriptor 3, and 0x80000001 sets 32 and 63.
  putCount(2);
  putWord(4, 0x8);
  putWord(8, 0x80000001);
  putWord(12, 0xFFFFFFFF);  // beyond the count
  ASSERT_EQ(convert_vlx_fd_set(qv.data(), &host), 1);
  for (int fd = 0; fd < 128; ++fd) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(FD_ISSET(fd, &host) != 0, fd == 3 || fd == 32 || fd == 63);
  }

  // A set larger than the host's is refused without touching the host set.
  fd_set untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  fd_set copy = untouched;
  // 33 words is 1056 bits, one word more than the 32 the host set fills on the way back below.
  putCount(33);
  EXPECT_EQ(convert_vlx_fd_set(qv.data(), &untouched), 0);
  EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);

  std::array<unsigned char, kQvFdSetSize> out;
  out.fill(0xEE);
  FD_ZERO(&host);
  FD_SET(0, &host);
  FD_SET(33, &host);
  FD_SET(1023, &host);
  // Going out, the converter writes the host size as the count, 32 and unswapped, then each word
  // in coprocessor order: descriptor 0 is bit 0 of the first word, 33 is bit 1 of the second
  // (0x2), and 1023 is bit 31 of word 31. Bytes after the 32 words keep their 0xEE fill.
  convert_host_fd_set(&host, out.data());
  std::uint32_t count;
  std::memcpy(&count, out.data(), 4);
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(word(out.data() + 4), 0x1u);
  EXPECT_EQ(word(out.data() + 8), 0x2u);
  EXPECT_EQ(word(out.data() + 4 + 4 * 31), 0x80000000u);
  for (std::size_t i = 4 + 4 * 32; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
}

TEST_P(ByteOrder, Timeval) {
  unsigned char qv[8];
  // Both fields travel as 32-bit words in coprocessor order.
  const std::uint32_t seconds = wire(5), micros = wire(250000);
  std::memcpy(qv, &seconds, 4);
  std::memcpy(qv + 4, &micros, 4);
  timeval host{};
  convert_vlx_timeval(qv, &host);
  EXPECT_EQ(host.tv_sec, 5);
  EXPECT_EQ(host.tv_usec, 250000);
}

TEST_P(ByteOrder, HostEntryFitsOnlyWhenEveryPieceFits) {
  // The header holds offsets into the data area: name, alias list, address type and length as
  // halves, then the address list. The data area holds the padded name, the alias list's null, the
  // address list (one offset and a null) and the address bytes.
  char name[] = "ab";
  unsigned char address[4] = {127, 0, 0, 1};
  char* addresses[] = {reinterpret_cast<char*>(address), nullptr};
  char* aliases[] = {nullptr};
  hostent entry{};
  entry.h_name = name;
  entry.h_aliases = aliases;
  entry.h_addrtype = AF_INET;
  entry.h_length = 4;
  entry.h_addr_list = addresses;

  // "ab" takes 4 bytes, the alias list 4, the address list 8 and the address 4: 20 in all.
  for (std::uint32_t size : {0u, 3u, 4u, 7u, 8u, 12u, 15u, 16u, 19u, 20u, 64u}) {
    SCOPED_TRACE(size);
    std::array<unsigned char, 16> header;
    header.fill(0xEE);
    std::vector<unsigned char> data(size + 16, 0xCD);
    // Any size below 20 fails with 0, and in every case nothing past size is written, size 0
    // included.
    EXPECT_EQ(convert_host_hostent(&entry, header.data(), data.data(), size), size >= 20 ? 1 : 0);
    for (std::size_t i = size; i < data.size(); ++i) ASSERT_EQ(data[i], 0xCD) << "past the area " << i;
    if (size < 20) continue;
    EXPECT_EQ(word(header.data()), 0u);       // name
    EXPECT_EQ(word(header.data() + 4), 4u);   // aliases
    EXPECT_EQ(half(header.data() + 8), AF_INET);
    EXPECT_EQ(half(header.data() + 10), 4u);
    EXPECT_EQ(word(header.data() + 12), 8u);  // address list
    EXPECT_STREQ(reinterpret_cast<char*>(data.data()), "ab");
    EXPECT_EQ(word(data.data() + 4), 0u);
    // The address list's first entry points at offset 16, where the address bytes follow the
    // list's two words.
    EXPECT_EQ(word(data.data() + 8), 16u);
    EXPECT_EQ(word(data.data() + 12), 0u);
    EXPECT_EQ(std::memcmp(data.data() + 16, address, 4), 0);
  }

  // A three-letter name still takes one word; a four-letter one two.
  for (const auto& [text, listOffset] : {std::pair<const char*, std::uint32_t>{"abc", 8}, {"abcd", 12}}) {
    SCOPED_TRACE(text);
    std::string copy = text;
    entry.h_name = copy.data();
    std::array<unsigned char, 16> header;
    std::vector<unsigned char> data(64, 0xCD);
    ASSERT_EQ(convert_host_hostent(&entry, header.data(), data.data(), 64), 1);
    EXPECT_EQ(word(header.data() + 12), listOffset);
    EXPECT_EQ(word(data.data() + listOffset), listOffset + 8);
  }
}

TEST_P(ByteOrder, ProtocolEntryIsBoundedByItsRoom) {
  // The area holds the protocol number as a word, then the name. Room 4 leaves nothing for the
  // name, so nothing is written. Rooms 5 and 7 still write a cut name, empty and "tc", but report
  // 0. Room 8 takes the number and "tcp\0" exactly and reports 1.
  char name[] = "tcp";
  char* aliases[] = {nullptr};
  protoent entry{name, aliases, 6};
  struct Case {
    std::size_t room;
    int fitted;
    const char* written;  // the name as written, or null when nothing is
  };
  for (const Case& c : {Case{4, 0, nullptr}, Case{5, 0, ""}, Case{7, 0, "tc"}, Case{8, 1, "tcp"},
                        Case{32, 1, "tcp"}}) {
    SCOPED_TRACE(c.room);
    std::vector<unsigned char> area(c.room + 8, 0xCD);
    EXPECT_EQ(convert_host_protoent(&entry, area.data(), c.room), c.fitted);
    // Bytes from room onward keep their 0xCD fill whatever the result.
    for (std::size_t i = c.room; i < area.size(); ++i) ASSERT_EQ(area[i], 0xCD) << i;
    if (c.written == nullptr) {
      EXPECT_EQ(area[0], 0xCD);
      continue;
    }
    EXPECT_EQ(word(area.data()), 6u);
    EXPECT_STREQ(reinterpret_cast<char*>(area.data() + 4), c.written);
  }
}

TEST(WriteFlush, LeavesTheWordAsItWas) {
  // PCI_STABILISE must leave the word it is given unchanged and copy its value into scratch.
  volatile std::uint32_t word = 0xDEADBEEF;
  std::uint32_t scratch = 0;
  PCI_STABILISE(&word, &scratch);
  EXPECT_EQ(word, 0xDEADBEEFu);
  EXPECT_EQ(scratch, 0xDEADBEEFu);
}

// Names the instances after the parameter: 1 runs as SameOrder, 0 as SwappedOrder.
std::string orderName(const ::testing::TestParamInfo<int>& info) {
  return info.param ? "SameOrder" : "SwappedOrder";
}
// The same order runs first; either way TearDown returns the switch to 1 after each test.
INSTANTIATE_TEST_SUITE_P(Convert, ByteOrder, ::testing::Values(1, 0), orderName);

}  // namespace
