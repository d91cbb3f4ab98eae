// Record layouts that cross between the coprocessor's memory and host calls: stat, sockaddr_in,
// descriptor sets, timeval, host and protocol entries. Coprocessor memory is read and written with
// byte copies only (records may lie at any alignment), through the word helpers below.
#include <cstring>

#include "qvcrt/convert.h"

namespace {

void put32(void* base, std::size_t offset, std::uint32_t value) {
  std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof value);
}
void put16(void* base, std::size_t offset, std::uint16_t value) {
  std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof value);
}
std::uint32_t get32(const void* base, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
  return value;
}
std::uint16_t get16(const void* base, std::size_t offset) {
  std::uint16_t value;
  std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof value);
  return value;
}
// A host value truncated to the coprocessor's 32-bit word, in its byte order.
template <typename T>
void putWord(void* base, std::size_t offset, T value) {
  put32(base, offset, convert_host_ulong(static_cast<std::uint32_t>(value)));
}

constexpr std::uint32_t kFdSetHostWords = FD_SETSIZE / 32;
static_assert(kFdSetHostWords >= kQvFdSetMaxWords, "the host set holds 32 words");

}  // namespace

void convert_host_stat(const struct stat* host, void* qvStat) {
  putWord(qvStat, 0, host->st_dev);
  putWord(qvStat, 4, host->st_ino);
  putWord(qvStat, 8, host->st_mode);
  putWord(qvStat, 12, host->st_nlink);
  putWord(qvStat, 16, host->st_uid);
  putWord(qvStat, 20, host->st_gid);
  putWord(qvStat, 24, host->st_rdev);
  putWord(qvStat, 28, host->st_size);
  putWord(qvStat, 32, host->st_atime);
  putWord(qvStat, 40, host->st_mtime);
  putWord(qvStat, 48, host->st_ctime);
  putWord(qvStat, 56, host->st_blksize);
}

void convert_vlx_sockaddr_in(const void* qvAddress, sockaddr_in* host) {
  host->sin_family = static_cast<sa_family_t>(convert_vlx_ushort(get16(qvAddress, 0)));
  host->sin_port = convert_vlx_ushort(get16(qvAddress, 2));
  std::memcpy(&host->sin_addr, static_cast<const unsigned char*>(qvAddress) + 4, 4);
}

void convert_host_sockaddr_in(const sockaddr_in* host, void* qvAddress) {
  put16(qvAddress, 0, convert_host_ushort(static_cast<std::uint16_t>(host->sin_family)));
  put16(qvAddress, 2, convert_host_ushort(host->sin_port));
  std::memcpy(static_cast<unsigned char*>(qvAddress) + 4, &host->sin_addr, 4);
}

int convert_vlx_fd_set(const void* qvSet, fd_set* host) {
  const std::uint32_t count = get32(qvSet, 0);  // as it lies in memory, by contract
  if (count > kQvFdSetMaxWords) return 0;
  FD_ZERO(host);
  for (std::uint32_t w = 0; w < count; ++w) {
    const std::uint32_t bits = convert_vlx_ulong(get32(qvSet, 4 + 4 * w));
    for (int b = 0; b < 32; ++b)
      if (bits & (1u << b)) FD_SET(static_cast<int>(32 * w + b), host);
  }
  return 1;
}

void convert_host_fd_set(const fd_set* host, void* qvSet) {
  put32(qvSet, 0, kQvFdSetMaxWords);
  for (std::uint32_t w = 0; w < kQvFdSetMaxWords; ++w) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 32; ++b)
      if (FD_ISSET(static_cast<int>(32 * w + b), host)) bits |= 1u << b;
    put32(qvSet, 4 + 4 * w, convert_host_ulong(bits));
  }
}

void convert_vlx_timeval(const void* qvTime, timeval* host) {
  host->tv_sec = static_cast<std::int32_t>(convert_vlx_ulong(get32(qvTime, 0)));
  host->tv_usec = static_cast<std::int32_t>(convert_vlx_ulong(get32(qvTime, 4)));
}

int convert_host_hostent(const hostent* host, void* qvHeader, void* qvData, std::uint32_t dataSize) {
  auto* data = static_cast<unsigned char*>(qvData);
  std::uint32_t offset = 0;
  auto fits = [&](std::uint32_t size) { return size <= dataSize && offset <= dataSize - size; };

  // 1. The name with its NUL, padded to whole words.
  put32(qvHeader, 0, convert_host_ulong(0));
  const std::size_t nameLength = host->h_name != nullptr ? std::strlen(host->h_name) : 0;
  if (nameLength > 0xFFFFFFF0u) return 0;
  const auto nameSlot = static_cast<std::uint32_t>((nameLength + 4) & ~std::size_t{3});
  if (!fits(nameSlot)) return 0;
  std::memset(data + offset, 0, nameSlot);
  if (nameLength != 0) std::memcpy(data + offset, host->h_name, nameLength);
  offset += nameSlot;

  // 2. An empty alias list.
  put32(qvHeader, 4, convert_host_ulong(offset));
  if (!fits(4)) return 0;
  put32(data, offset, 0);
  offset += 4;

  // 3. Address type, length and the address list.
  put16(qvHeader, 8, convert_host_ushort(static_cast<std::uint16_t>(host->h_addrtype)));
  put16(qvHeader, 10, convert_host_ushort(static_cast<std::uint16_t>(host->h_length)));
  put32(qvHeader, 12, convert_host_ulong(offset));

  // 4. The list: one entry for the first address, then the terminating zero. An entry without
  // addresses gets the terminator alone.
  const bool hasAddress = host->h_addr_list != nullptr && host->h_addr_list[0] != nullptr;
  if (hasAddress) {
    if (!fits(4)) return 0;
    put32(data, offset, convert_host_ulong(offset + 8));
    offset += 4;
  }
  if (!fits(4)) return 0;
  put32(data, offset, 0);
  offset += 4;

  // 5. The first address, in a slot of whole words.
  if (hasAddress) {
    const auto length = static_cast<std::uint32_t>(host->h_length < 0 ? 0 : host->h_length);
    const std::uint32_t slot = (length + 3) & ~std::uint32_t{3};
    if (!fits(slot)) return 0;
    std::memset(data + offset, 0, slot);
    std::memcpy(data + offset, host->h_addr_list[0], length);
  }
  return 1;
}

int convert_host_protoent(const protoent* host, void* qvArea, std::size_t room) {
  if (room < 5) return 0;
  put32(qvArea, 0, convert_host_ulong(static_cast<std::uint32_t>(host->p_proto)));
  auto* name = static_cast<char*>(qvArea) + 4;
  const std::size_t capacity = room - 4;  // bytes for the name and its NUL
  const char* source = host->p_name != nullptr ? host->p_name : "";
  const std::size_t length = strnlen(source, capacity);
  if (length < capacity) {
    std::memcpy(name, source, length + 1);
    return 1;
  }
  std::memcpy(name, source, capacity - 1);
  name[capacity - 1] = '\0';
  return 0;
}
