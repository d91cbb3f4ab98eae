// The MMU download driver: every non-empty memory group at a physical address in SDRAM and a
// virtual one in one of the coprocessor's four address segments.
//
// Physically the groups follow one another in ascending group number behind the boot code (0x21F)
// and its data (0x7), every address tagged with 0x80000000. Virtually, groups with attribute bits 0
// and 1 stay in the unmapped segments (cached 0x8..., or uncached 0xA... for uncached ones); the
// others get mapped addresses, the kernel's (0xC...) for attribute 0 alone and the user's
// otherwise. A mapped group keeps the offset of its physical address within a window of two to four
// times its size (vmpos), so that the boot code can map it with the few large pages that cover it.
// A packed load image carries the boot code, its data and the groups with data, and ends in an
// unpack table through which the boot code moves those groups into place and clears the others.
//
// Choices this driver makes where the layout rules leave them open:
// - The groups that the boot code does not move must lie in the image at the same distance from the
//   boot code as in memory, which holds only when its start is a multiple of their alignments;
//   otherwise 12 ("improper alignment"), with a report naming the group.
// - Positions are computed in 64 bits: a layout that runs past 4 GiB is 11 ("SDRAM too small")
//   rather than a wrapped address.
// - Empty groups other than 0x21F and 0x7 are not laid out: their image offset is -1.
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "download_driver.h"
#include "libstd/util.h"

