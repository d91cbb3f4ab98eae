// The MMU download driver: memory groups, page alignment, image sizes, the physical and virtual
// layout with its segments and windows, the refusals, and the unpack table of a packed image.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver_test_support.h"
#include "libasm/shuffle.h"
#include "objbuilder/words.h"

namespace {

using namespace loadtest;

constexpr std::uint32_t kBase = 0x01000000;
constexpr std::uint32_t kEnd = 0x01100000;
constexpr std::uint32_t kMmio = 0xEFE00000;
// Section flags of boot code; with SECT_HAS_DATA they select group 0x21F, and without it group
// 0x21B, as SectionGroups checks.
constexpr std::uint32_t kBoot = SECT_ATTR_0 | SECT_ATTR_1 | SECT_ATTR_7 | SECT_CODE;

// Adds ___Renable_mmu to the shared driver parameters; MmuObject's constructor checks that an
// object built from this list is taken by MMU_driver.
std::vector<std::string> mmuParameters() {
  std::vector<std::string> names = kDriverParameters;
  names.push_back("___Renable_mmu");
  return names;
}

// An object declaring every driver parameter, laid out by the MMU driver.
struct MmuObject : Loaded {
  explicit MmuObject(std::uint8_t codeEndian = objb::LittleEndian)
      : Loaded(parameterObject(mmuParameters(), codeEndian)) {
    EXPECT_EQ(status(), QVDwnLdr_OK);
    EXPECT_EQ(get()->driver, &MMU_driver);
  }
  // Lays the groups out between base and end, with the same last two arguments in every test (2
  // and kMmio), and returns the driver's status unchanged so tests can check refusals.
  QVDwnLdr_Status map(std::uint32_t base = kBase, std::uint32_t end = kEnd) {
    return MMU_driver.map_memory_image(&MMU_driver, get(), base, end, 2, kMmio);
  }
  // Asks the driver for the size of the image as laid out; the alignment is read but dropped.
  std::uint32_t imageSize() {
    std::uint32_t size = 0, alignment = 0;
    EXPECT_EQ(MMU_driver.get_image_size(&MMU_driver, get(), &size, &alignment), QVDwnLdr_OK);
    return size;
  }
};

// Groups of every kind of segment: boot code and data, unmapped cached (attributes 0 and 1),
// user data and code, kernel data (attribute 0 alone), zeroed data, uncached unmapped and uncached
// user data.
const std::vector<GroupSetting> kSegmentGroups = {
    {0x21F, 0x1800, 0x1000}, {0x7, 0x100, 0x1000},  {0x3, 0x200, 0x1000},  {0x4, 0x3000, 0x1000},
    {0x5, 0x1000, 0x1000},   {0x1C, 0x10, 0x2000},  {0x40, 0x500, 0x1000}, {0x103, 0x80, 0x1000},
    {0x104, 0x20, 0x1000},
};

// One group's expected layout: its physical position, the virtual address code runs at, and, in a
// full image, its image offset, which is physical minus 0x81000000.
struct Placement {
  int group;
  std::uint32_t physical, virtual_;
};
// Result of mapping kSegmentGroups at kBase..kEnd in layout order: boot code, boot data, then
// ascending groups each on its alignment; e.g. 0x3 at 0x81003000 with 0x200 bytes puts 0x4 at
// 0x81004000, and its 0x3000 bytes put 0x5 at 0x81007000.
const Placement kSegmentPlacements[] = {
    {0x21F, 0x81000000, 0x81000000}, {0x7, 0x81002000, 0x81002000},  {0x3, 0x81003000, 0x81003000},
    {0x4, 0x81004000, 0x00104000},   {0x5, 0x81007000, 0xC0203000},  {0x1C, 0x81008000, 0x00108000},
    {0x40, 0x81009000, 0x00109000},  {0x103, 0x8100A000, 0xA100A000}, {0x104, 0x8100B000, 0x0010A000},
};

// Before any layout every shared parameter reads 0xFFFFFFFF, except __do_section_lock, which reads
// 0, and the six that map_memory_image writes, which have no value yet.
TEST(MmuDriver, SelectionGivesTheSimpleParametersTheirNeutralValues) {
  MmuObject object;
  for (const std::string& name : kDriverParameters) {
    SCOPED_TRACE(name);
    std::optional<std::uint32_t> expected = 0xFFFFFFFF;
    if (name == "__do_section_lock") expected = 0;
    if (name == "__begin_stack_init" || name == "__begin_heap_init" || name == "__MMIO_base_init" ||
        name == "__phys_MMIO_base_init" || name == "___Runpack_section_table" || name == "___Runpack_section_amount")
      expected = std::nullopt;
    EXPECT_EQ(parameter(object.get(), name.c_str()), expected);
  }
}

// Group numbers the driver picks from section flags; only code other than boot code depends on
// shufflingBoot, losing bit 0x200 when it is set (0x21C becomes 0x1C, 0x21D becomes 0x1D).
TEST(MmuDriver, SectionGroups) {
  struct Case {
    const char* what;
    std::uint32_t flags;
    int group;               // when the object is not a shuffling boot
    int groupShufflingBoot;  // when it is
  } const cases[] = {
      {"boot code", kBoot | SECT_HAS_DATA, 0x21F, 0x21F},
      {"boot code without data", kBoot, 0x21B, 0x21B},
      {"code", SECT_CODE | SECT_HAS_DATA, 0x21C, 0x1C},
      {"code with attribute 0", SECT_CODE | SECT_HAS_DATA | SECT_ATTR_0, 0x21D, 0x1D},
      {"boot data", SECT_HAS_DATA | SECT_ATTR_0 | SECT_ATTR_1, 0x7, 0x7},
      {"data with attribute 5", SECT_HAS_DATA | SECT_ATTR_5, 0xC, 0xC},
      {"data with attribute 6", SECT_HAS_DATA | SECT_ATTR_6, 0x44, 0x44},
      {"zeroed data with attribute 6", SECT_ATTR_6, 0x40, 0x40},
      {"attributes 2 and 7 are not kept", SECT_HAS_DATA | SECT_ATTR_2 | SECT_ATTR_7, 0x4, 0x4},
      {"cache-locked data goes with cached data", SECT_HAS_DATA | SECT_CACHE_LOCKED, 0x4, 0x4},
      {"uncached data", SECT_HAS_DATA | SECT_UNCACHED, 0x104, 0x104},
      {"uncached data with attributes 0 and 1", SECT_HAS_DATA | SECT_UNCACHED | SECT_ATTR_0 | SECT_ATTR_1, 0x107,
       0x107},
  };
  // A zeroed object serves every case; only shufflingBoot changes between the two calls.
  QVDwnLdr_Object object{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ObjRepr_Section section = sectionWithFlags(c.flags);
    object.shufflingBoot = 0;
    EXPECT_EQ(MMU_driver.sectiongroup(&MMU_driver, &object, &section), c.group);
    object.shufflingBoot = 1;
    EXPECT_EQ(MMU_driver.sectiongroup(&MMU_driver, &object, &section), c.groupShufflingBoot);
  }
}

// realign raises each alignment to a page multiple; the results match the least common multiple
// with 0x1000: 1 gives 0x1000, 3 gives 0x3000, 0x2000 stays, and 0x10 gives 0x1000. The loop then
// checks every group, including those not set here.
TEST(MmuDriver, RealignPutsEveryGroupOnPages) {
  QVDwnLdr_Object object{};
  setGroups(&object, {{0x0, 0, 1}, {0x7, 0x10, 3}, {0x21F, 0x10, 0x2000}, {1023, 0, 0x10}});
  ASSERT_EQ(MMU_driver.realign(&MMU_driver, &object), QVDwnLdr_OK);
  EXPECT_EQ(object.groupAlignment[0x0], 0x1000u);
  EXPECT_EQ(object.groupAlignment[0x7], 0x3000u);
  EXPECT_EQ(object.groupAlignment[0x21F], 0x2000u);
  EXPECT_EQ(object.groupAlignment[1023], 0x1000u);
  for (int g = 0; g < kNrOfGroups; ++g) ASSERT_EQ(object.groupAlignment[g] % 0x1000, 0u) << g;
}

// Full image trace: boot code ends at 0x1800, boot data runs from 0x2000 to 0x2100, 0x4 from
// 0x3000 to 0x5001, 0x1C sits at 0x6000 on its 0x2000 alignment, and 0x40 runs from 0x7000 to
// 0x7500. Empty boot data still pushes the next group to 0x2000.
TEST(MmuDriver, ImageSizes) {
  const std::vector<GroupSetting> groups = {
      {0x21F, 0x1800, 0x1000}, {0x7, 0x100, 0x1000}, {0x4, 0x2001, 0x1000}, {0x1C, 0x10, 0x2000},
      {0x40, 0x500, 0x1000}};
  struct Case {
    const char* what;
    std::vector<GroupSetting> groups;
    int doUnpack;
    QVDwnLdr_Status result;
    std::uint32_t size, alignment;
  } const cases[] = {
      {"full image: every group at its alignment", groups, 0, QVDwnLdr_OK, 0x7500, 0x1000},
      // Boot code and data, the groups with data, a word boundary and three table entries.
      {"packed image with its unpack table", groups, 1, QVDwnLdr_OK, 0x4114 + 3 * 20, 0x1000},
      {"empty boot data still aligns", {{0x21F, 0x1800, 0x1000}, {0x7, 0, 0x1000}, {0x4, 4, 0x1000}}, 1, QVDwnLdr_OK,
       0x2004 + 20, 0x1000},
      {"beyond 4 GiB", {{0x21F, 0x1000, 0x1000}, {0x4, 0xFFFFF000, 0x1000}, {0x8, 0x1000, 0x1000}}, 0,
       QVDwnLdr_SdramTooSmall, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QVDwnLdr_Object object{};
    setGroups(&object, c.groups);
    object.doUnpack = c.doUnpack;
    // Both outputs start at 77, so the case beyond 4 GiB shows that the driver still writes them
    // on failure, as 0 and 1.
    std::uint32_t size = 77, alignment = 77;
    EXPECT_EQ(MMU_driver.get_image_size(&MMU_driver, &object, &size, &alignment), c.result);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(alignment, c.alignment);
  }
}

// The heap starts at the page after the last group: 0x8100B000 + 0x20 rounds up to 0x8100C000. The
// stack starts at kEnd with the top bit set, 0x81100000.
TEST(MmuDriver, FullImageLayout) {
  MmuObject object;
  setGroups(object.get(), kSegmentGroups);
  ASSERT_EQ(object.map(), QVDwnLdr_OK);
  for (const Placement& p : kSegmentPlacements) {
    SCOPED_TRACE(p.group);
    EXPECT_EQ(object->groupPosition[p.group], p.physical);
    EXPECT_EQ(object->groupAddress[p.group], p.virtual_);
    EXPECT_EQ(object->groupImageOffset[p.group], std::int32_t(p.physical - 0x81000000));
  }
  EXPECT_EQ(object->groupImageOffset[0x6], -1);  // empty: not laid out
  EXPECT_EQ(parameter(object.get(), "__begin_stack_init"), 0x81100000u);
  EXPECT_EQ(parameter(object.get(), "__begin_heap_init"), 0x8100C000u);
  EXPECT_EQ(parameter(object.get(), "__MMIO_base_init"), 0xC0000000u);
  EXPECT_EQ(parameter(object.get(), "__phys_MMIO_base_init"), kMmio);
  // A full image has no unpack table: the table parameter keeps 0xFFFFFFFF and the count is 0.
  EXPECT_EQ(parameter(object.get(), "___Runpack_section_table"), 0xFFFFFFFFu);
  EXPECT_EQ(parameter(object.get(), "___Runpack_section_amount"), 0u);
  EXPECT_EQ(object.imageSize(), 0xB020u);  // ends with group 0x104
}

// Reads the unpack table of an image: count entries of five words in the given byte order.
std::vector<std::vector<std::uint32_t>> unpackTable(const std::vector<std::uint8_t>& image, std::uint32_t offset,
                                                    std::uint32_t count, std::uint8_t endian) {
  // Word w of entry i lies at offset + 20 * i + 4 * w, so the last word of the second entry is at
  // offset + 36. In order, the words are source, physical destination, virtual address, size and
  // group, as the unpacking loop below uses them.
  std::vector<std::vector<std::uint32_t>> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<std::uint32_t> entry;
    for (std::uint32_t w = 0; w < 5; ++w) entry.push_back(objb::getWord(image, offset + 20 * i + 4 * w, endian));
    entries.push_back(entry);
  }
  return entries;
}

// Physical and virtual places are the same as in the full image, but the image offsets are packed,
// and only data groups get one.
TEST(MmuDriver, PackedImageLayoutAndUnpackTable) {
  for (std::uint8_t endian : {objb::LittleEndian, objb::BigEndian}) {
    SCOPED_TRACE(endian == objb::LittleEndian ? "little-endian" : "big-endian");
    MmuObject object(endian);
    setGroups(object.get(), kSegmentGroups);
    object->doUnpack = 1;
    ASSERT_EQ(object.map(), QVDwnLdr_OK);
    for (const Placement& p : kSegmentPlacements) {
      SCOPED_TRACE(p.group);
      EXPECT_EQ(object->groupPosition[p.group], p.physical);
      EXPECT_EQ(object->groupAddress[p.group], p.virtual_);
    }
    struct Offset {
      int group;
      std::int32_t offset;
    } const offsets[] = {
        {0x21F, 0}, {0x7, 0x2000}, {0x3, -1}, {0x4, 0x2100}, {0x5, 0x5100}, {0x1C, 0x6100}, {0x40, -1},
        {0x103, -1}, {0x104, 0x6110},
    };
    for (const Offset& o : offsets) {
      SCOPED_TRACE(o.group);
      EXPECT_EQ(object->groupImageOffset[o.group], o.offset);
    }
    // The table starts right after the last data, at 0x6130. Its run-time address is the start
    // 0x81000000 plus that offset, and its seven entries cover every group but boot code and boot
    // data.
    EXPECT_EQ(object->unpackTableOffset, 0x6130u);
    EXPECT_EQ(parameter(object.get(), "___Runpack_section_table"), 0x81006130u);
    EXPECT_EQ(parameter(object.get(), "___Runpack_section_amount"), 7u);

    const std::uint32_t size = object.imageSize();
    ASSERT_EQ(size, 0x6130u + 7 * 20);
    // Filled with 0xEE so that any byte map_load_image writes outside the table shows up.
    std::vector<std::uint8_t> image(size, 0xEE);
    // While it orders the table, map_load_image prints one report line for each swap; the captured
    // output counts them.
    testing::internal::CaptureStdout();
    const QVDwnLdr_Status status = MMU_driver.map_load_image(&MMU_driver, object.get(), image.data(), size);
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, QVDwnLdr_OK);

    // The groups without data (source: the image start - 1) move in front of the groups with data;
    // two of them pass three entries each.
    std::string sixLines;
    // The two are 0x40 and 0x103, each passing 0x4, 0x5 and 0x1C; 0x3 is entered first and needs
    // no move.
    for (int i = 0; i < 6; ++i) sixLines += "Report To Brannick\n";
    EXPECT_EQ(output, sixLines);
    // Source 0x80FFFFFF is the start 0x81000000 minus 1 and marks a group to clear. A data group's
    // source is the start plus its packed offset, e.g. 0x81002100 for 0x4.
    const std::vector<std::vector<std::uint32_t>> expected = {
        {0x80FFFFFF, 0x81003000, 0x81003000, 0x200, 0x3},  {0x80FFFFFF, 0x81009000, 0x00109000, 0x500, 0x40},
        {0x80FFFFFF, 0x8100A000, 0xA100A000, 0x80, 0x103}, {0x81002100, 0x81004000, 0x00104000, 0x3000, 0x4},
        {0x81005100, 0x81007000, 0xC0203000, 0x1000, 0x5}, {0x81006100, 0x81008000, 0x00108000, 0x10, 0x1C},
        {0x81006110, 0x8100B000, 0x0010A000, 0x20, 0x104},
    };
    EXPECT_EQ(unpackTable(image, 0x6130, 7, endian), expected);
    // The first byte of the first word, 0x80FFFFFF, shows the byte order: 0xFF when little-endian,
    // 0x80 when big-endian.
    EXPECT_EQ(image[0x6130], endian == objb::LittleEndian ? 0xFF : 0x80);
    // Nothing but the table is written.
    EXPECT_EQ(std::count(image.begin(), image.begin() + 0x6130, 0xEE), 0x6130);
  }
}

