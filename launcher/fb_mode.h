// The framebuffer mode switch of the launcher.
#pragma once

#include <string>

namespace launcher {

// The control call on the framebuffer device; the real one is ioctl(2). Tests pass a fake.
using FbIoctl = int (*)(int fd, unsigned long request, void* record);

// Sets the width (xres and xres_virtual) and depth (bits_per_pixel) of the framebuffer at
// devicePath, leaving every other field of the variable screen information as it was read. A device
// that cannot be opened is skipped silently; the results of the control calls are ignored.
void setFbMode(const std::string& devicePath, unsigned width, unsigned depth, FbIoctl control);

}  // namespace launcher
