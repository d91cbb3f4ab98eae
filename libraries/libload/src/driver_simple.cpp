// The simple download driver: a fixed sequence of memory groups for a coprocessor without address
// translation.
//
// Boot code, code, initialised and zeroed data and the cache-locked groups are laid out upward from
// the SDRAM base in one fixed order; the uncached data goes downward from the top, with the stack
// start below it on a 64 KB boundary. The load image is either the memory from the base up to the
// end of the cache-locked zeroed data, or, when the boot code unpacks it, the groups that have data
// packed one after another; the boot code finds what it must move through its "___R" parameters.
//
// Choices this driver makes where the layout rules leave them open:
// - A section that falls into a group the driver does not lay out (code without data, uncached
//   code, boot code that is not cached code with data) would be neither placed nor copied. Such an
//   object is refused when it is loaded: realign returns 20 ("cannot find a download driver for
//   this object") with a report naming the section. Sections of size 0 carry nothing and are let
//   through; their groups are not part of the image (image offset -1), and neither are the (empty)
//   uncached groups of a full image.
// - cachingMode 1 keeps the caches on without locking sections: "__do_section_lock" is 0 and
//   "__cacheable_limit" is the stack start, as under mode 2. Any other mode than 0, 1 and 2 is a
//   caller's mistake: 1 ("unexpected error") with a report naming the mode, before anything is
//   defined.
// - The groups that the boot code does not move must lie in the image at the same distance from
//   the base as in memory. That holds only when the base is a multiple of their alignments, so
//   another base gives 12 ("improper alignment"), with a report naming the group.
// - Positions are computed in 64 bits: a layout that runs past 4 GiB, or uncached data larger than
//   the memory below the end, is 11 ("SDRAM too small") rather than a wrapped address. For the same
//   reason the heap/stack check compares the unwrapped values, which also makes it right for a
//   memory window that straddles 0x80000000.
#include <cstdarg>
#include <cstdint>
#include <span>

#include "download_driver.h"
#include "libstd/util.h"

