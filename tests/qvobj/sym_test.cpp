// qvobj sym: names and enclosing addresses in the symbol table of the relocated executable, under
// the runner's placement or a chosen one; unknown names and uncovered addresses, and relocation
// failures, end with a message and status 1.
#include "qvobj_support.h"

namespace {

using namespace objb;
using namespace qvobjtest;

TEST(Sym, LooksUpNamesAndEnclosingSymbols) {
  qvtest::TempDir dir;
  const std::string file = writeObject(dir, "boot.obj", boot({.fileEndian = BigEndian}));
  const struct {
    std::vector<std::string> options;
    std::string query;
    const char* line;
  } cases[] = {
      {{}, "table", "section .data, name table, value 0x10000008"},
      {{}, "limits", "section .rodata, name limits, value 0x10000014"},
      {{}, "__begin_mem", "section -, name __begin_mem, value 0x10000000"},
      {{}, "0x1000000A", "section .data, name table, value 0x10000008, offset 0x2"},
      {{}, "0x10000014", "section .rodata, name limits, value 0x10000014"},
      {{}, "0xF0000000", "section -, name __MMIO_base0_init, value 0xefe00000, offset 0x200000"},
      {{"--sdram-base", "0x20000000"}, "limits", "section .rodata, name limits, value 0x20000014"},
      {{"--sdram-base", "0x20000000"}, "0x20000009", "section .data, name table, value 0x20000008, offset 0x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> args = {"sym"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {file, c.query});
    const Outcome found = qvobj(dir, args);
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, std::string(c.line) + "\n");
    EXPECT_EQ(found.err, "");
  }
}

TEST(Sym, NothingFoundOrNothingRelocatedIsStatus1) {
  qvtest::TempDir dir;
  const std::string file = writeObject(dir, "boot.obj", boot({}));
  const std::string unresolved = writeObject(dir, "unresolved.obj", boot({.unresolved = true}));
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{file, "nosuch"}, "qvobj: " + file + ": no symbol named nosuch\n"},
      // The smallest value is the host type, 5, once the shared area is elsewhere.
      {{"--shared-area", "0x100", file, "0x4"}, "qvobj: " + file + ": no symbol encloses 0x00000004\n"},
      {{unresolved, "table"}, "qvobj: " + unresolved + ": Unresolved symbol foo\n"},
      {{dir / "missing.obj", "table"}, "qvobj: " + dir / "missing.obj" + ": reading object failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"sym"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome run = qvobj(dir, args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
