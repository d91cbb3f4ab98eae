// Lists: construction and lookup, the negative-index check, copies, traversal that releases cells,
// and the merge sort, whose exact procedure shows in the order it gives equal elements.
#include "libstd/list.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libstd/exception.h"
#include "libstd/memspace.h"
#include "libstd/report.h"

namespace {

Pointer P(Int value) { return intToPointer(value); }

// Conses from the last element to the first, so the list keeps the vector's order.
Lib_List makeList(const std::vector<Pointer>& elements) {
  Lib_List list = nullptr;
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) list = listCons(*it, list);
  return list;
}

std::vector<Pointer> elementsOf(Lib_List list) {
  std::vector<Pointer> out;
  for (; list != nullptr; list = list->next) out.push_back(list->element);
  return out;
}

// Gives a less-or-equal order on the integers held in pointers, which listSort expects.
Bool intLessEq(Pointer a, Pointer b) { return pointerToInt(a) <= pointerToInt(b); }

TEST(List, ConstructionOrderAndLookup) {
  // listPair gives 20, 30; listCons and listAddElement each put an element in front, giving 5, 10,
  // 20, 30.
  Lib_List list = listPair(P(20), P(30));
  list = listCons(P(10), list);
  listAddElement(P(5), &list);
  EXPECT_EQ(elementsOf(list), (std::vector<Pointer>{P(5), P(10), P(20), P(30)}));
  EXPECT_EQ(elementsOf(listSingleton(P(7))), std::vector<Pointer>{P(7)});
  EXPECT_EQ(listSize(list), 4);
  EXPECT_EQ(listSize(nullptr), 0);

  struct Case {
    Int n;
    Pointer expected;
  };
  // Index 4 is one past the last element. Any index at or past the end gives null rather than
  // raising.
  for (const Case& c : {Case{0, P(5)}, Case{3, P(30)}, Case{4, nullptr}, Case{100, nullptr}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(listindex(list, c.n), c.expected);
  }
  EXPECT_EQ(listindex(nullptr, 0), nullptr);

  listAddElement(P(20), &list);  // 20, 5, 10, 20, 30: the first identical element counts
  EXPECT_EQ(listindex_of(list, P(20)), 0);
  EXPECT_EQ(listindex_of(list, P(30)), 4);
  EXPECT_EQ(listindex_of(list, P(99)), -1);
  EXPECT_EQ(listindex_of(nullptr, P(0)), -1);
  listDelete(list);
}

struct Captured {
  Lib_Severity severity;
  std::string text;
};
// The reporter is a plain function with no data argument, so what it captures goes into a global.
std::vector<Captured> captured;
void capturingReporter(const char*, Lib_Severity severity, Lib_SourcePos, const char* format,
                       va_list arguments) {
  char text[2000];
  std::vsnprintf(text, sizeof text, format, arguments);
  captured.push_back({severity, text});
}

TEST(List, NegativeIndexIsACheckWithMessage) {
  Lib_Reporter saved = repErrorReporter;
  repErrorReporter = capturingReporter;
  captured.clear();
  Lib_List list = makeList({P(1), P(2), P(3)});
  // expProtect returns false when the block raised. The reporter is restored right after, so later
  // reports go to the saved one.
  EXPECT_FALSE(expProtect([&] { listindex(list, -1); }));
  repErrorReporter = saved;

  EXPECT_EQ(___expRaisedExcep___, LibMsg_Negative_List_Index);
  EXPECT_STREQ(repGetLastFatalReport(), "Attempt to perform list lookup via negative index (-1)");
  ASSERT_EQ(captured.size(), 1u);
  // The assertion note arrives as an Info report. The fatal text is read back through
  // repGetLastFatalReport.
  EXPECT_EQ(captured[0].severity, LibSeverity_Info);
  EXPECT_TRUE(std::regex_match(captured[0].text,
                               std::regex("Assertion failed in file list\\.cpp, line [0-9]+")))
      << captured[0].text;
  listDelete(list);
}

TEST(List, CopyMakesNewCellsAndConcatSharesThem) {
  EXPECT_EQ(listCopy(nullptr), nullptr);
  Lib_List original = makeList({P(1), P(2), P(3)});
  Lib_List copy = listCopy(original);
  EXPECT_EQ(elementsOf(copy), elementsOf(original));
  for (Lib_List a = original; a != nullptr; a = a->next)
    for (Lib_List b = copy; b != nullptr; b = b->next) EXPECT_NE(a, b);

  Lib_List tail = makeList({P(4), P(5)});
  listConcat(copy, tail);
  EXPECT_EQ(elementsOf(copy), (std::vector<Pointer>{P(1), P(2), P(3), P(4), P(5)}));
  // The fourth cell of copy is tail's first cell itself.
  EXPECT_EQ(copy->next->next->next, tail) << "nothing is copied";
  EXPECT_EQ(elementsOf(original), (std::vector<Pointer>{P(1), P(2), P(3)}));
  listDelete(copy);  // also releases tail's cells
  listDelete(original);
  memspCheck();
}

TEST(List, CellsComeFromTheDefaultSpace) {
  Lib_Memspace space = memspCreate("list test", 4096);
  ASSERT_NE(space, nullptr);
  Lib_Memspace previous = memspSetDefault(space);
  // makeList's cells and the copies both come from space, since it is the default at that point.
  Lib_List list = listCopy(makeList({P(1), P(2), P(3)}));
  Lib_List single = listSingleton(P(9));
  memspSetDefault(previous);

  Lib_MemspaceInfo info;
  memspGetInfo(space, &info);
  // Cells come from the pool for blocks of the cell's size, which here has one segment.
  EXPECT_EQ(info.pools[sizeof(Lib_ListCell)].segments, 1);
  Int freeBefore = info.pools[sizeof(Lib_ListCell)].freeBlocks;
  listFree(single);
  listDelete(list);
  memspGetInfo(space, &info);
  // listFree releases the one cell of single, and listDelete releases the three cells of list: 1 +
  // 3 = 4.
  EXPECT_EQ(info.pools[sizeof(Lib_ListCell)].freeBlocks, freeBefore + 4);
  memspCheck();
  memspDelete(space);
}

void releaseAndRecord(Pointer element, Pointer data) {
  auto* state = static_cast<std::pair<Lib_List*, std::vector<Pointer>*>*>(data);
  // The traversal has already read this cell's link; release it before the next visit.
  Lib_List cell = *state->first;
  *state->first = cell->next;
  // The element is recorded before its cell is freed; the cell is not read after that.
  state->second->push_back(element);
  listFree(cell);
}

TEST(List, TraversalMayReleaseTheCurrentCell) {
  Lib_List list = makeList({P(1), P(2), P(3)});
  std::vector<Pointer> visited;
  Lib_List cursor = list;
  std::pair<Lib_List*, std::vector<Pointer>*> state{&cursor, &visited};
  _listTraverse(list, releaseAndRecord, &state);
  EXPECT_EQ(visited, (std::vector<Pointer>{P(1), P(2), P(3)}));
  memspCheck();
}

// Elements are "<key><name>": the order of equal keys shows the exact split and merge.
struct Item {
  int key;
  char name;
};
Bool itemLessEq(Pointer a, Pointer b) {
  return static_cast<Item*>(a)->key <= static_cast<Item*>(b)->key;
}

// The input is read in steps of three characters: a key digit, a name letter and a space. The
// output is rebuilt as "<key><name>" joined by spaces.
std::string sortItems(const std::string& input) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < input.size(); i += 3)
    items.push_back({input[i] - '0', input[i + 1]});
  std::vector<Pointer> pointers;
  for (Item& item : items) pointers.push_back(&item);
  Lib_List list = makeList(pointers);
  listSort(&list, itemLessEq);
  std::string out;
  for (Lib_List cell = list; cell != nullptr; cell = cell->next) {
    auto* item = static_cast<Item*>(cell->element);
    if (!out.empty()) out += ' ';
    out += static_cast<char>('0' + item->key);
    out += item->name;
  }
  listDelete(list);
  return out;
}