namespace {

LIB_DEFINE_MSG(QVDLdMsg_UnplacedSection, LibSeverity_Fatal,
               "Section %s is in memory group 0x%x, which the simple download driver does not lay out");
LIB_DEFINE_MSG(QVDLdMsg_UnknownCachingMode, LibSeverity_Fatal, "Unknown caching mode %u (0, 1 or 2 expected)");
LIB_DEFINE_MSG(QVDLdMsg_MisalignedBase, LibSeverity_Fatal,
               "SDRAM base 0x%08x is not a multiple of the alignment 0x%x of memory group 0x%x");

enum : int {
  kBootCode = 0x21F,
  kCode = 0x1C,
  kShuffledCode = 0x21C,
  kData = 0x4,
  kZeroedData = 0x0,
  kLockedCode = 0x9C,
  kShuffledLockedCode = 0x29C,
  kLockedData = 0x84,
  kLockedZeroedData = 0x80,
  kUncachedData = 0x104,
  kUncachedZeroedData = 0x100,
};

// The groups laid out upward from the base, in their order.
constexpr int kUpward[] = {kBootCode,   kCode,          kShuffledCode, kData, kZeroedData,
                           kLockedCode, kShuffledLockedCode, kLockedData, kLockedZeroedData};
// The groups of a packed image that the boot code leaves where the host wrote them.
constexpr int kInPlaceWhenPacked[] = {kBootCode, kCode, kShuffledCode, kData};

constexpr std::uint32_t kBootCodeFlags = SECT_ATTR_0 | SECT_ATTR_1 | SECT_ATTR_7 | SECT_CODE;
constexpr std::uint32_t kLockedTextAlignment = 0x8000;
constexpr std::uint32_t kLockedDataMinimum = 64;
constexpr std::uint32_t kLockedDataAlignment = 0x4000;
constexpr std::uint32_t kStackBoundary = 0x10000;

bool laidOut(int group) {
  if (group == kUncachedData || group == kUncachedZeroedData) return true;
  for (int g : kUpward)
    if (g == group) return true;
  return false;
}

// roundup and its downward twin on unwrapped values; an alignment of 0 counts as 1.
std::uint64_t up(std::uint64_t x, std::uint32_t a) { return a <= 1 ? x : (x + a - 1) / a * a; }
std::int64_t down(std::int64_t x, std::uint32_t a) {
  if (a <= 1) return x;
  std::int64_t q = x / a;
  if (x % a != 0 && x < 0) --q;
  return q * a;
}

// Makes a report the last error text without leaving the operation, and gives code.
QVDwnLdr_Status refuse(QVDwnLdr_Status code, Lib_Msg message, ...) {
  va_list arguments;
  va_start(arguments, message);
  expProtect([&] { repVReport(message, arguments); });
  va_end(arguments);
  return code;
}

// The first section with bytes that the driver puts into group (its name for the report).
struct SectionSearch {
  QVDwnLdr_Object* object;
  int group;
  const char* name;
};

void findSectionOfGroup(ObjRepr_Section* section, Pointer data) {
  auto* search = static_cast<SectionSearch*>(data);
  if (search->name || section->size.get() == 0 || dwnld::placedEarlier(search->object, section)) return;
  if (SIMPL_driver.sectiongroup(&SIMPL_driver, search->object, section) == search->group)
    search->name = section->name.ptr();
}

QVDwnLdr_Status refuseUnplacedGroup(QVDwnLdr_Object* object, int group) {
  SectionSearch search{object, group, nullptr};
  if (object->flat) FlatObject_traverse_section_info(object->flat, findSectionOfGroup, DynLoad, Sys, &search);
  return refuse(QVDwnLdr_NoDriver, QVDLdMsg_UnplacedSection, search.name ? search.name : "(unknown)",
                static_cast<unsigned>(group));
}

}  // namespace

int SIMPL_sectiongroup(const QVDwnLdDriver*, QVDwnLdr_Object* object, const ObjRepr_Section* section) {
  const std::uint32_t flags = section->flags.get();
  int group = 0;
  if ((flags & kBootCodeFlags) == kBootCodeFlags)
    group |= 0x1 | 0x2 | 0x200;
  else if ((flags & SECT_CODE) && !object->shufflingBoot)
    group |= 0x200;
  if (flags & SECT_HAS_DATA) group |= 0x4;
  if (flags & SECT_CODE) group |= 0x8 | 0x10;
  switch (ObjRepr_cachingProp(flags)) {
    case Uncached: group |= 0x100; break;
    case CacheLocked: group |= 0x80; break;
    default: break;
  }
  return group;
}

QVDwnLdr_Status SIMPL_realign(const QVDwnLdDriver*, QVDwnLdr_Object* object) {
  const std::uint32_t* s = object->groupSize;
  std::uint32_t* a = object->groupAlignment;
  if (s[kLockedCode] != 0 || s[kShuffledLockedCode] != 0) {
    a[kLockedCode] = LCM(a[kLockedCode], kLockedTextAlignment);
    a[kLockedData] = LCM(a[kLockedData], kLockedDataMinimum);
  }
  if (s[kLockedData] != 0 || s[kLockedZeroedData] != 0)
    a[kLockedData] = dwnld::roundUp(a[kLockedData], kLockedDataAlignment);
  for (int g = 0; g < kNrOfGroups; ++g)
    if (s[g] != 0 && !laidOut(g)) return refuseUnplacedGroup(object, g);
  return QVDwnLdr_OK;
}

