// The system path prefix.
#include "qv/sysroot.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Sysroot, PrefixesFixedPaths) {
  struct Case {
    const char* root;  // null: unset
    const char* expected;
  };
  // Unset and empty roots both give the bare path, and trailing slashes on the root are not
  // doubled with the path's own leading slash.
  const Case cases[] = {
      {nullptr, "/etc/qvman.ini"},
      {"", "/etc/qvman.ini"},
      {"/tmp/root", "/tmp/root/etc/qvman.ini"},
      {"/tmp/root//", "/tmp/root/etc/qvman.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root ? c.root : "(unset)");
    if (c.root)
      setenv("QV_SYSROOT", c.root, 1);
    else
      unsetenv("QV_SYSROOT");
    EXPECT_EQ(qv::sysPath("/etc/qvman.ini"), c.expected);
  }
  // Unset again so the last case's root does not reach later tests.
  unsetenv("QV_SYSROOT");
}

}  // namespace