namespace {

LIB_DEFINE_MSG(QVDLdMsg_MisalignedBase, LibSeverity_Fatal,
               "SDRAM base 0x%08x is not a multiple of the alignment 0x%x of memory group 0x%x");

constexpr int kBootCode = 0x21F;
constexpr int kBootData = 0x7;

constexpr std::uint32_t kBootCodeFlags = SECT_ATTR_0 | SECT_ATTR_1 | SECT_ATTR_7 | SECT_CODE;
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint32_t kKernelSegmentBits = 0xE0000000;
constexpr std::uint32_t kPhysicalAddressBits = 0x1FFFFFFF;
constexpr std::uint32_t kCachedUnmapped = 0x80000000;
constexpr std::uint32_t kUncachedUnmapped = 0xA0000000;
constexpr std::uint32_t kKernelMapped = 0xC0000000;
constexpr std::uint32_t kUserStart = 0x100000;
constexpr std::uint32_t kKernelStart = 0x200000;
constexpr std::uint32_t kMappedMmioBase = 0xC0000000;
constexpr std::uint32_t kEntryWords = 5;
constexpr std::uint32_t kEntrySize = 4 * kEntryWords;

// A group laid out behind the boot code and its data: one with bytes.
bool placedGroup(const QVDwnLdr_Object* object, int g) {
  return g != kBootCode && g != kBootData && object->groupSize[g] > 0;
}

// A group whose bytes lie in the image at the same distance from the boot code as in memory: the
// boot data (when it is not empty in a packed image) and, in a full image, every placed group.
bool fixedInImage(const QVDwnLdr_Object* object, int g) {
  if (g == kBootData) return !object->doUnpack || object->groupSize[g] > 0;
  return !object->doUnpack && placedGroup(object, g);
}

std::uint64_t up(std::uint64_t x, std::uint64_t a) { return a <= 1 ? x : (x + a - 1) / a * a; }

// A virtual address at or above cursor with the same offset as the physical address within a
// window of twice the size's power of two, rounded up to the alignment.
std::uint64_t vmpos(std::uint64_t cursor, std::uint32_t alignment, std::uint32_t address, std::uint32_t size) {
  const std::uint64_t window = std::uint64_t{2} << std::bit_width(size);
  return up(up(cursor, window) + address % window, alignment);
}

QVDwnLdr_Status refuse(QVDwnLdr_Status code, Lib_Msg message, ...) {
  va_list arguments;
  va_start(arguments, message);
  expProtect([&] { repVReport(message, arguments); });
  va_end(arguments);
  return code;
}

std::uint32_t loadWord(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

}  // namespace

int MMU_sectiongroup(const QVDwnLdDriver*, QVDwnLdr_Object* object, const ObjRepr_Section* section) {
  const std::uint32_t flags = section->flags.get();
  int group = 0;
  if (flags & SECT_ATTR_0) group |= 0x1;
  if (flags & SECT_ATTR_1) group |= 0x2;
  if ((flags & kBootCodeFlags) == kBootCodeFlags || ((flags & SECT_CODE) && !object->shufflingBoot)) group |= 0x200;
  if (flags & SECT_HAS_DATA) group |= 0x4;
  if (flags & SECT_CODE) group |= 0x10;
  if (flags & (SECT_CODE | SECT_ATTR_5)) group |= 0x8;
  if (flags & SECT_ATTR_6) group |= 0x40;
  if (ObjRepr_cachingProp(flags) == Uncached) group |= 0x100;
  return group;
}

// Every group starts on a page of its own.
QVDwnLdr_Status MMU_realign(const QVDwnLdDriver*, QVDwnLdr_Object* object) {
  for (std::uint32_t& alignment : object->groupAlignment) alignment = LCM(alignment, kPageSize);
  return QVDwnLdr_OK;
}

QVDwnLdr_Status MMU_get_image_size(const QVDwnLdDriver*, QVDwnLdr_Object* object, std::uint32_t* size,
                                   std::uint32_t* alignment) {
  const std::uint32_t* s = object->groupSize;
  const std::uint32_t* a = object->groupAlignment;
  *size = 0;
  *alignment = 1;
  std::uint64_t p = up(s[kBootCode], a[kBootData]) + s[kBootData];
  std::uint64_t count = 0;
  for (int g = 0; g < kNrOfGroups; ++g) {
    if (!placedGroup(object, g)) continue;
    ++count;
    if (!object->doUnpack)
      p = up(p, a[g]) + s[g];
    else if (g & 0x4)
      p += s[g];
  }
  p = up(p, 4);
  if (object->doUnpack) p += kEntrySize * count;
  if (p > 0xFFFFFFFFu) return QVDwnLdr_SdramTooSmall;
  *size = static_cast<std::uint32_t>(p);
  *alignment = a[kBootCode] == 0 ? 1 : a[kBootCode];
  return QVDwnLdr_OK;
}

QVDwnLdr_Status MMU_map_memory_image(const QVDwnLdDriver*, QVDwnLdr_Object* object, std::uint32_t base,
                                     std::uint32_t end, std::uint32_t, std::uint32_t mmioBase) {
  if (!object->doUnpack && object->shufflingBoot) return QVDwnLdr_ShufflingBootNeedsUnpacking;
  if ((base & kKernelSegmentBits) || ((end - 1) & kKernelSegmentBits)) return QVDwnLdr_KernelSegmentBits;
  const std::uint32_t* s = object->groupSize;
  const std::uint32_t* a = object->groupAlignment;
  std::uint32_t* A = object->groupPosition;
  std::uint32_t* V = object->groupAddress;
  std::int32_t* I = object->groupImageOffset;

  const std::uint64_t start = up(base, a[kBootCode]);
  for (int g = 0; g < kNrOfGroups; ++g) {
    if (fixedInImage(object, g) && a[g] > 1 && start % a[g] != 0)
      return refuse(QVDwnLdr_ImproperAlignment, QVDLdMsg_MisalignedBase, static_cast<std::uint32_t>(start), a[g],
                    static_cast<unsigned>(g));
  }

  A[kBootCode] = V[kBootCode] = static_cast<std::uint32_t>(start) | kCachedUnmapped;
  std::uint64_t p = up(start + s[kBootCode], a[kBootData]);
  A[kBootData] = V[kBootData] = static_cast<std::uint32_t>(p) | kCachedUnmapped;
  p += s[kBootData];

  std::uint64_t user = kUserStart, kernel = kKernelStart;
  for (int g = 0; g < kNrOfGroups; ++g) {
    if (!placedGroup(object, g)) continue;
    const std::uint64_t q = up(p, a[g]);
    A[g] = static_cast<std::uint32_t>(q) | kCachedUnmapped;
    switch (g & 0x183) {
      case 0x3:
      case 0x83: V[g] = static_cast<std::uint32_t>(q) | kCachedUnmapped; break;
      case 0x103: V[g] = static_cast<std::uint32_t>(q) | kUncachedUnmapped; break;
      default:
        if (!(g & 0x1) || (g & 0x2)) {
          user = vmpos(user, a[g], A[g], s[g]);
          V[g] = static_cast<std::uint32_t>(user);
          user += s[g];
        } else {
          const std::uint64_t t = vmpos(kernel, a[g], A[g], s[g]);
          V[g] = static_cast<std::uint32_t>(t) | kKernelMapped;
          kernel = t + s[g];
        }
        break;
    }
    p = q + s[g];
  }

  const std::uint64_t heap = up(p, kPageSize);
  const std::uint32_t stack = end & ~(kPageSize - 1);
  dwnld::resolveSymbol(object, "__begin_stack_init", stack | kCachedUnmapped);
  dwnld::resolveSymbol(object, "__begin_heap_init", static_cast<std::uint32_t>(heap) | kCachedUnmapped);
  dwnld::resolveSymbol(object, "__MMIO_base_init", kMappedMmioBase);
  dwnld::resolveSymbol(object, "__phys_MMIO_base_init", mmioBase);
  if (heap >= stack) return QVDwnLdr_SdramTooSmall;

  for (int g = 0; g < kNrOfGroups; ++g) I[g] = -1;
  if (!object->doUnpack) {
    for (int g = 0; g < kNrOfGroups; ++g)
      if (g == kBootCode || g == kBootData || placedGroup(object, g))
        I[g] = static_cast<std::int32_t>((A[g] & kPhysicalAddressBits) - (A[kBootCode] & kPhysicalAddressBits));
    dwnld::resolveSymbol(object, "___Runpack_section_table", 0xFFFFFFFF);
    dwnld::resolveSymbol(object, "___Runpack_section_amount", 0);
    return QVDwnLdr_OK;
  }
  // Packed: the boot code and its data as in memory, then the groups with data one after another;
  // the groups without data are only cleared, from the table.
  I[kBootCode] = 0;
  std::uint64_t x = up(s[kBootCode], a[kBootData]);
  I[kBootData] = static_cast<std::int32_t>(x);
  x += s[kBootData];
  std::uint32_t count = 0;
  for (int g = 0; g < kNrOfGroups; ++g) {
    if (!placedGroup(object, g)) continue;
    ++count;
    if (g & 0x4) {
      I[g] = static_cast<std::int32_t>(x);
      x += s[g];
    }
  }
  const std::uint32_t table = static_cast<std::uint32_t>(up(x, 4));
  dwnld::resolveSymbol(object, "___Runpack_section_table", (base + table) | kCachedUnmapped);
  dwnld::resolveSymbol(object, "___Runpack_section_amount", count);
  object->unpackTableOffset = table;
  return QVDwnLdr_OK;
}

// The unpack table: one entry per group the boot code moves, sorted by where its bytes are in the
// loaded image, in the coprocessor's byte order.
QVDwnLdr_Status MMU_map_load_image(const QVDwnLdDriver*, QVDwnLdr_Object* object, std::uint8_t* image,
                                   std::uint32_t imageSize) {
  if (!object->doUnpack) return QVDwnLdr_OK;
  std::uint64_t count = 0;
  for (int g = 0; g < kNrOfGroups; ++g)
    if (placedGroup(object, g)) ++count;
  const std::uint64_t offset = object->unpackTableOffset;
  if (offset > imageSize || kEntrySize * count > imageSize - offset) return QVDwnLdr_UnexpectedError;

  // Each entry goes to the end and moves towards the front past every entry whose bytes come later.
  std::uint8_t* table = image + offset;
  auto entry = [&](std::uint32_t i) { return table + kEntrySize * i; };
  std::uint32_t n = 0;
  for (int g = 0; g < kNrOfGroups; ++g) {
    if (!placedGroup(object, g)) continue;
    const std::uint32_t words[kEntryWords] = {
        static_cast<std::uint32_t>(object->groupImageOffset[g]) + object->groupPosition[kBootCode],
        object->groupPosition[g], object->groupAddress[g], object->groupSize[g], static_cast<std::uint32_t>(g)};
    std::memcpy(entry(n), words, kEntrySize);
    for (std::uint32_t j = n; j > 0 && loadWord(entry(j)) < loadWord(entry(j - 1)); --j) {
      std::fputs("Report To Brannick\n", stdout);
      std::uint8_t swap[kEntrySize];
      std::memcpy(swap, entry(j), kEntrySize);
      std::memcpy(entry(j), entry(j - 1), kEntrySize);
      std::memcpy(entry(j - 1), swap, kEntrySize);
    }
    ++n;
  }

  const bool little = object->endian == LittleEndian;
  for (std::uint32_t w = 0; w < kEntryWords * n; ++w) {
    std::uint8_t* at = table + 4 * w;
    const std::uint32_t value = loadWord(at);
    for (int b = 0; b < 4; ++b) at[little ? b : 3 - b] = static_cast<std::uint8_t>(value >> (8 * b));
  }
  return QVDwnLdr_OK;
}

QVDwnLdr_Status MMU_close(const QVDwnLdDriver*, QVDwnLdr_Object*) { return QVDwnLdr_OK; }

const QVDwnLdDriver MMU_driver = {
    MMU_sectiongroup, MMU_realign, MMU_get_image_size, MMU_map_memory_image, MMU_map_load_image, MMU_close,
};
