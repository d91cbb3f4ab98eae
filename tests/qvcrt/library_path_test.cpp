// The library path list: the search order (the name as given, then each directory from the newest,
// plain before the byte-order subdirectory), joining paths, growth, removal and empty slots, the
// bound of the path buffer, and the fatal end when memory runs out.
#include "qvcrt/library_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A list that goes with the test.
struct List {
  List() : list(Lib_Util_create_path_list()) {}
  ~List() { Lib_Util_delete_path_list(list); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (std::uint16_t i = 0; i < list->count; ++i) out.push_back(list->entries[i] ? list->entries[i] : "<empty>");
    return out;
  }
  Lib_Util_PathList* list;
};

std::string contents(FILE* stream) {
  if (stream == OpenDll_failed()) return "<none>";
  std::string text;
  char buffer[64];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) text.append(buffer, n);
  std::fclose(stream);
  return text;
}

// A fresh folder with the directories a and b (each with el and eb), made the working folder while
// the object lives, so that "the name as given" is a file the test controls. Each placed file holds
// its own relative path, so the content tells which one opened.
class Tree {
 public:
  Tree() {
    for (const char* d : {"a/el", "a/eb", "b/el", "b/eb"}) qvtest::makeDirs(tree / d);
    EXPECT_NE(getcwd(saved_, sizeof saved_), nullptr);
    EXPECT_EQ(chdir(tree.path().c_str()), 0);
  }
  ~Tree() { EXPECT_EQ(chdir(saved_), 0); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  void place(const std::set<std::string>& files) {
    for (const std::string& f : files) qvtest::writeFile(tree / f, f);
  }
  std::string operator/(const std::string& relative) const { return tree / relative; }

 private:
  qvtest::TempDir tree;
  char saved_[PATH_MAX];
};

TEST(Search, TriesTheNameThenEachDirectoryFromTheNewestPlainBeforeByteOrder) {
  // With a added first and b second, the order is lib.x, b/lib.x, b/el/lib.x, a/lib.x, a/el/lib.x.
  // Each adjacent pair present together shows which comes first.
  struct Case {
    std::set<std::string> present;
    int littleEndian;
    std::string opened;
  };
  const Case cases[] = {
      {{"lib.x", "b/lib.x"}, 1, "lib.x"},
      {{"b/lib.x", "b/el/lib.x"}, 1, "b/lib.x"},
      {{"b/el/lib.x", "a/lib.x"}, 1, "b/el/lib.x"},
      {{"a/lib.x", "a/el/lib.x"}, 1, "a/lib.x"},
      {{"a/el/lib.x"}, 1, "a/el/lib.x"},
      {{"a/el/lib.x", "b/eb/lib.x"}, 1, "a/el/lib.x"},
      {{"a/el/lib.x", "b/eb/lib.x"}, 0, "b/eb/lib.x"},
      {{"a/eb/lib.x"}, 1, "<none>"},
      {{}, 1, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.present) + (c.littleEndian ? " little" : " big"));
    Tree tree;
    tree.place(c.present);
    List l;
    Lib_Util_add_path(l.list, (tree / "a").c_str());
    Lib_Util_add_path(l.list, (tree / "b").c_str());
    EXPECT_EQ(contents(Lib_Util_open_dll_file(l.list, "lib.x", std::fopen, c.littleEndian)), c.opened);
  }
}

TEST(Search, SeparatorsAreNeitherDoubledNorMissing) {
  Tree tree;
  tree.place({"a/lib.x"});
  struct Case {
    std::string directory, name;
  };
  for (const Case& c : {Case{tree / "a/", "lib.x"}, Case{tree / "a", "/lib.x"}, Case{tree / "a/", "/lib.x"}}) {
    SCOPED_TRACE(c.directory + " + " + c.name);
    List l;
    Lib_Util_add_path(l.list, c.directory.c_str());
    EXPECT_EQ(contents(Lib_Util_open_dll_file(l.list, c.name.c_str(), std::fopen, 1)), "a/lib.x");
  }
  List root;
  Lib_Util_add_path(root.list, "/");
  tree.place({"lib.y"});
  EXPECT_EQ(contents(Lib_Util_open_dll_file(root.list, "lib.y", std::fopen, 1)), "lib.y")
      << "the directory \"/\" gives the bare name";
}