QVDwnLdr_Status SIMPL_get_image_size(const QVDwnLdDriver*, QVDwnLdr_Object* object, std::uint32_t* size,
                                     std::uint32_t* alignment) {
  const std::uint32_t* s = object->groupSize;
  const std::uint32_t* a = object->groupAlignment;
  *size = 0;
  *alignment = 1;
  std::uint64_t p = 0;
  if (object->doUnpack) {
    p = s[kBootCode];
    p = up(p, a[kCode]) + s[kCode];
    p = up(p, a[kShuffledCode]) + s[kShuffledCode];
    p = up(p, a[kData]) + s[kData];
    p += std::uint64_t{s[kLockedCode]} + s[kShuffledLockedCode] + s[kLockedData] + s[kUncachedData];
  } else {
    // Uncached data lives at the top of the memory, far from the rest: only a packed image can
    // carry it.
    if (s[kUncachedData] > 0 || s[kUncachedZeroedData] > 0) return QVDwnLdr_UncachedNeedsPacking;
    for (int g : kUpward) p = up(p, a[g]) + s[g];
  }
  p = up(p, 4);
  if (p > 0xFFFFFFFFu) return QVDwnLdr_SdramTooSmall;
  *size = static_cast<std::uint32_t>(p);
  *alignment = a[kBootCode] == 0 ? 1 : a[kBootCode];
  return QVDwnLdr_OK;
}

