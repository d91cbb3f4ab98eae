// The simple download driver: memory groups, alignment rules, image sizes, both layouts with the
// download parameters they define, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_test_support.h"
#include "libasm/shuffle.h"

namespace {

using namespace loadtest;

// The memory window that map() lays out by default is 1 MiB, from kBase up to kEnd. In a full
// image the stack begins at kEnd and the cacheable limit is kEnd.
constexpr std::uint32_t kBase = 0x10000000;
constexpr std::uint32_t kEnd = 0x10100000;
// The download parameters __MMIO_base_init and __phys_MMIO_base_init both come out equal to this
// value.
constexpr std::uint32_t kMmio = 0xEFE00000;
// Boot code needs attributes 0, 1 and 7 together with the code flag. With data it falls into group
// 0x21F, whose alignment becomes the image alignment.
constexpr std::uint32_t kBoot = SECT_ATTR_0 | SECT_ATTR_1 | SECT_ATTR_7 | SECT_CODE;

struct Expected {
  const char* name;
  std::uint32_t value;
};

// Each expected parameter must be defined as an absolute symbol with exactly this value. An
// undefined one reads as nullopt and fails against the wrapped value. The trace names the
// parameter that differs.
void expectParameters(QVDwnLdr_Object* object, const std::vector<Expected>& expected) {
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(parameter(object, e.name), std::optional<std::uint32_t>(e.value));
  }
}

// An object declaring every driver parameter, laid out by the simple driver.
struct SimpleObject : Loaded {
  // The declared parameters do not include ___Renable_mmu, so loading must pick the simple driver.
  // Nothing is mapped yet: the tests set the groups themselves and then call map().
  SimpleObject() : Loaded(parameterObject(kDriverParameters)) {
    EXPECT_EQ(status(), QVDwnLdr_OK);
    EXPECT_EQ(get()->driver, &SIMPL_driver);
  }
  // Calls the driver's entry directly rather than going through the downloader. Caching mode 2
  // defaults to section locking on, with the cacheable limit at end.
  QVDwnLdr_Status map(std::uint32_t base = kBase, std::uint32_t end = kEnd, std::uint32_t cachingMode = 2) {
    return SIMPL_driver.map_memory_image(&SIMPL_driver, get(), base, end, cachingMode, kMmio);
  }
  // Fills size and alignment the same way get_image_size does, as the ImageSizes test checks.
  QVDwnLdr_Status imageSize(std::uint32_t* size, std::uint32_t* alignment) {
    return SIMPL_driver.get_image_size(&SIMPL_driver, get(), size, alignment);
  }
};

// Every group the driver lays out upward, with sizes and alignments that make each step visible.
const std::vector<GroupSetting> kUpwardGroups = {
    {0x21F, 0x30, 0x10},   {0x1C, 0x10, 0x40},   {0x21C, 0x24, 4}, {0x4, 0x5, 4},
    {0x0, 0x8, 8},         {0x9C, 0x100, 0x8000}, {0x84, 0x20, 0x4000}, {0x80, 0x11, 4},
};

// Adds uncached data (0x104, 0x40 bytes) and uncached zeroed data (0x100, 0x1010 bytes, aligned to
// 0x1000). The vector is taken by value, so kUpwardGroups stays as it is. A full image with
// uncached groups is refused with UncachedNeedsPacking, so this is used only with doUnpack set.
std::vector<GroupSetting> withUncached(std::vector<GroupSetting> groups) {
  groups.push_back({0x104, 0x40, 0x10});
  groups.push_back({0x100, 0x1010, 0x1000});
  return groups;
}

// Loading alone defines only the two unpack-section parameters, as 0xFFFFFFFF. Every other
// parameter stays undefined until a layout is mapped.
TEST(SimpleDriver, SelectionGivesTheMmuParametersTheirNeutralValues) {
  SimpleObject object;
  for (const std::string& name : kDriverParameters) {
    SCOPED_TRACE(name);
    // Only these two parameters hold a value right after loading.
    const bool mmuOnly = name == "___Runpack_section_table" || name == "___Runpack_section_amount";
    EXPECT_EQ(parameter(object.get(), name.c_str()), mmuOnly ? std::optional<std::uint32_t>(0xFFFFFFFF) : std::nullopt);
  }
}