TEST(Search, ARemovedDirectoryIsSkipped) {
  Tree tree;
  tree.place({"a/lib.x", "b/lib.x"});
  List l;
  Lib_Util_add_path(l.list, (tree / "a").c_str());
  Lib_Util_add_path(l.list, (tree / "b").c_str());
  Lib_Util_add_path(l.list, (tree / "c").c_str());
  Lib_Util_remove_path(l.list, (tree / "b").c_str());
  EXPECT_EQ(l.entries(), (std::vector<std::string>{tree / "a", "<empty>", tree / "c"}));
  EXPECT_EQ(contents(Lib_Util_open_dll_file(l.list, "lib.x", std::fopen, 1)), "a/lib.x");
}

TEST(Search, ACandidateLongerThanThePathBufferIsSkipped) {
  Tree tree;
  tree.place({"a/lib.x"});
  List l;
  Lib_Util_add_path(l.list, (tree / "a").c_str());
  // A directory whose candidates are 1024 characters or more, added last so it is tried first.
  std::string deep = tree / "a/";
  while (deep.size() < kLibUtilPathBuffer) deep += "./";
  Lib_Util_add_path(l.list, deep.c_str());
  EXPECT_EQ(contents(Lib_Util_open_dll_file(l.list, "lib.x", std::fopen, 1)), "a/lib.x");
}

// ---------------------------------------------------------------------------------------------
// Joining

TEST(BuildPathname, JoinsWithOneSeparatorAndRespectsTheBuffer) {
  struct Case {
    std::string start;  // already in the buffer
    std::vector<const char*> components;
    bool fits;
    std::string result;
  };
  const Case cases[] = {
      {"", {"/a", "lib.x"}, true, "/a/lib.x"},
      {"", {"/a/", "lib.x"}, true, "/a/lib.x"},
      {"", {"/a", "/lib.x"}, true, "/a/lib.x"},
      {"", {"/", "lib.x"}, true, "lib.x"},
      {"", {"/", "el", "lib.x"}, true, "el/lib.x"},
      {"", {"/a", "el", "lib.x"}, true, "/a/el/lib.x"},
      {"/top", {"a", "b"}, true, "/top/a/b"},
      {"/top/", {"/", "b"}, true, "/top/b"},
      {"", {"rel"}, true, "rel"},
      {"", {"xxxxxxxxxxxxxxx"}, true, "xxxxxxxxxxxxxxx"},  // 15 characters and the NUL
      {"", {"xxxxxxxxxxxxxxxx"}, false, ""},
      {"", {"/1234567", "123456"}, true, "/1234567/123456"},
      {"", {"/1234567", "1234567"}, false, ""},  // the separator makes it 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " + " + testing::PrintToString(std::vector<std::string>(c.components.begin(),
                                                                                    c.components.end())));
    char buffer[16 + 1] = {};  // 16 bytes are given; the extra byte must stay untouched
    buffer[16] = '#';
    std::snprintf(buffer, 16, "%s", c.start.c_str());
    bool fits = false;
    switch (c.components.size()) {
      case 1: fits = Lib_Util_build_pathname(buffer, 16, c.components[0], nullptr); break;
      case 2: fits = Lib_Util_build_pathname(buffer, 16, c.components[0], c.components[1], nullptr); break;
      case 3:
        fits = Lib_Util_build_pathname(buffer, 16, c.components[0], c.components[1], c.components[2], nullptr);
        break;
    }
    EXPECT_EQ(fits, c.fits);
    EXPECT_EQ(std::string(buffer), c.result);
    EXPECT_EQ(buffer[16], '#');
  }
}

// ---------------------------------------------------------------------------------------------
// Growth and removal