// The table is filled in ascending group order and then ordered by source, keeping ties in place.
// Clearing entries, with the lowest source, move to the front, and each step past another entry
// prints one line. E.g. 0x48 passes 0x44 and 0x4.
TEST(MmuDriver, UnpackTableSwaps) {
  struct Case {
    const char* what;
    std::vector<int> groups;  // besides the boot code, ascending as the table is filled
    int lines;
    std::vector<std::uint32_t> order;
  } const cases[] = {
      {"zeroed data before the data: already in order", {0x0, 0x4, 0x5}, 0, {0x0, 0x4, 0x5}},
      {"zeroed data after one data group", {0x4, 0x40}, 1, {0x40, 0x4}},
      {"zeroed data after two data groups", {0x4, 0x5, 0x40}, 2, {0x40, 0x4, 0x5}},
      {"equal sources keep their order", {0x4, 0x40, 0x44, 0x48}, 3, {0x40, 0x48, 0x4, 0x44}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmuObject object;
    std::vector<GroupSetting> groups = {{0x21F, 0x100, 0x1000}};
    for (int g : c.groups) groups.push_back({g, 0x100, 0x1000});
    setGroups(object.get(), groups);
    object->doUnpack = 1;
    ASSERT_EQ(object.map(), QVDwnLdr_OK);
    std::vector<std::uint8_t> image(object.imageSize());
    testing::internal::CaptureStdout();
    const QVDwnLdr_Status status =
        MMU_driver.map_load_image(&MMU_driver, object.get(), image.data(), std::uint32_t(image.size()));
    const std::string output = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, QVDwnLdr_OK);
    std::string expectedOutput;
    for (int i = 0; i < c.lines; ++i) expectedOutput += "Report To Brannick\n";
    EXPECT_EQ(output, expectedOutput);
    std::vector<std::uint32_t> order;
    // Reads the table where the layout put it and keeps only each entry's group word.
    for (const auto& entry : unpackTable(image, object->unpackTableOffset, std::uint32_t(c.groups.size()),
                                         objb::LittleEndian))
      order.push_back(entry[4]);
    EXPECT_EQ(order, c.order);
  }
}