// The group numbers can be read off the cases: cache locking adds 0x80, being uncached adds 0x100,
// and carrying data adds 0x4. Attributes change nothing for data, and attributes 0 and 1 alone do
// not make boot code. For plain code a shuffling boot clears the 0x200 bit, which boot code keeps
// either way.
TEST(SimpleDriver, SectionGroups) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    int group;                // when the object is not a shuffling boot
    int groupShufflingBoot;   // when it is
  } const cases[] = {
      {"boot code", kBoot | SECT_HAS_DATA, 0x21F, 0x21F},
      {"boot code without data", kBoot, 0x21B, 0x21B},
      {"cache-locked boot code", kBoot | SECT_HAS_DATA | SECT_CACHE_LOCKED, 0x29F, 0x29F},
      {"code", SECT_CODE | SECT_HAS_DATA, 0x21C, 0x1C},
      {"code with attributes 0 and 1 only", SECT_CODE | SECT_HAS_DATA | SECT_ATTR_0 | SECT_ATTR_1, 0x21C, 0x1C},
      {"code without data", SECT_CODE, 0x218, 0x18},
      {"cache-locked code", SECT_CODE | SECT_HAS_DATA | SECT_CACHE_LOCKED, 0x29C, 0x9C},
      {"uncached code", SECT_CODE | SECT_HAS_DATA | SECT_UNCACHED, 0x31C, 0x11C},
      {"data", SECT_HAS_DATA, 0x4, 0x4},
      {"data with every attribute", SECT_HAS_DATA | SECT_ATTR_0 | SECT_ATTR_1 | SECT_ATTR_2 | SECT_ATTR_5 |
                                        SECT_ATTR_6 | SECT_ATTR_7, 0x4, 0x4},
      {"zeroed data", 0, 0x0, 0x0},
      {"cache-locked data", SECT_HAS_DATA | SECT_CACHE_LOCKED, 0x84, 0x84},
      {"cache-locked zeroed data", SECT_CACHE_LOCKED, 0x80, 0x80},
      {"uncached data", SECT_HAS_DATA | SECT_UNCACHED, 0x104, 0x104},
      {"uncached zeroed data", SECT_UNCACHED, 0x100, 0x100},
  };
  // One descriptor object serves every case, because sectiongroup reads only shufflingBoot from
  // it, and that is set before each call.
  QVDwnLdr_Object object{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ObjRepr_Section section = sectionWithFlags(c.flags);
    object.shufflingBoot = 0;
    EXPECT_EQ(SIMPL_driver.sectiongroup(&SIMPL_driver, &object, &section), c.group);
    object.shufflingBoot = 1;
    EXPECT_EQ(SIMPL_driver.sectiongroup(&SIMPL_driver, &object, &section), c.groupShufflingBoot);
  }
}

