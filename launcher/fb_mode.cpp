// The framebuffer mode switch: read the variable screen information, change the width and the
// depth, write it back.
#include "fb_mode.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <unistd.h>

namespace launcher {

void setFbMode(const std::string& devicePath, unsigned width, unsigned depth, FbIoctl control) {
  int fd = open(devicePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  fb_var_screeninfo info{};
  control(fd, FBIOGET_VSCREENINFO, &info);
  info.xres = width;
  info.xres_virtual = width;
  info.bits_per_pixel = depth;
  control(fd, FBIOPUT_VSCREENINFO, &info);
  close(fd);
}

}  // namespace launcher