// With no table to write, map_load_image leaves the whole buffer untouched and prints nothing.
TEST(MmuDriver, FullImageHasNoUnpackTable) {
  MmuObject object;
  setGroups(object.get(), kSegmentGroups);
  ASSERT_EQ(object.map(), QVDwnLdr_OK);
  std::vector<std::uint8_t> image(object.imageSize(), 0xEE);
  testing::internal::CaptureStdout();
  const QVDwnLdr_Status status =
      MMU_driver.map_load_image(&MMU_driver, object.get(), image.data(), std::uint32_t(image.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(status, QVDwnLdr_OK);
  EXPECT_EQ(std::count(image.begin(), image.end(), 0xEE), std::ptrdiff_t(image.size()));
}

// A mapped group keeps the offset of its physical address within a window of 2^(1 + bits of its
// size) bytes: 4 KB of size give 16 KB, 0x3000 gives 32 KB.
TEST(MmuDriver, VirtualAddressesKeepTheirOffsetInTheWindow) {
  struct Case {
    const char* what;
    std::uint32_t bootSize;  // places the group
    std::uint32_t size, alignment;
    std::uint32_t physical, virtual_;
  } const cases[] = {
      {"size 0x3000: 32 KB window", 0x3000, 0x3000, 0x1000, 0x81003000, 0x103000},
      {"bit 15 of the physical address is outside the window", 0xB000, 0x3000, 0x1000, 0x8100B000, 0x103000},
      {"size 0x1000: 16 KB window", 0x5000, 0x1000, 0x1000, 0x81005000, 0x101000},
      {"size 5: 16-byte window", 0x3000, 5, 0x1000, 0x81003000, 0x100000},
      {"aligned group", 0x3000, 0x3000, 0x2000, 0x81004000, 0x104000},
      {"size 0x10000: 256 KB window", 0x2D000, 0x10000, 0x1000, 0x8102D000, 0x12D000},
  };
  // Traces: 0x3000 has 14 bits, giving a 0x8000 window; 0x8100B000 mod 0x8000 is 0x3000, so the
  // virtual address is 0x103000. Size 5 has 3 bits, giving 16 bytes; 0x81003000 mod 16 is 0,
  // giving 0x100000. 0x10000 has 17 bits, giving 0x40000, so the result is 0x12D000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmuObject object;
    // Boot code of bootSize, then empty boot data, leaves 0x4 at 0x81000000 + bootSize rounded up
    // to its alignment; 0x3000 with alignment 0x2000 gives 0x81004000.
    setGroups(object.get(), {{0x21F, c.bootSize, 0x1000}, {0x7, 0, 0x1000}, {0x4, c.size, c.alignment}});
    ASSERT_EQ(object.map(kBase, 0x02000000), QVDwnLdr_OK);
    EXPECT_EQ(object->groupPosition[0x4], c.physical);
    EXPECT_EQ(object->groupAddress[0x4], c.virtual_);
  }
}

// Shuffling boot without unpacking is refused before anything else. After that, base and end must
// both lie in the first 512 MB; 0x20000000 is accepted as an end but not as a base.
TEST(MmuDriver, Refusals) {
  struct Case {
    const char* what;
    int doUnpack, shufflingBoot;
    std::uint32_t base, length;
    QVDwnLdr_Status result;
  } const cases[] = {
      {"shuffling boot without unpacking", 0, 1, kBase, 0x100000, QVDwnLdr_ShufflingBootNeedsUnpacking},
      {"shuffling boot with unpacking", 1, 1, kBase, 0x100000, QVDwnLdr_OK},
      {"shuffling is checked first", 0, 1, 0x20000000, 0x100000, QVDwnLdr_ShufflingBootNeedsUnpacking},
      {"base with kernel segment bits", 0, 0, 0x20000000, 0x100000, QVDwnLdr_KernelSegmentBits},
      {"base with the top bit", 0, 0, 0x80000000, 0x100000, QVDwnLdr_KernelSegmentBits},
      {"the first 512 MB", 0, 0, 0, 0x20000000, QVDwnLdr_OK},
      {"end beyond 512 MB", 0, 0, 0x1FF00000, 0x200000, QVDwnLdr_KernelSegmentBits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmuObject object;
    setGroups(object.get(), {{0x21F, 0x100, 0x1000}});
    object->doUnpack = c.doUnpack;
    object->shufflingBoot = c.shufflingBoot;
    EXPECT_EQ(object.map(c.base, c.base + c.length), c.result);
    // After a refusal __begin_heap_init has no value, so these checks come before that parameter
    // is written.
    EXPECT_EQ(parameter(object.get(), "__begin_heap_init").has_value(), c.result == QVDwnLdr_OK);
  }
}

// With end 0x01004000, boot 0x2000 and boot data 0x1000 put the heap at 0x01003000, a page below.
// Boot 0x3000 makes the heap meet the end. One byte of boot data rounds up to the same page. End
// 0x01004800 is refused too, per the case named stack on a page boundary.
TEST(MmuDriver, HeapMustEndBelowTheStack) {
  struct Case {
    const char* what;
    std::uint32_t end;
    std::vector<GroupSetting> groups;
    QVDwnLdr_Status result;
  } const cases[] = {
      {"a page to spare", 0x01004000, {{0x21F, 0x2000, 0x1000}, {0x7, 0x1000, 0x1000}}, QVDwnLdr_OK},
      {"heap meets the stack", 0x01004000, {{0x21F, 0x3000, 0x1000}, {0x7, 0x1000, 0x1000}}, QVDwnLdr_SdramTooSmall},
      {"heap rounded up to a page", 0x01004000, {{0x21F, 0x3000, 0x1000}, {0x7, 1, 0x1000}}, QVDwnLdr_SdramTooSmall},
      {"stack on a page boundary", 0x01004800, {{0x21F, 0x3000, 0x1000}, {0x7, 0x1000, 0x1000}},
       QVDwnLdr_SdramTooSmall},
      {"layout past 4 GiB", 0x02000000, {{0x21F, 0xFF000000, 0x1000}}, QVDwnLdr_SdramTooSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmuObject object;
    setGroups(object.get(), c.groups);
    object->doUnpack = 1;
    ASSERT_EQ(object.map(kBase, c.end), c.result);
    // The heap parameter is written even on refusal, but the table parameter only on success, so
    // the heap check falls between those two writes.
    EXPECT_NE(parameter(object.get(), "__begin_heap_init"), std::nullopt);
    EXPECT_EQ(parameter(object.get(), "___Runpack_section_table").has_value(), c.result == QVDwnLdr_OK);
  }
}

// Base 0x01008000 is not a multiple of 0x10000. A full image keeps 0x4 at its base-relative place
// and is refused. A packed one moves 0x4 and succeeds, but boot data stays in place even when
// packed.
TEST(MmuDriver, BaseMustSuitTheGroupsThatStayInPlace) {
  struct Case {
    const char* what;
    std::vector<GroupSetting> groups;
    int doUnpack;
    QVDwnLdr_Status result;
    const char* text;
  } const cases[] = {
      {"data group in a full image", {{0x21F, 0x100, 0x1000}, {0x4, 0x100, 0x10000}}, 0, QVDwnLdr_ImproperAlignment,
       "SDRAM base 0x01008000 is not a multiple of the alignment 0x10000 of memory group 0x4"},
      {"data group in a packed image is moved", {{0x21F, 0x100, 0x1000}, {0x4, 0x100, 0x10000}}, 1, QVDwnLdr_OK, ""},
      {"boot data stays", {{0x21F, 0x100, 0x1000}, {0x7, 0x100, 0x10000}}, 1, QVDwnLdr_ImproperAlignment,
       "SDRAM base 0x01008000 is not a multiple of the alignment 0x10000 of memory group 0x7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmuObject object;
    setGroups(object.get(), c.groups);
    object->doUnpack = c.doUnpack;
    // Clears the last fatal report so that QVDwnLdr_get_last_error returns only this case's text.
    repClearLastFatalReport();
    ASSERT_EQ(object.map(0x01008000, kEnd), c.result);
    if (c.result != QVDwnLdr_OK) {
      EXPECT_STREQ(QVDwnLdr_get_last_error(c.result), c.text);
      EXPECT_EQ(parameter(object.get(), "__begin_heap_init"), std::nullopt);
    }
  }
}

// Through the downloader, and the boot code's part played here: the host writes the image at the
// base; for a packed one the boot code walks the unpack table from its end, moving every group with
// data to its place and then clearing the others. Every section's bytes must then be at its
// physical place, and its run-time address must be the virtual one of its group.
TEST(MmuDriver, UnpackedMemoryHoldsEverySectionWhereTheLayoutSays) {
  constexpr std::uint32_t kLength = 0x100000;
  for (int packed : {0, 1}) {
    SCOPED_TRACE(packed ? "packed" : "full image");
    std::vector<std::string> parameters = mmuParameters();
    // Adding ___Rdo_unpack makes the image packed, as the table checks below rely on.
    if (packed) parameters.push_back("___Rdo_unpack");
    objb::Object o = parameterObject(parameters);
    const std::vector<objb::Section> sections = {
        {.name = ".boot", .lifetime = objb::Perm, .flags = objb::kAttr0 | objb::kAttr1 | objb::kAttr7,
         .alignment = 32, .is_code = 1, .contents = pattern(32, 0x10)},
        {.name = ".bdata", .lifetime = objb::Perm, .flags = objb::kAttr0 | objb::kAttr1, .contents = pattern(8, 0x30)},
        {.name = ".text", .lifetime = objb::Perm, .alignment = 64, .is_code = 1, .contents = pattern(32, 0x40)},
        {.name = ".data", .lifetime = objb::Perm, .contents = pattern(0x1800, 0x60)},
        {.name = ".kdata", .lifetime = objb::Perm, .flags = objb::kAttr0, .contents = pattern(8, 0x80)},
        {.name = ".bss", .lifetime = objb::Perm, .flags = objb::kAttr6, .has_data = 0, .size = 0x20},
        {.name = ".udata", .lifetime = objb::Perm, .flags = objb::kAttr0 | objb::kAttr1, .caching = objb::Uncached,
         .contents = pattern(4, 0xB0)},
    };
    for (const objb::Section& s : sections) o.addSection(s);
    Loaded object(o);
    ASSERT_EQ(object.status(), QVDwnLdr_OK);
    ASSERT_EQ(object->driver, &MMU_driver);
    ASSERT_EQ(QVDwnLdr_relocate(object.get(), 5, kMmio, 100000000, kBase, kLength, 2), QVDwnLdr_OK);
    std::uint32_t size = 0, alignment = 0;
    ASSERT_EQ(QVDwnLdr_get_image_size(object.get(), &size, &alignment), QVDwnLdr_OK);
    std::vector<std::uint8_t> image(size, 0xEE);
    ASSERT_EQ(QVDwnLdr_get_memory_image(object.get(), image.data()), QVDwnLdr_OK);

    // Memory from kBase upward; the host copies the image to its start, and the rest keeps 0xEE.
    std::vector<std::uint8_t> memory(kLength, 0xEE);
    std::copy(image.begin(), image.end(), memory.begin());
    const std::uint32_t start = object->groupPosition[0x21F];
    if (packed) {
      const std::optional<std::uint32_t> count = parameter(object.get(), "___Runpack_section_amount");
      ASSERT_EQ(count, 5u);  // .text, .data, .kdata, .bss, .udata
      const auto table = unpackTable(image, object->unpackTableOffset, *count, objb::LittleEndian);
      // Walks the table from its last entry, using memmove because source and destination can
      // overlap. The clearing entries, ordered first, run last, after every data group has left
      // the packed area.
      for (std::size_t i = table.size(); i-- > 0;) {
        const std::vector<std::uint32_t>& e = table[i];
        // Masking off the top three bits turns a physical address such as 0x81004000 into
        // 0x01004000; minus kBase, that is the index into memory.
        const std::uint32_t destination = (e[1] & 0x1FFFFFFF) - kBase;
        ASSERT_LE(destination + e[3], kLength);
        EXPECT_EQ(e[2], object->groupAddress[e[4]]);
        // A source of start minus 1 marks a group to clear rather than copy.
        if (e[0] == start - 1) {
          std::fill_n(memory.begin() + destination, e[3], 0);
        } else {
          ASSERT_LE(e[0] - start + e[3], size);
          std::memmove(memory.data() + destination, memory.data() + (e[0] - start), e[3]);
        }
      }
    }

    for (const objb::Section& s : sections) {
      SCOPED_TRACE(s.name);
      const SectionPlace place = placeOf(object.get(), s.name.c_str());
      // Same masking as for the table, plus the section's place inside its group.
      const std::uint32_t physical = (object->groupPosition[place.group] & 0x1FFFFFFF) - kBase + place.inGroup;
      std::vector<std::uint8_t> expected = s.contents;
      if (s.name == ".bss") expected.assign(0x20, 0);
      // For a group with bit 0x200 the checked bytes are what SHFL_shuffle gives for the 32
      // section bytes; here that is only .boot, which is 32 bytes long.
      if (place.group & 0x200) {
        ASSERT_EQ(SHFL_shuffle(s.contents.data(), expected.data(), 32, 0), 0);
      }
      ASSERT_LE(physical + expected.size(), memory.size());
      EXPECT_EQ(std::vector<std::uint8_t>(memory.begin() + physical, memory.begin() + physical + expected.size()),
                expected);
    }
    // The run-time addresses follow the layout seen earlier: kernel data in 0xC..., like
    // 0xC0203000, and uncached data in 0xA..., like 0xA100A000.
    EXPECT_EQ(placeOf(object.get(), ".kdata").section->address.get() >> 28, 0xCu);
    EXPECT_EQ(placeOf(object.get(), ".udata").section->address.get() >> 28, 0xAu);
  }
}

}  // namespace
