// Value conversions between a request block and a host call: byte order of words, renumbering of
// the coprocessor's flag and option values into the host's own constants, layouts of the records
// that cross (stat, sockaddr_in, descriptor sets, timeval, host and protocol entries), the error
// number rule and the write flush on shared memory.
//
// convert_vlx_* go from the coprocessor's form to the host's, convert_host_* from the host's form to
// the coprocessor's. The coprocessor's values are those of its own library (a fixed contract); the
// host values are taken by name from the host's headers, so a development host with another
// numbering serves the same wire. Error numbers go to the coprocessor in MIPS Linux numbering on
// every host. A coprocessor value without a table entry converts to -1, which the host call then
// rejects with an error of its own. All functions are pure apart from the byte-order switch and the
// memory they are given; record functions read and write coprocessor memory with byte copies (no
// alignment needed) and never touch bytes outside the stated record size.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// 1 when the coprocessor uses the host's byte order, else 0. Set once by QV1IF_init before any
// request is served, only read afterwards. Initially 1.
extern int gSameEndian;

// Unchanged when gSameEndian is 1, else the bytes reversed; each is its own inverse.
std::uint32_t QV1IF_endian_swap(std::uint32_t value);
std::uint16_t QV1IF_endian_swap_short(std::uint16_t value);

// Host -> coprocessor.
std::int32_t convert_host_long(std::int32_t value);
std::uint32_t convert_host_ulong(std::uint32_t value);
std::int16_t convert_host_short(std::int16_t value);
std::uint16_t convert_host_ushort(std::uint16_t value);
// Coprocessor -> host.
std::int32_t convert_vlx_long(std::int32_t value);
std::uint32_t convert_vlx_ulong(std::uint32_t value);
std::uint16_t convert_vlx_ushort(std::uint16_t value);

// ---- Value tables (coprocessor value -> host constant; -1 when not listed) ----

// Open flags: access mode (bits 0-1; mode 3 gives nothing), 0x8 append, 0x200 create, 0x400
// truncate, 0x800 exclusive; every other bit is dropped. Never -1.
int convert_vlx_o(std::int32_t flags);
// Seek origin: 0 set, 1 current, 2 end.
int convert_vlx_seek(std::int32_t origin);
// Message flags: 0x1 out-of-band, 0x2 peek, 0x4 don't route pass; other bits dropped. Never -1.
int convert_vlx_msg(std::int32_t flags);
// Socket type: 1 stream, 2 datagram, 3 raw, 4 reliable datagram, 5 sequenced packet.
int convert_vlx_sock(std::int32_t type);
// Address family: 1 local, 2 IPv4.
int convert_vlx_af(std::int32_t family);
// Protocol: 0 IP, 1 ICMP, 2 IGMP, 6 TCP, 17 UDP, 255 raw.
int convert_vlx_ipproto(std::int32_t protocol);
// Option level: 0xFFFF the socket level; any other value as a protocol.
int convert_vlx_sol(std::int32_t level);
// Option name for an already converted host level (IP, TCP or socket level; others -1).
int convert_vlx_opt(int hostLevel, std::int32_t option);
int convert_vlx_ip(std::int32_t option);
int convert_vlx_tcp(std::int32_t option);
int convert_vlx_so(std::int32_t option);
// File control: the command always becomes 0; the flags word is passed on as it lies in memory.
int convert_vlx_fcntl_cmd(std::int32_t command);
std::int32_t convert_vlx_fcntl_flags(std::int32_t rawFlags);

// ---- Error numbers ----

// The MIPS Linux number of a host errno value (the identity on MIPS Linux); a value the table does
// not know passes unchanged.
int convert_host_errno_value(int hostErrno);
// The error word for the coprocessor: 0 stays 0, a negative value becomes 1, a positive value is
// renumbered as above; the result is byte-converted.
std::int32_t convert_host_errno(int hostErrno);
// The error source of each request class: the calling thread's errno, or h_errno for lookups.
int last_io_errno();
int last_net_errno();
int last_other_errno();
int last_dns_errno();

// ---- Records in coprocessor memory ----

inline constexpr std::size_t kQvStatSize = 60;       // words at 0..56; 36, 44, 52 not written
inline constexpr std::size_t kQvSockaddrInSize = 16;  // family, port, IPv4 address, 8 reserved
inline constexpr std::size_t kQvFdSetSize = 260;      // count word, up to 64 bitmap words
inline constexpr std::size_t kQvFdSetMaxWords = 32;   // words that fit the host set
inline constexpr std::size_t kQvTimevalSize = 8;      // seconds, microseconds
inline constexpr std::size_t kQvHostentSize = 16;     // header of a host entry

// Host stat -> coprocessor stat record (kQvStatSize bytes).
void convert_host_stat(const struct stat* host, void* qvStat);

// Coprocessor sockaddr_in <-> host sockaddr_in: family and port byte-converted as 16-bit values,
// the four address bytes copied; reserved bytes of the destination untouched. Reads/writes 8 bytes.
void convert_vlx_sockaddr_in(const void* qvAddress, sockaddr_in* host);
void convert_host_sockaddr_in(const sockaddr_in* host, void* qvAddress);

// Coprocessor descriptor set -> host set. The count word is read as it lies in memory (no
// byte-order switch). Returns 0 and leaves *host untouched when the count exceeds 32; else clears
// the host set, converts words 0 to count - 1 and returns 1.
int convert_vlx_fd_set(const void* qvSet, fd_set* host);
// Host set -> coprocessor set: count 32 (as it lies in memory) and words 0-31; words 32-63 untouched.
void convert_host_fd_set(const fd_set* host, void* qvSet);

// Coprocessor timeval (two 32-bit words) -> host timeval.
void convert_vlx_timeval(const void* qvTime, timeval* host);

// Host entry -> coprocessor header (kQvHostentSize bytes) and data area of dataSize bytes: name,
// an empty alias list, the address list and the first address, as offsets into the data area.
// Returns 1 when everything fitted, 0 as soon as a piece did not (what was written stays).
int convert_host_hostent(const hostent* host, void* qvHeader, void* qvData, std::uint32_t dataSize);

// Host protocol entry -> coprocessor area of room bytes: offset 0 the number, offset 4 the name
// with its NUL. A name that does not fit is cut and still terminated at the area's last byte.
// Returns 1 when the whole name fitted, 0 when it was cut or room is below 5 (then nothing written).
int convert_host_protoent(const protoent* host, void* qvArea, std::size_t room);

// Write flush on a word of shared memory: save it in *scratch, write 0, read until it reads 0,
// write the saved value back, read until it reads back equal. Every access is a real memory access.
void PCI_STABILISE(volatile std::uint32_t* word, std::uint32_t* scratch);
