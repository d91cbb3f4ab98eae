// qvobj yaml2obj and obj2yaml, run as a program: YAML -> object -> YAML -> object gives the same
// bytes, for the example inputs and for every builder fixture (odd files included); hand-written
// YAML means what the builder means; bad input gives one clear line on standard error and status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fixtures.h"
#include "test_support.h"

namespace {

using namespace objb;

// Status is -1 when the run did not finish within the wait.
struct Outcome {
  int status;
  std::string out, err;
};

Outcome qvobj(const qvtest::TempDir& dir, std::vector<std::string> args) {
  std::string outPath = dir / "stdout", errPath = dir / "stderr";
  // Output goes to files in the test's directory and is read back after the child exits. O_CLOEXEC
  // keeps these descriptors out of any other exec.
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The program name goes first, as argv[0].
  args.insert(args.begin(), "qvobj");
  pid_t pid = qvtest::spawn(QV_QVOBJ, args, {.stdoutFd = out, .stderrFd = err});
  // The parent's copies are closed once the child has them.
  close(out);
  close(err);
  std::optional<int> status = qvtest::waitOrKill(pid, 60000);
  return {status ? qvtest::exitCode(*status) : -1, qvtest::readFile(outPath),
          qvtest::readFile(errPath)};
}

// As a std::string the bytes compare directly with readFile's result.
std::string bytesOf(const Object& o) {
  std::vector<std::uint8_t> b = o.write().bytes;
  return std::string(b.begin(), b.end());
}

// yaml -> first object -> yaml again -> second object; both objects and both YAML texts of the
// objects must agree.
void roundTrip(const qvtest::TempDir& dir, const std::string& yaml,
               const std::string& expectedBytes) {
  // The output paths sit in the same directory as the captured stdout and stderr, so each test's
  // files stay apart.
  Outcome first = qvobj(dir, {"yaml2obj", yaml, "-o", dir / "first.obj"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string bytes = qvtest::readFile(dir / "first.obj");
  // An empty expected string skips the byte check. The YAML inputs have no builder version to
  // compare with.
  if (!expectedBytes.empty()) {
    ASSERT_EQ(bytes, expectedBytes);
  }
  Outcome described = qvobj(dir, {"obj2yaml", dir / "first.obj"});
  ASSERT_EQ(described.status, 0) << described.err;
  qvtest::writeFile(dir / "again.yaml", described.out);
  Outcome second = qvobj(dir, {"yaml2obj", dir / "again.yaml", "-o", dir / "second.obj"});
  ASSERT_EQ(second.status, 0) << second.err << "\n" << described.out;
  // The output YAML is attached so a mismatch shows what obj2yaml wrote.
  ASSERT_EQ(qvtest::readFile(dir / "second.obj"), bytes) << described.out;
  Outcome again = qvobj(dir, {"obj2yaml", dir / "second.obj"});
  // A second obj2yaml must give the same text, so the description itself is stable.
  EXPECT_EQ(again.out, described.out);
}

TEST(Qvobj, RoundTripsTheYamlInputs) {
  std::vector<std::string> inputs;
  // Only .yaml files are taken. Sorting fixes the order, since directory iteration order is
  // unspecified.
  for (const auto& entry : std::filesystem::directory_iterator(QV_YAML_INPUTS))
    if (entry.path().extension() == ".yaml") inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    qvtest::TempDir dir;
    roundTrip(dir, input, "");
  }
}

TEST(Qvobj, RoundTripsEveryBuilderFixture) {
  // Starts from bytes the builder wrote rather than from YAML, so odd files that no YAML input
  // describes are covered.
  for (const fixtures::Named& f : fixtures::varied()) {
    SCOPED_TRACE(f.name);
    qvtest::TempDir dir;
    std::string bytes = bytesOf(f.object);
    qvtest::writeFile(dir / "fixture.obj", bytes);
    Outcome described = qvobj(dir, {"obj2yaml", dir / "fixture.obj"});
    ASSERT_EQ(described.status, 0) << described.err;
    qvtest::writeFile(dir / "fixture.yaml", described.out);
    Outcome built = qvobj(dir, {"yaml2obj", dir / "fixture.yaml", "-o", dir / "built.obj"});
    ASSERT_EQ(built.status, 0) << built.err << "\n" << described.out;
    EXPECT_EQ(qvtest::readFile(dir / "built.obj"), bytes) << described.out;
  }
}

// inputs/small.yaml, said with the builder: sections in the order the YAML makes them, the
// shorthands (scatter pieces, name_text) spelled out.
TEST(Qvobj, HandWrittenYamlBuildsWhatTheBuilderBuilds) {
  Object o;
  // Only the machine word is set. Other header fields keep their defaults, as the YAML leaves them
  // unset.
  o.header.machine = machineWord(5, 1);
  SectionId text = o.addSection({.name = ".text",
                                 .lifetime = Load,
                                 .flags = 0x41,
                                 .alignment = 32,
                                 .is_code = 1,
                                 .contents = {0, 0, 0, 0, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22,
                                              0x22, 0x33, 0x33, 0x33, 0x33}});
  SectionId data =
      o.addSection({.name = ".data", .lifetime = Perm, .contents = {1, 2, 3, 4, 0, 0, 0, 0}});
  o.addSection({.name = ".bss", .lifetime = Perm, .has_data = 0, .size = 0x100});
  ScatterId be32 = o.addScatter(
      Load,
      std::vector<Piece>{
          {0xFF000000, 0, -24}, {0x00FF0000, 1, -16}, {0x0000FF00, 2, -8}, {0x000000FF, 3, 0}});
  // The Sym section is created before any name, so the table follows the order of the YAML's
  // sections.
  o.systemSection(Kind::Sym, Load);
  SymbolId main = o.addSymbol(Load, {.name = o.addName(Load, "main"),
                                     .scope = GlobalScope,
                                     .type = RelativeSymbol,
                                     .section = text,
                                     .offset = 4});
  SymbolId limit = o.addSymbol(Load, {.name = o.addName(Load, "limit"),
                                      .scope = GlobalScope,
                                      .type = AbsoluteSymbol,
                                      .value = 0x1000});
  // Type and value left at their defaults.
  o.addSymbol(Load, {.name = o.addName(Load, "puts"), .scope = GlobalScope});
  o.addSymbol(
      Load, {.name = o.addName(Load, "heap_size"), .scope = GlobalScope, .download_parameter = 1});
  o.systemSection(Kind::Ext_Mod, Load);
  ModuleId libc = o.addModule(Load, {.name = o.addName(Load, "libc")});
  o.addSymRef(Load,
              {.scatter = be32, .section = text, .location = 8, .symbol = limit, .addend = 4});
  o.addMarkerRef(Load, {.section = text, .location = 12, .target_section = data, .target = 4});
  // No location given, so the default applies, as in the YAML.
  o.addJTabRef(Load, {.scatter = be32, .section = text, .module = libc});
  o.addDefDefRef(Perm, {.location = 4});
  o.header.default_section = data;
  o.header.segment_list_section = data;
  o.header.header_symbol_1 = main;

  qvtest::TempDir dir;
  // The first object must match the builder's bytes exactly, not just round-trip.
  roundTrip(dir, std::string(QV_YAML_INPUTS) + "/small.yaml", bytesOf(o));
}

TEST(Qvobj, BadYamlGivesAClearError) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;  // after "qvobj: FILE"
  };
  const Case cases[] = {
      {"not YAML", "header: [1, 2\n", ":2:1: end of sequence flow not found"},
      {"unknown key", "header:\n  colour: red\n", ":2: unknown key 'colour'"},
      {"unknown top-level key", "headers: {}\n",
       ":1: unknown key 'headers' (expected header, layout, sections)"},
      {"not a number", "header:\n  version: many\n", ":2: 'many' is not a number"},
      {"too large for the field", "header:\n  half_64: 0x10000\n",
       ":2: 0x10000 lies outside 0..65535"},
      {"unknown enumeration name", "sections:\n  - name: a\n    lifetime: Forever\n",
       ":3: unknown lifetime 'Forever'"},
      {"section without a lifetime", "sections:\n  - name: a\n", ":2: a section needs a lifetime"},
      {"section without a name", "sections:\n  - lifetime: Load\n", ":2: a section needs a name"},
      {"odd hex digits", "sections:\n  - name: a\n    lifetime: Load\n    contents: abc\n",
       ":4: expected bytes in hex (an even number of hex digits)"},
      {"records in a plain section",
       "sections:\n  - name: a\n    lifetime: Load\n    records: []\n",
       ":4: records need a system section of a kind of record"},
      {"unknown id",
       "sections:\n  - system: Sym_Ref\n    lifetime: Load\n    records:\n      - symbol: "
       "nothing\n",
       ":5: unknown id 'nothing' in symbol"},
      {"id of the wrong kind",
       "sections:\n  - name: a\n    lifetime: Load\n  - system: Sym_Ref\n    lifetime: Load\n"
       "    records:\n      - symbol: a\n",
       ":7: 'a' is a Sect record; symbol refers to Sym"},
      {"id given twice",
       "sections:\n  - name: a\n    id: x\n    lifetime: Load\n  - name: b\n    id: x\n    "
       "lifetime: Load\n",
       ":6: id 'x' is given twice"},
      {"two sections of one name",
       "header:\n  default_section: a\nsections:\n  - name: a\n    lifetime: Load\n"
       "  - name: a\n    lifetime: Load\n",
       ":2: 'a' names more than one section; give them ids"},
      {"pieces and source",
       "sections:\n  - system: Sctr\n    lifetime: Load\n    records:\n"
       "      - pieces: [[0xFFFFFFFF, 0, 0]]\n        source: 0\n",
       ":5: give pieces or source and dest, not both"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempDir dir;
    std::string input = dir / "bad.yaml";
    qvtest::writeFile(input, c.yaml);
    Outcome run = qvobj(dir, {"yaml2obj", input, "-o", dir / "out.obj"});
    // Bad input ends with status 1, prints nothing on standard output and leaves no output file
    // behind.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "qvobj: " + input + c.error + "\n");
    EXPECT_TRUE(run.out.empty());
    EXPECT_FALSE(qvtest::fileExists(dir / "out.obj"));
  }
}

TEST(Qvobj, CommandLineAndFileErrors) {
  qvtest::TempDir dir;
  // 16 zero bytes fall short of the 0x98-byte header, giving the "0x10 bytes" message.
  qvtest::writeFile(dir / "short.obj", std::string(16, '\0'));
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line on standard error
  };
  const Case cases[] = {
      {{}, "usage: qvobj COMMAND ARGUMENTS..."},
      {{"frob"}, "qvobj: unknown command 'frob'"},
      {{"yaml2obj", dir / "in.yaml"}, "qvobj: yaml2obj: usage: qvobj yaml2obj IN.yaml -o OUT"},
      {{"obj2yaml"}, "qvobj: obj2yaml: usage: qvobj obj2yaml FILE"},
      {{"obj2yaml", dir / "missing.obj"},
       "qvobj: " + dir / "missing.obj" + ": No such file or directory"},
      {{"obj2yaml", dir / "short.obj"},
       "qvobj: " + dir / "short.obj" + ": file is 0x10 bytes, shorter than the header (0x98)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Outcome run = qvobj(dir, c.args);
    EXPECT_EQ(run.status, 1);
    // Only the first line of standard error is compared, so a usage message may continue below it.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error);
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