// Locked code (0x9C, counted when 0x9C or 0x29C has bytes) gets the least common multiple of its
// alignment and 0x8000. For example, 3 gives 0x18000. Locked data (0x84, counted when 0x84 or 0x80
// has bytes) then becomes at least 0x4000, with 0x6000 going to 0x8000. If only locked code is
// present, locked data gets the least common multiple with 64, so 48 becomes 192.
TEST(SimpleDriver, RealignForCacheLocking) {
  struct Case {
    const char* what;
    std::vector<GroupSetting> groups;
    std::uint32_t lockedText, lockedData;  // alignments of 0x9C and 0x84 afterwards
  } const cases[] = {
      {"nothing locked", {{0x1C, 0x10, 4}, {0x9C, 0, 4}, {0x84, 0, 8}}, 4, 8},
      {"locked code", {{0x9C, 0x10, 4}, {0x84, 0, 8}}, 0x8000, 64},
      {"locked shuffled code", {{0x29C, 0x10, 4}, {0x84, 0, 8}}, 0x8000, 64},
      {"a least common multiple, not a maximum", {{0x9C, 0x10, 3}, {0x84, 0, 48}}, 0x18000, 192},
      {"locked code and data", {{0x9C, 0x10, 4}, {0x84, 0x10, 8}}, 0x8000, 0x4000},
      {"locked zeroed data only", {{0x9C, 0, 4}, {0x80, 0x10, 4}, {0x84, 0, 8}}, 4, 0x4000},
      {"locked data rounded up, not multiplied", {{0x84, 0x10, 0x6000}}, 1, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QVDwnLdr_Object object{};
    setGroups(&object, c.groups);
    // Setting 0x29C to a known 4 in every case lets the check below show that realign leaves the
    // shuffled locked-code group's alignment untouched.
    object.groupAlignment[0x29C] = 4;
    ASSERT_EQ(SIMPL_driver.realign(&SIMPL_driver, &object), QVDwnLdr_OK);
    EXPECT_EQ(object.groupAlignment[0x9C], c.lockedText);
    EXPECT_EQ(object.groupAlignment[0x84], c.lockedData);
    EXPECT_EQ(object.groupAlignment[0x29C], 4u);
  }
}

// Full image trace: the groups end at 0xC031 (0x80 starts at 0xC020 and holds 0x11 bytes), which
// rounds up to the word 0xC034. Packed trace: after 0x4 ends at 0x79, the moved groups follow with
// no alignment padding. 0x9C runs to 0x179, 0x84 to 0x199 and 0x104 to 0x1D9, which rounds to
// 0x1DC. The alignment reported is that of the boot group 0x21F.
TEST(SimpleDriver, ImageSizes) {
  struct Case {
    const char* what;
    std::vector<GroupSetting> groups;
    int doUnpack;
    QVDwnLdr_Status result;
    std::uint32_t size, alignment;
  } const cases[] = {
      {"full image: every upward group with its alignment", kUpwardGroups, 0, QVDwnLdr_OK, 0xC034, 0x10},
      {"packed: groups with data, the moved ones unaligned", withUncached(kUpwardGroups), 1, QVDwnLdr_OK, 0x1DC,
       0x10},
      {"packed image leaves out the zeroed groups",
       {{0x21F, 4, 4}, {0x0, 0x100, 4}, {0x80, 0x100, 4}, {0x100, 0x100, 4}}, 1, QVDwnLdr_OK, 4, 4},
      {"rounded up to whole words", {{0x21F, 0x31, 8}}, 0, QVDwnLdr_OK, 0x34, 8},
      {"uncached data in a full image", {{0x21F, 4, 4}, {0x104, 4, 4}}, 0, QVDwnLdr_UncachedNeedsPacking, 0, 1},
      {"uncached zeroed data in a full image", {{0x21F, 4, 4}, {0x100, 4, 4}}, 0, QVDwnLdr_UncachedNeedsPacking, 0, 1},
      {"beyond 4 GiB", {{0x21F, 0xFFFFFFF0, 4}, {0x4, 0x20, 4}}, 0, QVDwnLdr_SdramTooSmall, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QVDwnLdr_Object object{};
    setGroups(&object, c.groups);
    object.doUnpack = c.doUnpack;
    // Starting both outputs at 77 shows that they are written in every case. A refusal leaves size
    // 0 and alignment 1.
    std::uint32_t size = 77, alignment = 77;
    EXPECT_EQ(SIMPL_driver.get_image_size(&SIMPL_driver, &object, &size, &alignment), c.result);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(alignment, c.alignment);
  }
}

// Every group that is part of the image must lie inside the size the driver reports for it.
void expectGroupsInsideImage(SimpleObject& object) {
  // The image size is computed from the same group settings that map() used, so every placed group
  // must fit inside it.
  std::uint32_t size = 0, alignment = 0;
  ASSERT_EQ(object.imageSize(&size, &alignment), QVDwnLdr_OK);
  for (int g = 0; g < kNrOfGroups; ++g) {
    const std::int32_t offset = object->groupImageOffset[g];
    // Groups left out of the image (offset -1) and empty groups do not have to fit.
    if (offset == -1 || object->groupSize[g] == 0) continue;
    SCOPED_TRACE(g);
    // The sum is taken in 64 bits, so a large offset plus size cannot wrap around and pass the
    // check by accident.
    EXPECT_LE(std::uint64_t(std::uint32_t(offset)) + object->groupSize[g], size);
  }
}

// Trace with the default window: 0x1C is aligned to 0x40 and ends at 0x50. 0x21C follows at 0x50
// and runs to 0x74. 0x0 is aligned to 8 and starts at 0x80. 0x9C is aligned to 0x8000, and 0x29C
// sits right after its 0x100 bytes. 0x84 is aligned to 0x4000. The empty uncached groups sit at
// kEnd.
TEST(SimpleDriver, FullImageLayout) {
  SimpleObject object;
  setGroups(object.get(), kUpwardGroups);
  ASSERT_EQ(object.map(), QVDwnLdr_OK);

  struct Placement {
    int group;
    std::uint32_t position;
  } const placements[] = {
      {0x21F, 0x10000000}, {0x1C, 0x10000040}, {0x21C, 0x10000050}, {0x4, 0x10000074},
      {0x0, 0x10000080},   {0x9C, 0x10008000}, {0x29C, 0x10008100}, {0x84, 0x1000C000},
      {0x80, 0x1000C020},  {0x104, kEnd},      {0x100, kEnd},
  };
  for (const Placement& p : placements) {
    SCOPED_TRACE(p.group);
    EXPECT_EQ(object->groupPosition[p.group], p.position);
    // The (empty) uncached groups are not part of a full image.
    EXPECT_EQ(object->groupImageOffset[p.group], p.group & 0x100 ? -1 : std::int32_t(p.position - kBase));
  }
  // In a full image every group's image address equals its position in memory.
  for (int g = 0; g < kNrOfGroups; ++g) ASSERT_EQ(object->groupAddress[g], object->groupPosition[g]) << g;
  EXPECT_EQ(object->groupImageOffset[0x218], -1);  // a group this driver does not lay out

  // With no uncached data the stack and cacheable limit begin at kEnd, and each image base equals
  // its memory base. The locked data size of 0x40 spans from 0x1000C000 up to the heap, covering
  // 0x84 and 0x80.
  expectParameters(object.get(), {
      {"__do_section_lock", 1},          {"__locked_data_size", 0x40},        {"__locked_text_size", 0x100},
      {"__cacheable_limit", kEnd},       {"__locked_data_addr", 0x1000C000},  {"__locked_text_addr", 0x10008000},
      {"___Rzud_len", 0},                {"___Rud_len", 0},                   {"___Rzld_len", 0x11},
      {"___Rld_len", 0x20},              {"___Rlt_len", 0x100},               {"___Rt_len", 0x24},
      {"___Rzc_len", 8},                 {"___Rzud_mbase", kEnd},             {"___Rud_mbase", kEnd},
      {"___Rzld_mbase", 0x1000C020},     {"___Rld_mbase", 0x1000C000},        {"___Rlt_mbase", 0x10008000},
      {"___Rt_mbase", 0x10000040},       {"___Rzc_mbase", 0x10000080},        {"__begin_stack_init", kEnd},
      {"__begin_heap_init", 0x1000C040}, {"__MMIO_base_init", kMmio},         {"__phys_MMIO_base_init", kMmio},
      {"___Rlt_ibase", 0x10008000},      {"___Rld_ibase", 0x1000C000},        {"___Rud_ibase", kEnd},
  });
  expectGroupsInsideImage(object);
}

// Same group settings as FullImageLayout plus uncached data. doUnpack is set on the object before
// mapping, so the packed layout is chosen.
TEST(SimpleDriver, PackedImageLayout) {
  SimpleObject object;
  setGroups(object.get(), withUncached(kUpwardGroups));
  object->doUnpack = 1;
  ASSERT_EQ(object.map(), QVDwnLdr_OK);

  // In memory as in the full layout; the uncached groups from the top down.
  EXPECT_EQ(object->groupPosition[0x84], 0x1000C000u);
  // The uncached groups are placed from the top down. 0x10100000 minus 0x1010 is 0x100FEFF0,
  // aligned down to 0x1000 gives 0x100FE000. Then 0x104's 0x40 bytes start 0x40 lower.
  EXPECT_EQ(object->groupPosition[0x100], 0x100FE000u);
  EXPECT_EQ(object->groupPosition[0x104], 0x100FDFC0u);
  struct Offset {
    int group;
    std::int32_t offset;
  } const offsets[] = {
      {0x21F, 0},    {0x1C, 0x40},   {0x21C, 0x50}, {0x4, 0x74},  {0x9C, 0x79},
      {0x29C, 0x179}, {0x84, 0x179}, {0x104, 0x199}, {0x0, -1},   {0x80, -1}, {0x100, -1},
  };
  for (const Offset& o : offsets) {
    SCOPED_TRACE(o.group);
    EXPECT_EQ(object->groupImageOffset[o.group], o.offset);
  }
  // The stack and cacheable limit are the start of 0x104 (0x100FDFC0) rounded down to 64 KB, which
  // gives 0x100F0000. Each image base is kBase plus that group's packed offset.
  expectParameters(object.get(), {
      {"___Rzud_len", 0x1010},          {"___Rud_len", 0x40},             {"___Rzud_mbase", 0x100FE000},
      {"___Rud_mbase", 0x100FDFC0},     {"__begin_stack_init", 0x100F0000}, {"__cacheable_limit", 0x100F0000},
      {"__begin_heap_init", 0x1000C040}, {"___Rlt_ibase", kBase + 0x79},  {"___Rld_ibase", kBase + 0x179},
      {"___Rud_ibase", kBase + 0x199},
  });
  expectGroupsInsideImage(object);
}

// Mode 0 keeps locking but makes nothing cacheable above kBase. Mode 1 turns locking off. Any
// other value is refused before any parameter is defined.
TEST(SimpleDriver, CachingModes) {
  struct Case {
    std::uint32_t mode;
    QVDwnLdr_Status result;
    std::optional<std::uint32_t> lock, limit;
  } const cases[] = {
      {0, QVDwnLdr_OK, 1, kBase},
      {1, QVDwnLdr_OK, 0, kEnd},  // cacheable up to the stack, as in mode 2
      {2, QVDwnLdr_OK, 1, kEnd},
      {3, QVDwnLdr_UnexpectedError, std::nullopt, std::nullopt},
      {0xFFFFFFFF, QVDwnLdr_UnexpectedError, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case maps a fresh object, so the undefined parameters checked after a refusal cannot
    // have been defined by an earlier case.
    SimpleObject object;
    setGroups(object.get(), {{0x21F, 0x100, 4}});
    repClearLastFatalReport();
    // A refusal here defines neither parameter, so both expected values are nullopt.
    ASSERT_EQ(object.map(kBase, kEnd, c.mode), c.result);
    EXPECT_EQ(parameter(object.get(), "__do_section_lock"), c.lock);
    EXPECT_EQ(parameter(object.get(), "__cacheable_limit"), c.limit);
    if (c.result != QVDwnLdr_OK) {
      EXPECT_EQ(parameter(object.get(), "__begin_heap_init"), std::nullopt);
      EXPECT_EQ(std::string(QVDwnLdr_get_last_error(c.result)),
                "Unknown caching mode " + std::to_string(c.mode) + " (0, 1 or 2 expected)");
    }
  }
}

// The heap must end strictly below the stack. 0xFFFC bytes leave one word free, while 0x10000
// bytes reach the stack and are refused. In the packed case, 0x104 lands at 0x1001FFF0, so the
// stack rounds down to 0x10010000, which the heap reaches. The last case succeeds with the window
// crossing 0x80000000.
TEST(SimpleDriver, HeapMustEndBelowTheStack) {
  struct Case {
    const char* what;
    std::uint32_t base, end;
    std::vector<GroupSetting> groups;
    int doUnpack;
    QVDwnLdr_Status result;
  } const cases[] = {
      {"heap one word below the stack", kBase, 0x10010000, {{0x21F, 0xFFFC, 4}}, 0, QVDwnLdr_OK},
      {"heap meets the stack", kBase, 0x10010000, {{0x21F, 0x10000, 4}}, 0, QVDwnLdr_SdramTooSmall},
      {"stack on the 64 KB boundary below the uncached data", kBase, 0x10020000,
       {{0x21F, 0x10000, 4}, {0x104, 0x10, 4}}, 1, QVDwnLdr_SdramTooSmall},
      {"uncached data larger than the memory", kBase, kEnd, {{0x21F, 4, 4}, {0x100, 0x20000000, 4}}, 1,
       QVDwnLdr_SdramTooSmall},
      {"layout past 4 GiB", kBase, 0x20000000, {{0x21F, 0xF8000000, 4}}, 0, QVDwnLdr_SdramTooSmall},
      {"memory across 0x80000000", 0x7FFF0000, 0x80100000, {{0x21F, 0x100, 4}}, 0, QVDwnLdr_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimpleObject object;
    setGroups(object.get(), c.groups);
    object->doUnpack = c.doUnpack;
    ASSERT_EQ(object.map(c.base, c.end), c.result);
    // The layout's parameters are defined either way, the image bases only for a layout that fits.
    EXPECT_NE(parameter(object.get(), "__begin_heap_init"), std::nullopt);
    EXPECT_EQ(parameter(object.get(), "___Rlt_ibase").has_value(), c.result == QVDwnLdr_OK);
  }
}

// Only groups that stay in place constrain the base, 0x10001000. A full image keeps 0x9C in place,
// so its 0x8000 alignment is refused. A packed image moves 0x9C, but 0x1C stays, and its 0x2000
// alignment still fails.
TEST(SimpleDriver, BaseMustSuitTheGroupsThatStayInPlace) {
  struct Case {
    const char* what;
    std::vector<GroupSetting> groups;
    int doUnpack;
    QVDwnLdr_Status result;
    const char* text;
  } const cases[] = {
      {"locked code in a full image", {{0x21F, 0x100, 0x100}, {0x9C, 0x100, 0x8000}}, 0, QVDwnLdr_ImproperAlignment,
       "SDRAM base 0x10001000 is not a multiple of the alignment 0x8000 of memory group 0x9c"},
      {"locked code in a packed image is moved", {{0x21F, 0x100, 0x100}, {0x9C, 0x100, 0x8000}}, 1, QVDwnLdr_OK, ""},
      {"code in a packed image stays", {{0x21F, 0x100, 0x100}, {0x1C, 0x100, 0x2000}}, 1, QVDwnLdr_ImproperAlignment,
       "SDRAM base 0x10001000 is not a multiple of the alignment 0x2000 of memory group 0x1c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimpleObject object;
    setGroups(object.get(), c.groups);
    object->doUnpack = c.doUnpack;
    repClearLastFatalReport();
    // The base 0x10001000 is a multiple of 0x100 and 0x1000 but not of 0x2000 or 0x8000.
    ASSERT_EQ(object.map(0x10001000, kEnd), c.result);
    if (c.result != QVDwnLdr_OK) {
      EXPECT_STREQ(QVDwnLdr_get_last_error(c.result), c.text);
      EXPECT_EQ(parameter(object.get(), "__begin_heap_init"), std::nullopt);
    }
  }
}

// A section that falls into a group without a place is refused when the object is loaded, unless
// it carries no bytes; the MMU driver places it.
TEST(SimpleDriver, SectionsWithoutAPlaceAreRefused) {
  struct Case {
    const char* what;
    std::uint32_t size;
    bool mmu;
    QVDwnLdr_Status result;
  } const cases[] = {
      {"uncached code", 8, false, QVDwnLdr_NoDriver},
      {"empty uncached code", 0, false, QVDwnLdr_OK},
      {"uncached code under the MMU driver", 8, true, QVDwnLdr_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declaring ___Renable_mmu is what selects the MMU driver. An object with no parameters gets
    // the simple driver.
    objb::Object o = parameterObject(c.mmu ? std::vector<std::string>{"___Renable_mmu"} : std::vector<std::string>{});
    // The boot section makes this a boot executable whose code goes into group 0x21F.
    o.addSection({.name = ".boot", .lifetime = objb::Perm, .flags = objb::kAttr0 | objb::kAttr1 | objb::kAttr7,
                  .is_code = 1, .contents = std::vector<std::uint8_t>(16)});
    // Uncached code falls into group 0x31C, which has no place in the simple layout.
    o.addSection({.name = ".fast", .lifetime = objb::Perm, .is_code = 1, .caching = objb::Uncached,
                  .contents = std::vector<std::uint8_t>(c.size)});
    repClearLastFatalReport();
    Loaded object(o);
    ASSERT_EQ(object.status(), c.result);
    if (c.result != QVDwnLdr_OK) {
      // A refused load hands back no object, so Loaded has nothing to unload.
      EXPECT_EQ(object.get(), nullptr);
      EXPECT_STREQ(QVDwnLdr_get_last_error(c.result),
                   "Section .fast is in memory group 0x31c, which the simple download driver does not lay out");
    }
  }
}

// Through the downloader: every section's bytes are in the image where the layout puts them (the
// code groups shuffled), and the parameters tell the boot code where the moved groups are.
TEST(SimpleDriver, ImageHoldsEverySectionWhereTheLayoutSays) {
  // Declaring ___Rdo_unpack is what sets doUnpack on the loaded object, as the assertion after
  // loading checks.
  for (int packed : {0, 1}) {
    SCOPED_TRACE(packed ? "packed" : "full image");
    std::vector<std::string> parameters = kDriverParameters;
    if (packed) parameters.push_back("___Rdo_unpack");
    objb::Object o = parameterObject(parameters);
    const struct {
      objb::Section section;
    } sections[] = {
        {{.name = ".boot", .lifetime = objb::Perm, .flags = objb::kAttr0 | objb::kAttr1 | objb::kAttr7,
          .alignment = 32, .is_code = 1, .contents = pattern(32, 0x10)}},
        {{.name = ".text", .lifetime = objb::Perm, .alignment = 64, .is_code = 1, .contents = pattern(32, 0x40)}},
        {{.name = ".data", .lifetime = objb::Perm, .alignment = 8, .contents = pattern(8, 0xD0)}},
        {{.name = ".bss", .lifetime = objb::Perm, .has_data = 0, .size = 0x10}},
        {{.name = ".ldata", .lifetime = objb::Perm, .caching = objb::CacheLocked, .contents = pattern(4, 0xA0)}},
        {{.name = ".udata", .lifetime = objb::Perm, .caching = objb::Uncached, .contents = pattern(4, 0xB0)}},
        {{.name = ".uempty", .lifetime = objb::Perm, .caching = objb::Uncached}},
    };
    // .udata is added only to the packed object, since a full image refuses uncached data with
    // bytes. The empty .uempty is kept in both.
    for (const auto& s : sections)
      if (packed || s.section.name != ".udata") o.addSection(s.section);
    Loaded object(o);
    ASSERT_EQ(object.status(), QVDwnLdr_OK);
    ASSERT_EQ(object->doUnpack, packed);
    ASSERT_EQ(QVDwnLdr_relocate(object.get(), 5, kMmio, 100000000, kBase, 0x100000, 2), QVDwnLdr_OK);
    std::uint32_t size = 0, alignment = 0;
    ASSERT_EQ(QVDwnLdr_get_image_size(object.get(), &size, &alignment), QVDwnLdr_OK);
    // The image starts filled with 0xEE, so any range the downloader does not write, such as zeros
    // for .bss in a full image, shows up as a mismatch.
    std::vector<std::uint8_t> image(size, 0xEE);
    ASSERT_EQ(QVDwnLdr_get_memory_image(object.get(), image.data()), QVDwnLdr_OK);

    for (const auto& s : sections) {
      if (!packed && s.section.name == ".udata") continue;
      SCOPED_TRACE(s.section.name);
      const SectionPlace place = placeOf(object.get(), s.section.name.c_str());
      const std::int32_t groupOffset = object->groupImageOffset[place.group];
      if ((packed && s.section.name == ".bss") || (!packed && s.section.name == ".uempty")) {
        EXPECT_EQ(groupOffset, -1);  // the boot code clears it; a full image has no uncached part
        continue;
      }
      ASSERT_NE(groupOffset, -1);
      // A section's offset in the image is its group's offset plus its distance from the group's
      // start, which is the same in memory and in the image.
      const std::uint32_t offset = std::uint32_t(groupOffset) + place.inGroup;
      if (!packed) {
        EXPECT_EQ(offset, place.section->address.get() - kBase);  // the image is the memory
      }
      std::vector<std::uint8_t> expected = s.section.contents;
      // The expected bytes for .bss are its 0x10 zero bytes, since it has no contents of its own.
      if (s.section.name == ".bss") expected.assign(0x10, 0);
      // Sections in groups with the 0x200 bit are checked against their contents passed through
      // SHFL_shuffle. Both such sections here hold 32 bytes, the length passed.
      if (place.group & 0x200) {
        ASSERT_EQ(SHFL_shuffle(s.section.contents.data(), expected.data(), 32, 0), 0);
      }
      // Checking the bounds first keeps the slice below inside the image vector.
      ASSERT_LE(offset + expected.size(), image.size());
      EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + offset, image.begin() + offset + expected.size()),
                expected);
      // For packed images, the image base of the moved locked data is kBase plus its offset, and
      // its memory base is where the section is placed in memory.
      if (packed && s.section.name == ".ldata") {
        EXPECT_EQ(parameter(object.get(), "___Rld_ibase"), kBase + offset);
        EXPECT_EQ(parameter(object.get(), "___Rld_mbase"), place.section->address.get());
      }
      if (packed && s.section.name == ".udata") {
        EXPECT_EQ(parameter(object.get(), "___Rud_ibase"), kBase + offset);
        EXPECT_EQ(parameter(object.get(), "___Rud_mbase"), place.section->address.get());
      }
    }
  }
}

}  // namespace