TEST(ListSort, OrderOfEqualElementsFollowsTheProcedure) {
  // Each sublist of the split is reversed, and the merge keeps asking the side it took from last.
  struct Case {
    const char* input;
    const char* expected;
  };
  // The sort is not stable: in "1a 1b 2c 2d", the elements 2c and 2d come out swapped.
  const Case cases[] = {
      {"", ""},
      {"1a", "1a"},
      {"3a 1b 2c", "1b 2c 3a"},
      {"1a 1b 1c", "1c 1a 1b"},
      {"1a 1b 1c 1d", "1c 1a 1d 1b"},
      {"1a 1b 2c 2d", "1a 1b 2d 2c"},
      {"2a 1b 2c 2d", "1b 2d 2c 2a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sortItems(c.input), c.expected);
  }
}

TEST(ListSort, SortsLargeInputsAndKeepsEveryCell) {
  // A fixed seed makes the inputs repeatable. Values from -50 to 49 give many equal elements, and
  // equal ints are equal pointers, so the unstable order of equal elements cannot change the
  // comparison.
  std::mt19937 random(7);
  for (int size : {2, 17, 1000, 4096}) {
    SCOPED_TRACE(size);
    std::vector<Pointer> input;
    for (int i = 0; i < size; ++i) input.push_back(P(static_cast<Int>(random() % 100) - 50));
    Lib_List list = makeList(input);
    listSort(&list, intLessEq);
    std::vector<Pointer> expected = input;
    std::sort(expected.begin(), expected.end(),
              [](Pointer a, Pointer b) { return pointerToInt(a) < pointerToInt(b); });
    EXPECT_EQ(elementsOf(list), expected);
    listDelete(list);
  }
}

// An order that holds in neither direction would make the merge switch sides for ever; it must end
// and keep every cell.
TEST(ListSort, AnOrderThatIsNotTotalStillEnds) {
  Lib_List list = makeList({P(1), P(2), P(3), P(4), P(5)});
  // This comparator says no for every pair, in both directions.
  listSort(&list, [](Pointer, Pointer) -> Bool { return 0; });
  std::vector<Pointer> elements = elementsOf(list);
  // Sorting the pointers compares the result as a multiset, since the order is undefined but every
  // cell must remain.
  std::sort(elements.begin(), elements.end());
  EXPECT_EQ(elements, (std::vector<Pointer>{P(1), P(2), P(3), P(4), P(5)}));
  listDelete(list);
}

}  // namespace
