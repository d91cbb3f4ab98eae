// The framebuffer mode switch through a fake control call: the record read is written back with
// only the width and the depth changed.
#include "fb_mode.h"

#include <fcntl.h>
#include <linux/fb.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test_support.h"

namespace {

// One intercepted control call: the request, and the record as it stood after the fake handled it.
struct Call {
  unsigned long request;
  fb_var_screeninfo record;
};
// Shared by every test in this file, so each test clears it before calling setFbMode.
std::vector<Call> calls;

// Every byte, padding included, starts as 0xA5 before the named fields are set. The memcmp below
// then catches a change to any field that setFbMode should have left alone.
fb_var_screeninfo deviceMode() {
  fb_var_screeninfo mode;
  std::memset(&mode, 0xA5, sizeof mode);
  mode.xres = 720;
  mode.yres = 480;
  mode.xres_virtual = 720;
  mode.yres_virtual = 960;
  mode.bits_per_pixel = 16;
  return mode;
}

// On FBIOGET_VSCREENINFO it fills the record with the device mode. On any other request it only
// records what setFbMode passed in. It reports success every time.
int fakeIoctl(int, unsigned long request, void* record) {
  auto* info = static_cast<fb_var_screeninfo*>(record);
  if (request == FBIOGET_VSCREENINFO) *info = deviceMode();
  calls.push_back({request, *info});
  return 0;
}

TEST(FbMode, ChangesOnlyWidthAndDepth) {
  qvtest::TempDir root;
  std::string device = root / "fb0";
  qvtest::writeFile(device, "");
  calls.clear();
  launcher::setFbMode(device, 1440, 8, fakeIoctl);
  ASSERT_EQ(calls.size(), 2u);
  // In linux/fb.h, 0x4600 is FBIOGET_VSCREENINFO and 0x4601 is FBIOPUT_VSCREENINFO. The mode is
  // read first and then written back.
  EXPECT_EQ(calls[0].request, 0x4600u);
  EXPECT_EQ(calls[1].request, 0x4601u);
  fb_var_screeninfo expected = deviceMode();
  expected.xres = 1440;
  // The virtual width follows the new visible width, while the virtual height of 960 stays as
  // read.
  expected.xres_virtual = 1440;
  expected.bits_per_pixel = 8;
  EXPECT_EQ(std::memcmp(&calls[1].record, &expected, sizeof expected), 0);
  EXPECT_EQ(calls[1].record.yres, 480u);
  EXPECT_EQ(calls[1].record.yres_virtual, 960u);
}

TEST(FbMode, MissingDeviceIsSkippedSilently) {
  calls.clear();
  // A device path that cannot be opened leads to no control call at all.
  launcher::setFbMode("/nonexistent/fb/0", 720, 16, fakeIoctl);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
