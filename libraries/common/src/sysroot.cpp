// The system path prefix: QV_SYSROOT in front of every fixed absolute path.
#include "qv/sysroot.h"

#include <cstdlib>

namespace qv {

std::string sysroot() {
  const char* value = std::getenv("QV_SYSROOT");
  std::string prefix = value ? value : "";
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

std::string sysPath(std::string_view absolutePath) {
  std::string path = sysroot();
  path.append(absolutePath);
  return path;
}

}  // namespace qv