TEST(PathList, GrowsByDoublingAndKeepsTheOrder) {
  List l;
  EXPECT_EQ(l.list->capacity, 10);
  std::vector<std::string> added;
  for (int i = 0; i < 11; ++i) {
    added.push_back("/d" + std::to_string(i));
    Lib_Util_add_path(l.list, added.back().c_str());
  }
  EXPECT_EQ(l.list->capacity, 20);
  EXPECT_EQ(l.entries(), added);
  Lib_Util_add_path(l.list, "");
  Lib_Util_add_path(l.list, nullptr);
  EXPECT_EQ(l.list->count, 11) << "empty and null directories are ignored";
}

TEST(PathList, TheCapacityStopsAtItsLargestValueInsteadOfWrapping) {
  List l;
  const int count = 10 * 4096 + 1;  // one more than the capacity 40960 holds; doubling would give 81920
  for (int i = 0; i < count; ++i) Lib_Util_add_path(l.list, "/d");
  EXPECT_EQ(l.list->capacity, 65535);
  EXPECT_EQ(l.list->count, count);
  EXPECT_STREQ(l.list->entries[count - 1], "/d");
}

TEST(PathListDeathTest, OneEntryBeyondTheLargestCapacityIsOutOfSpace) {
  EXPECT_EXIT(
      {
        Lib_Util_PathList* list = Lib_Util_create_path_list();
        for (int i = 0; i < 65536; ++i) Lib_Util_add_path(list, "/d");
      },
      testing::ExitedWithCode(255), "^out of space\n$");
}

TEST(PathList, RemovalShortensOnlyAtTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> removed;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"the newest", {"/c"}, {"/a", "/b"}},
      {"an earlier one", {"/a"}, {"<empty>", "/b", "/c"}},
      {"the middle, then the newest", {"/b", "/c"}, {"/a", "<empty>"}},
      {"one never added", {"/x"}, {"/a", "/b", "/c"}},
      {"an empty name", {""}, {"/a", "/b", "/c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    List l;
    for (const char* d : {"/a", "/b", "/c"}) Lib_Util_add_path(l.list, d);
    for (const std::string& r : c.removed) Lib_Util_remove_path(l.list, r.c_str());
    EXPECT_EQ(l.entries(), c.entries);
  }
  List twice;
  for (const char* d : {"/a", "/b", "/a"}) Lib_Util_add_path(twice.list, d);
  Lib_Util_remove_path(twice.list, "/a");
  EXPECT_EQ(twice.entries(), (std::vector<std::string>{"/a", "/b"})) << "the newest of equal entries goes";
}

// ---------------------------------------------------------------------------------------------
// The process-wide list and the fatal end

TEST(OpenDll, NeedsANameAndAnOpener) {
  EXPECT_EQ(OpenDll_open_dll(nullptr, std::fopen, 1), OpenDll_failed());
  qvtest::TempDir dir;
  qvtest::writeFile(dir / "lib.z", "z");
  EXPECT_EQ(OpenDll_open_dll((dir / "lib.z").c_str(), nullptr, 1), OpenDll_failed());
  OpenDll_add_dll_path(dir.path().c_str());
  EXPECT_EQ(contents(OpenDll_open_dll("lib.z", std::fopen, 0)), "z");
  OpenDll_remove_dll_path(dir.path().c_str());
  EXPECT_EQ(OpenDll_open_dll("lib.z", std::fopen, 0), OpenDll_failed());
}

TEST(LibUtilDeathTest, FatalPrintsThePrefixAndTheMessageAndEnds) {
  EXPECT_EXIT(Lib_Util_fatal(-1, nullptr, "out of space"), testing::ExitedWithCode(255), "^out of space\n$");
  EXPECT_EXIT(Lib_Util_fatal(3, "dll", "cannot read %s (%d)", "lib.x", 7), testing::ExitedWithCode(3),
              "^dll: cannot read lib.x \\(7\\)\n$");
}

}  // namespace