QVDwnLdr_Status SIMPL_map_memory_image(const QVDwnLdDriver*, QVDwnLdr_Object* object, std::uint32_t base,
                                       std::uint32_t end, std::uint32_t cachingMode, std::uint32_t mmioBase) {
  if (cachingMode > 2) return refuse(QVDwnLdr_UnexpectedError, QVDLdMsg_UnknownCachingMode, cachingMode);
  const std::uint32_t* s = object->groupSize;
  const std::uint32_t* a = object->groupAlignment;
  std::uint32_t* A = object->groupPosition;
  std::int32_t* I = object->groupImageOffset;

  const std::span<const int> inPlace = object->doUnpack ? std::span<const int>(kInPlaceWhenPacked) : kUpward;
  for (int g : inPlace)
    if (a[g] > 1 && base % a[g] != 0)
      return refuse(QVDwnLdr_ImproperAlignment, QVDLdMsg_MisalignedBase, base, a[g], static_cast<unsigned>(g));

  // Upward from the base.
  std::uint64_t position[kNrOfGroups] = {};
  position[kBootCode] = base;
  std::uint64_t next = std::uint64_t{base} + s[kBootCode];
  for (int g : kUpward) {
    if (g == kBootCode) continue;
    position[g] = up(next, a[g]);
    next = position[g] + s[g];
  }
  std::uint64_t heap = up(next, 4);
  if (s[kLockedData] != 0 || s[kLockedZeroedData] != 0) heap = up(heap, kLockedDataMinimum);

  // Downward from the top.
  const std::int64_t uncachedZeroed = down(std::int64_t{end} - s[kUncachedZeroedData], a[kUncachedZeroedData]);
  const std::int64_t uncached = down(uncachedZeroed - s[kUncachedData], a[kUncachedData]);
  const std::int64_t stack = down(uncached, kStackBoundary);
  position[kUncachedZeroedData] = static_cast<std::uint64_t>(uncachedZeroed);
  position[kUncachedData] = static_cast<std::uint64_t>(uncached);
  for (int g = 0; g < kNrOfGroups; ++g)
    if (laidOut(g)) A[g] = static_cast<std::uint32_t>(position[g]);

  const std::uint32_t heap32 = static_cast<std::uint32_t>(heap);
  const std::uint32_t stack32 = static_cast<std::uint32_t>(stack);
  const std::uint32_t text = s[kShuffledCode] > s[kCode] ? s[kShuffledCode] : s[kCode];
  const std::uint32_t lockedText = s[kShuffledLockedCode] > s[kLockedCode] ? s[kShuffledLockedCode] : s[kLockedCode];

  // Modes 0 and 2 lock the sections, with the cacheable limit at the base or at the stack; mode 1
  // locks nothing and keeps the limit of mode 2.
  const std::uint32_t lock = cachingMode == 1 ? 0 : 1;
  const std::uint32_t limit = cachingMode == 0 ? base : stack32;

  const struct {
    const char* name;
    std::uint32_t value;
  } symbols[] = {
      {"__do_section_lock", lock},
      {"__locked_data_size", static_cast<std::uint32_t>(up(heap - position[kLockedData], kLockedDataMinimum))},
      {"__locked_text_size", lockedText},
      {"__cacheable_limit", limit},
      {"__locked_data_addr", A[kLockedData]},
      {"__locked_text_addr", A[kLockedCode]},
      {"___Rzud_len", s[kUncachedZeroedData]},
      {"___Rud_len", s[kUncachedData]},
      {"___Rzld_len", s[kLockedZeroedData]},
      {"___Rld_len", s[kLockedData]},
      {"___Rlt_len", lockedText},
      {"___Rt_len", text},
      {"___Rzc_len", s[kZeroedData]},
      {"___Rzud_mbase", A[kUncachedZeroedData]},
      {"___Rud_mbase", A[kUncachedData]},
      {"___Rzld_mbase", A[kLockedZeroedData]},
      {"___Rld_mbase", A[kLockedData]},
      {"___Rlt_mbase", A[kLockedCode]},
      {"___Rt_mbase", A[kCode]},
      {"___Rzc_mbase", A[kZeroedData]},
      {"__begin_stack_init", stack32},
      {"__begin_heap_init", heap32},
      {"__MMIO_base_init", mmioBase},
      {"__phys_MMIO_base_init", mmioBase},
  };
  for (const auto& symbol : symbols) dwnld::resolveSymbol(object, symbol.name, symbol.value);

  for (int g = 0; g < kNrOfGroups; ++g) object->groupAddress[g] = A[g];

  if (static_cast<std::int64_t>(heap) >= stack) return QVDwnLdr_SdramTooSmall;

  // Groups the driver does not lay out hold no bytes (realign refused them) and are not in the image.
  // Nor are the uncached groups of a full image, which are empty (get_image_size refuses others).
  for (int g = 0; g < kNrOfGroups; ++g) I[g] = -1;
  if (!object->doUnpack) {
    for (int g : kUpward) I[g] = static_cast<std::int32_t>(A[g] - base);
  } else {
    // The groups in place first, then those that the boot code moves, without gaps.
    std::uint64_t offset = 0;
    for (int g : kInPlaceWhenPacked) {
      offset = up(offset, a[g]);
      I[g] = static_cast<std::int32_t>(offset);
      offset += s[g];
    }
    for (int g : {kLockedCode, kShuffledLockedCode, kLockedData, kUncachedData}) {
      I[g] = static_cast<std::int32_t>(offset);
      offset += s[g];
    }
  }

  dwnld::resolveSymbol(object, "___Rlt_ibase", base + static_cast<std::uint32_t>(I[kLockedCode]));
  dwnld::resolveSymbol(object, "___Rld_ibase", base + static_cast<std::uint32_t>(I[kLockedData]));
  dwnld::resolveSymbol(object, "___Rud_ibase",
                       object->doUnpack ? base + static_cast<std::uint32_t>(I[kUncachedData]) : A[kUncachedData]);
  return QVDwnLdr_OK;
}

QVDwnLdr_Status SIMPL_map_load_image(const QVDwnLdDriver*, QVDwnLdr_Object*, std::uint8_t*, std::uint32_t) {
  return QVDwnLdr_OK;
}

QVDwnLdr_Status SIMPL_close(const QVDwnLdDriver*, QVDwnLdr_Object*) { return QVDwnLdr_OK; }

const QVDwnLdDriver SIMPL_driver = {
    SIMPL_sectiongroup, SIMPL_realign, SIMPL_get_image_size, SIMPL_map_memory_image, SIMPL_map_load_image, SIMPL_close,
};
