// Byte order, value tables, the error number rule and the write flush: the scalar half of the
// conversions between the coprocessor's library and the host (records are in convert_records.cpp).
//
// The coprocessor's numbers are a fixed contract; each table names the host constant it maps to, so
// that the same table is the literal MIPS Linux mapping on the device and the host's own mapping on a
// development machine. Error numbers go the other way and always leave in MIPS Linux numbering.
#include "qvcrt/convert.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Byte-order switch read by every conversion below: 1 means the coprocessor uses the host's byte
// order, so values pass unchanged. Any other value makes them reverse bytes. It starts at 1 and
// QV1IF_init sets it.
int gSameEndian = 1;

// Reverses the four bytes unless gSameEndian is 1, so 0x11223344 becomes 0x44332211. Reversing
// twice restores the value, which is why one function serves both directions.
std::uint32_t QV1IF_endian_swap(std::uint32_t value) {
  if (gSameEndian == 1) return value;
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// Two-byte form of the same switch: 0x1234 becomes 0x3412.
std::uint16_t QV1IF_endian_swap_short(std::uint16_t value) {
  if (gSameEndian == 1) return value;
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

// The round trip through unsigned keeps the swap defined for negative values; -1 (0xFFFFFFFF) is
// the same in either byte order.
std::int32_t convert_host_long(std::int32_t value) {
  return static_cast<std::int32_t>(QV1IF_endian_swap(static_cast<std::uint32_t>(value)));
}
std::uint32_t convert_host_ulong(std::uint32_t value) { return QV1IF_endian_swap(value); }
std::int16_t convert_host_short(std::int16_t value) {
  return static_cast<std::int16_t>(QV1IF_endian_swap_short(static_cast<std::uint16_t>(value)));
}
std::uint16_t convert_host_ushort(std::uint16_t value) { return QV1IF_endian_swap_short(value); }
// Incoming (vlx) conversions reuse the outgoing ones, because a byte swap is its own inverse.
std::int32_t convert_vlx_long(std::int32_t value) { return convert_host_long(value); }
std::uint32_t convert_vlx_ulong(std::uint32_t value) { return QV1IF_endian_swap(value); }
std::uint16_t convert_vlx_ushort(std::uint16_t value) { return QV1IF_endian_swap_short(value); }

// ---- Value tables ----

namespace {

// One mapping entry: qv is the coprocessor library's number, host the host constant it stands for.
struct ValuePair {
  std::int32_t qv;
  int host;
};

// Scans the table in order and returns the first match's host value. A number missing from the
// table gives -1; for example, socket type 6 gives -1.
template <std::size_t N>
constexpr int lookup(const ValuePair (&table)[N], std::int32_t value) {
  for (const ValuePair& entry : table)
    if (entry.qv == value) return entry.host;
  return -1;
}

constexpr ValuePair kSeekTable[] = {{0, SEEK_SET}, {1, SEEK_CUR}, {2, SEEK_END}};

constexpr ValuePair kSockTable[] = {
    {1, SOCK_STREAM}, {2, SOCK_DGRAM}, {3, SOCK_RAW}, {4, SOCK_RDM}, {5, SOCK_SEQPACKET},
};

constexpr ValuePair kAfTable[] = {{1, AF_UNIX}, {2, AF_INET}};

constexpr ValuePair kProtoTable[] = {
    {0, IPPROTO_IP},   {1, IPPROTO_ICMP}, {2, IPPROTO_IGMP},
    {6, IPPROTO_TCP},  {17, IPPROTO_UDP}, {255, IPPROTO_RAW},
};

// 7 is listed by the coprocessor's library but has no host counterpart.
constexpr ValuePair kIpTable[] = {
    {1, IP_OPTIONS},         {2, IP_HDRINCL},        {3, IP_TOS},
    {4, IP_TTL},             {5, IP_RECVOPTS},       {6, IP_RETOPTS},
    {8, IP_RETOPTS},         {9, IP_MULTICAST_IF},   {10, IP_MULTICAST_TTL},
    {11, IP_MULTICAST_LOOP}, {12, IP_ADD_MEMBERSHIP}, {13, IP_DROP_MEMBERSHIP},
};

constexpr ValuePair kTcpTable[] = {{1, TCP_NODELAY}};

// Codes up to 0x100 are single bits and later ones are sequential. The lookup needs an exact
// match, so a combination such as 0x3 gives -1, not two options.
constexpr ValuePair kSoTable[] = {
    {0x1, SO_DEBUG},        {0x2, SO_ACCEPTCONN},   {0x4, SO_REUSEADDR},   {0x8, SO_KEEPALIVE},
    {0x10, SO_DONTROUTE},   {0x20, SO_BROADCAST},   {0x80, SO_LINGER},     {0x100, SO_OOBINLINE},
    {0x1001, SO_SNDBUF},    {0x1002, SO_RCVBUF},    {0x1003, SO_SNDLOWAT}, {0x1004, SO_RCVLOWAT},
    {0x1005, SO_SNDTIMEO},  {0x1006, SO_RCVTIMEO},  {0x1007, SO_ERROR},    {0x1008, SO_TYPE},
};

// The coprocessor's socket-level value. convert_vlx_sol tests for it before the protocol table,
// which would otherwise return -1 for it.
constexpr std::int32_t kQvSolSocket = 0xFFFF;

}  // namespace

// The low two bits choose the access mode, and four other bits are mapped one by one; all other
// bits are dropped. Example: 0x209 gives O_WRONLY | O_APPEND | O_CREAT. Mode 3 sets no access
// bits.
int convert_vlx_o(std::int32_t flags) {
  int host = 0;
  switch (flags & 0x3) {
    case 0: host = O_RDONLY; break;
    case 1: host = O_WRONLY; break;
    case 2: host = O_RDWR; break;
    default: break;  // access mode 3 has no host meaning
  }
  if (flags & 0x8) host |= O_APPEND;
  if (flags & 0x200) host |= O_CREAT;
  if (flags & 0x400) host |= O_TRUNC;
  if (flags & 0x800) host |= O_EXCL;
  return host;
}

int convert_vlx_seek(std::int32_t origin) { return lookup(kSeekTable, origin); }

// Only these three bits are carried over; any other flag bit is dropped without an error.
int convert_vlx_msg(std::int32_t flags) {
  int host = 0;
  if (flags & 0x1) host |= MSG_OOB;
  if (flags & 0x2) host |= MSG_PEEK;
  if (flags & 0x4) host |= MSG_DONTROUTE;
  return host;
}

int convert_vlx_sock(std::int32_t type) { return lookup(kSockTable, type); }
int convert_vlx_af(std::int32_t family) { return lookup(kAfTable, family); }
int convert_vlx_ipproto(std::int32_t protocol) { return lookup(kProtoTable, protocol); }

// Any level other than 0xFFFF is read as a protocol number, so 6 gives IPPROTO_TCP and 0 gives
// IPPROTO_IP.
int convert_vlx_sol(std::int32_t level) {
  if (level == kQvSolSocket) return SOL_SOCKET;
  return convert_vlx_ipproto(level);
}

// Takes the level already converted to a host value, so convert_vlx_sol must run first. Option
// names are looked up per level; a level with no table gives -1.
int convert_vlx_opt(int hostLevel, std::int32_t option) {
  if (hostLevel == SOL_SOCKET) return convert_vlx_so(option);
  if (hostLevel == IPPROTO_IP) return convert_vlx_ip(option);
  if (hostLevel == IPPROTO_TCP) return convert_vlx_tcp(option);
  return -1;
}

int convert_vlx_ip(std::int32_t option) { return lookup(kIpTable, option); }
int convert_vlx_tcp(std::int32_t option) { return lookup(kTcpTable, option); }
int convert_vlx_so(std::int32_t option) { return lookup(kSoTable, option); }

// Every command converts to 0, and the flags are passed on exactly as the coprocessor sent them.
int convert_vlx_fcntl_cmd(std::int32_t) { return 0; }
std::int32_t convert_vlx_fcntl_flags(std::int32_t rawFlags) { return rawFlags; }

// ---- Error numbers ----

namespace {

// Host errno constant -> MIPS Linux number. Where the host gives two names one number (EDEADLOCK
// and EDEADLK on most hosts), the first entry wins; MIPS keeps them apart.
constexpr ValuePair kErrnoTable[] = {
#define QV_ERRNO(name, mips) {mips, name},
    QV_ERRNO(EPERM, 1) QV_ERRNO(ENOENT, 2) QV_ERRNO(ESRCH, 3) QV_ERRNO(EINTR, 4)
    QV_ERRNO(EIO, 5) QV_ERRNO(ENXIO, 6) QV_ERRNO(E2BIG, 7) QV_ERRNO(ENOEXEC, 8)
    QV_ERRNO(EBADF, 9) QV_ERRNO(ECHILD, 10) QV_ERRNO(EAGAIN, 11) QV_ERRNO(ENOMEM, 12)
    QV_ERRNO(EACCES, 13) QV_ERRNO(EFAULT, 14) QV_ERRNO(ENOTBLK, 15) QV_ERRNO(EBUSY, 16)
    QV_ERRNO(EEXIST, 17) QV_ERRNO(EXDEV, 18) QV_ERRNO(ENODEV, 19) QV_ERRNO(ENOTDIR, 20)
    QV_ERRNO(EISDIR, 21) QV_ERRNO(EINVAL, 22) QV_ERRNO(ENFILE, 23) QV_ERRNO(EMFILE, 24)
    QV_ERRNO(ENOTTY, 25) QV_ERRNO(ETXTBSY, 26) QV_ERRNO(EFBIG, 27) QV_ERRNO(ENOSPC, 28)
    QV_ERRNO(ESPIPE, 29) QV_ERRNO(EROFS, 30) QV_ERRNO(EMLINK, 31) QV_ERRNO(EPIPE, 32)
    QV_ERRNO(EDOM, 33) QV_ERRNO(ERANGE, 34) QV_ERRNO(ENOMSG, 35) QV_ERRNO(EIDRM, 36)
    QV_ERRNO(ECHRNG, 37) QV_ERRNO(EL2NSYNC, 38) QV_ERRNO(EL3HLT, 39) QV_ERRNO(EL3RST, 40)
    QV_ERRNO(ELNRNG, 41) QV_ERRNO(EUNATCH, 42) QV_ERRNO(ENOCSI, 43) QV_ERRNO(EL2HLT, 44)
    QV_ERRNO(EDEADLK, 45) QV_ERRNO(ENOLCK, 46) QV_ERRNO(EBADE, 50) QV_ERRNO(EBADR, 51)
    QV_ERRNO(EXFULL, 52) QV_ERRNO(ENOANO, 53) QV_ERRNO(EBADRQC, 54) QV_ERRNO(EBADSLT, 55)
    QV_ERRNO(EDEADLOCK, 56) QV_ERRNO(EBFONT, 59) QV_ERRNO(ENOSTR, 60) QV_ERRNO(ENODATA, 61)
    QV_ERRNO(ETIME, 62) QV_ERRNO(ENOSR, 63) QV_ERRNO(ENONET, 64) QV_ERRNO(ENOPKG, 65)
    QV_ERRNO(EREMOTE, 66) QV_ERRNO(ENOLINK, 67) QV_ERRNO(EADV, 68) QV_ERRNO(ESRMNT, 69)
    QV_ERRNO(ECOMM, 70) QV_ERRNO(EPROTO, 71) QV_ERRNO(EDOTDOT, 73) QV_ERRNO(EMULTIHOP, 74)
    QV_ERRNO(EBADMSG, 77) QV_ERRNO(ENAMETOOLONG, 78) QV_ERRNO(EOVERFLOW, 79)
    QV_ERRNO(ENOTUNIQ, 80) QV_ERRNO(EBADFD, 81) QV_ERRNO(EREMCHG, 82) QV_ERRNO(ELIBACC, 83)
    QV_ERRNO(ELIBBAD, 84) QV_ERRNO(ELIBSCN, 85) QV_ERRNO(ELIBMAX, 86) QV_ERRNO(ELIBEXEC, 87)
    QV_ERRNO(EILSEQ, 88) QV_ERRNO(ENOSYS, 89) QV_ERRNO(ELOOP, 90) QV_ERRNO(ERESTART, 91)
    QV_ERRNO(ESTRPIPE, 92) QV_ERRNO(ENOTEMPTY, 93) QV_ERRNO(EUSERS, 94) QV_ERRNO(ENOTSOCK, 95)
    QV_ERRNO(EDESTADDRREQ, 96) QV_ERRNO(EMSGSIZE, 97) QV_ERRNO(EPROTOTYPE, 98)
    QV_ERRNO(ENOPROTOOPT, 99) QV_ERRNO(EPROTONOSUPPORT, 120) QV_ERRNO(ESOCKTNOSUPPORT, 121)
    QV_ERRNO(EOPNOTSUPP, 122) QV_ERRNO(EPFNOSUPPORT, 123) QV_ERRNO(EAFNOSUPPORT, 124)
    QV_ERRNO(EADDRINUSE, 125) QV_ERRNO(EADDRNOTAVAIL, 126) QV_ERRNO(ENETDOWN, 127)
    QV_ERRNO(ENETUNREACH, 128) QV_ERRNO(ENETRESET, 129) QV_ERRNO(ECONNABORTED, 130)
    QV_ERRNO(ECONNRESET, 131) QV_ERRNO(ENOBUFS, 132) QV_ERRNO(EISCONN, 133)
    QV_ERRNO(ENOTCONN, 134) QV_ERRNO(EUCLEAN, 135) QV_ERRNO(ENOTNAM, 137) QV_ERRNO(ENAVAIL, 138)
    QV_ERRNO(EISNAM, 139) QV_ERRNO(EREMOTEIO, 140) QV_ERRNO(ESHUTDOWN, 143)
    QV_ERRNO(ETOOMANYREFS, 144) QV_ERRNO(ETIMEDOUT, 145) QV_ERRNO(ECONNREFUSED, 146)
    QV_ERRNO(EHOSTDOWN, 147) QV_ERRNO(EHOSTUNREACH, 148) QV_ERRNO(EALREADY, 149)
    QV_ERRNO(EINPROGRESS, 150) QV_ERRNO(ESTALE, 151) QV_ERRNO(ECANCELED, 158)
    QV_ERRNO(ENOMEDIUM, 159) QV_ERRNO(EMEDIUMTYPE, 160) QV_ERRNO(ENOKEY, 161)
    QV_ERRNO(EKEYEXPIRED, 162) QV_ERRNO(EKEYREVOKED, 163) QV_ERRNO(EKEYREJECTED, 164)
    QV_ERRNO(EOWNERDEAD, 165) QV_ERRNO(ENOTRECOVERABLE, 166) QV_ERRNO(ERFKILL, 167)
    QV_ERRNO(EHWPOISON, 168) QV_ERRNO(EDQUOT, 1133)
#undef QV_ERRNO
};

}  // namespace

// Reverse lookup by host value; the first entry wins. A host number that is not in the table is
// returned unchanged, so it reaches the coprocessor in the host's own numbering.
int convert_host_errno_value(int hostErrno) {
  for (const ValuePair& entry : kErrnoTable)
    if (entry.host == hostErrno) return entry.qv;
  return hostErrno;
}

// 0 stays 0, and any negative value becomes 1 (EPERM in MIPS numbering). Positive values go
// through the table. The result is in the coprocessor's byte order, ready to store in the block's
// error word.
std::int32_t convert_host_errno(int hostErrno) {
  std::int32_t value = 0;
  if (hostErrno < 0)
    value = 1;
  else if (hostErrno > 0)
    value = convert_host_errno_value(hostErrno);
  return convert_host_long(value);
}

// These must be read right after the failing host call, before any other call can change errno.
int last_io_errno() { return errno; }
int last_net_errno() { return errno; }
int last_other_errno() { return errno; }
// Resolver lookups report their failures in h_errno rather than errno. The value is returned raw
// and does not go through the errno table.
int last_dns_errno() { return h_errno; }

// ---- Write flush ----

void PCI_STABILISE(volatile std::uint32_t* word, std::uint32_t* scratch) {
  *scratch = *word;
  *word = 0;
  // Writes 0 and waits until 0 reads back. The volatile accesses make each load and store really
  // happen, so the store is visible in the word before the code goes on. The loop has no time
  // limit.
  while (*word != 0) {
  }
  *word = *scratch;
  // Restores the saved value from scratch and waits until it reads back, so the word ends holding
  // the value it had on entry.
  while (*word != *scratch) {
  }
}
