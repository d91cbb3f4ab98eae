// Boot images for the simulator tests: a boot record at the start, a program name, and the start
// shuffled with the code shuffle as the downloader shuffles boot code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libasm/shuffle.h"
#include "qvsim/boot_record.h"

namespace simtest {

struct ImagePlan {
  qvsim::BootRecord record;  // nameAddress is set from nameOffset
  std::string name;
  std::uint32_t nameOffset = 0x80;  // where the name's bytes lie, from the start of SDRAM
  qvsim::BootLayout layout = qvsim::BootLayout::Raw;
  std::uint32_t shuffledBytes = 0x100;  // the boot code: shuffled when layout is not Raw
};

// The first size bytes of SDRAM at physical base, for a coprocessor of byte order endian.
inline std::vector<std::uint8_t> bootImage(ImagePlan plan, std::uint32_t base, std::uint32_t endian,
                                           std::uint32_t size = 0x1000) {
  std::vector<std::uint8_t> image(size, 0);
  plan.record.nameAddress = base + plan.nameOffset;
  const auto record = qvsim::encodeBootRecord(plan.record, endian);
  std::memcpy(image.data(), record.data(), record.size());
  std::memcpy(image.data() + plan.nameOffset, plan.name.c_str(), plan.name.size() + 1);
  if (plan.layout != qvsim::BootLayout::Raw) {
    const int variant = plan.layout == qvsim::BootLayout::Shuffled512 ? kShuffleVariant512 : 0;
    EXPECT_EQ(SHFL_shuffle(image.data(), image.data(), plan.shuffledBytes, variant), 0);
  }
  return image;
}

}  // namespace simtest
