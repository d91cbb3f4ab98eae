// Symbol tables: lookups by name and by address on the search structure, and tables made from
// loaded objects (lifetimes, values, unique names, independence from the object, handles).
#include "libload/symtab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "driver_test_support.h"
#include "libstd/memspace.h"

namespace {

using namespace loadtest;

// ---- The search structure ------------------------------------------------------------------------

// A search structure over entries, in a memory space of its own.
class Search {
 public:
  // The memory space becomes the default before the create call, so the search's memory comes from
  // it; the old default is kept for the destructor to restore. entries_ is a member so the array
  // handed to the create call stays valid for as long as the search is used.
  explicit Search(std::vector<SymtabEntry> entries) : entries_(std::move(entries)) {
    space_ = memspCreate("symtab search test", 1000);
    previous_ = memspSetDefault(space_);
    search_ = SymtabSearch_create(static_cast<std::uint32_t>(entries_.size()), entries_.data());
  }
  // The steps run in reverse of the constructor: the search is destroyed while its space still
  // exists and is the default, and the old default is restored before the space is deleted.
  ~Search() {
    SymtabSearch_destroy(search_);
    memspSetDefault(previous_);
    memspDelete(space_);
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  const SymtabSearch* get() const { return search_; }
  // Gives the name of the entry the search returns for the address, or null when it returns none.
  // For entries a at 0x100 and b at 0x200, address 0x150 gives "a" and 0xFF gives null.
  const char* enclosing(std::uint32_t address) const {
    const SymtabEntry* entry = SymtabSearch_get_from_address(search_, address);
    return entry ? entry->name : nullptr;
  }

 private:
  std::vector<SymtabEntry> entries_;
  Lib_Memspace space_ = nullptr, previous_ = nullptr;
  SymtabSearch* search_ = nullptr;
};

// The value is the first field of the aggregate and the name the third. Only the name pointer is
// stored, so the string must outlive the entry and the search built from it.
SymtabEntry entry(const char* name, std::uint32_t value) { return {value, nullptr, name, 1, 1}; }

// Maps null to a readable text so that EXPECT_EQ compares names as strings rather than as
// pointers, and a failure prints "(none)".
std::string nameOr(const char* name) { return name ? name : "(none)"; }

// Collects names in the order the traversal reports them. The lambda captures nothing, so it
// converts to a plain function pointer, and it reaches the vector through the data argument.
// Section, value, type and scope are ignored.
std::vector<std::string> traversedNames(const SymtabSearch* search, std::int32_t order) {
  std::vector<std::string> names;
  SymtabSearch_traverse_symbols(
      search, order,
      [](const char*, const char* name, std::uint32_t, std::uint32_t, std::uint32_t, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(name);
      },
      &names);
  return names;
}

TEST(SymtabSearch, EnclosingSymbol) {
  struct Case {
    const char* what;
    std::vector<SymtabEntry> entries;
    // With a single entry, every address finds it, even one below its value. With two or more
    // entries, an address below the smallest value finds nothing. The "values compare unsigned"
    // case has 0x80000000 find "mid" (0x7FFFFFFF): a signed order would put 0x90000000 below "lo".
    std::vector<std::pair<std::uint32_t, const char*>> lookups;  // address, expected name or null
  } const cases[] = {
      {"two symbols",
       {entry("b", 0x200), entry("a", 0x100)},
       {{0x50, nullptr}, {0xFF, nullptr}, {0x100, "a"}, {0x150, "a"}, {0x1FF, "a"}, {0x200, "b"}, {0x10000, "b"},
        {0xFFFFFFFF, "b"}}},
      {"one symbol answers every address",
       {entry("a", 0x100)},
       {{0x50, "a"}, {0x100, "a"}, {0x10000, "a"}}},
      {"no symbols", {}, {{0, nullptr}, {0x100, nullptr}}},
      {"values compare unsigned",
       {entry("hi", 0x90000000), entry("lo", 0x10), entry("mid", 0x7FFFFFFF)},
       {{0xF, nullptr}, {0x80000000, "mid"}, {0x8FFFFFFF, "mid"}, {0x90000001, "hi"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own search in a fresh memory space.
    Search search(c.entries);
    for (const auto& [address, name] : c.lookups) {
      SCOPED_TRACE(address);
      EXPECT_EQ(nameOr(search.enclosing(address)), nameOr(name));
    }
  }
}

// Against a plain scan: the entry found for an address has the largest value not above it, also
// among runs of equal values.
TEST(SymtabSearch, EnclosingSymbolMatchesAScan) {
  std::vector<SymtabEntry> entries;
  std::vector<std::string> names;
  // All names are built before any entry takes a c_str pointer. Pushing to names while storing
  // pointers could reallocate the vector and move the short strings held inside it.
  for (std::uint32_t i = 0; i < 37; ++i) names.push_back("s" + std::to_string(i));
  // Values are 8 + (i * 7919 % 23) * 4, so 37 entries fall on only 23 values between 8 and 96, and
  // several entries share a value. For example, i = 1 gives 7919 % 23 = 7, so the value is 8 + 28
  // = 36.
  for (std::uint32_t i = 0; i < 37; ++i) entries.push_back(entry(names[i].c_str(), 8 + (i * 7919 % 23) * 4));
  Search search(entries);
  // Addresses 0 to 107 cover the gap below the smallest value (0 to 7), every value, and the range
  // past the largest (96).
  for (std::uint32_t address = 0; address < 8 + 23 * 4 + 8; ++address) {
    SCOPED_TRACE(address);
    // best is the largest value not above the address. Only values are compared, because when
    // several entries share that value the search may return any of them.
    std::optional<std::uint32_t> best;
    for (const SymtabEntry& e : entries)
      if (e.value <= address && (!best || e.value > *best)) best = e.value;
    const SymtabEntry* found = SymtabSearch_get_from_address(search.get(), address);
    ASSERT_EQ(found != nullptr, best.has_value());
    if (found) {
      EXPECT_EQ(found->value, *best);
    }
  }
}

TEST(SymtabSearch, NamesAndOrders) {
  Search search({entry("main", 3), entry("ma", 1), entry("\xC3\xA9t\xC3\xA9", 0x80000000), entry("mainx", 2),
                 entry("B", 0xFFFFFFFF), entry("_start", 0)});
  for (const char* name : {"main", "ma", "mainx", "B", "_start", "\xC3\xA9t\xC3\xA9"}) {
    SCOPED_TRACE(name);
    const SymtabEntry* found = SymtabSearch_get_from_name(search.get(), name);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, name);
  }
  // Lookup by name is exact and byte-wise: prefixes, an extension, the empty string and "b" (which
  // differs from "B" only in case) all find nothing.
  for (const char* name : {"m", "mai", "", "b", "mainxx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SymtabSearch_get_from_name(search.get(), name), nullptr);
  }
  // Byte-wise: capitals before '_' before small letters before bytes with the top bit.
  EXPECT_EQ(traversedNames(search.get(), SymtabByName),
            (std::vector<std::string>{"B", "_start", "ma", "main", "mainx", "\xC3\xA9t\xC3\xA9"}));
  // The address order is unsigned: the name with top-bit bytes (0x80000000) comes before "B"
  // (0xFFFFFFFF), and "mainx" (2) comes before "main" (3).
  EXPECT_EQ(traversedNames(search.get(), SymtabByAddress),
            (std::vector<std::string>{"_start", "ma", "mainx", "main", "\xC3\xA9t\xC3\xA9", "B"}));
}

TEST(SymtabSearch, EmptySearchFindsAndVisitsNothing) {
  Search search({});
  EXPECT_EQ(SymtabSearch_get_from_name(search.get(), "a"), nullptr);
  EXPECT_EQ(SymtabSearch_get_from_address(search.get(), 0), nullptr);
  EXPECT_TRUE(traversedNames(search.get(), SymtabByName).empty());
  EXPECT_TRUE(traversedNames(search.get(), SymtabByAddress).empty());
}

// ---- Tables made from objects --------------------------------------------------------------------

constexpr std::uint32_t kText = 0x10000000;
// The data section starts 0x1000 past the text section, which holds 0x40 bytes, so the two
// sections don't overlap.
constexpr std::uint32_t kData = 0x10001000;

// Symbols of every type in four lifetimes, a name used twice and a symbol named like a section.
objb::Object symbolObject() {
  objb::Object o;
  o.header.module_type = objb::BootSegment;
  objb::SectionId text = o.addSection({.name = ".text", .lifetime = objb::Perm, .is_code = 1, .address = kText,
                                       .contents = std::vector<std::uint8_t>(0x40)});
  objb::SectionId data = o.addSection({.name = ".data", .lifetime = objb::Perm, .address = kData,
                                       .contents = std::vector<std::uint8_t>(0x10)});
  // Each name is added in the same lifetime as the symbol that uses it, and it is added before the
  // symbol so the symbol can carry the name's id.
  auto add = [&](std::uint8_t lifetime, const char* name, objb::Symbol symbol) {
    symbol.name = o.addName(lifetime, name);
    o.addSymbol(lifetime, symbol);
  };
  add(objb::Perm, "main", {.scope = objb::GlobalScope, .type = objb::RelativeSymbol, .section = text, .offset = 0x10});
  add(objb::Perm, "table", {.scope = objb::LocalScope, .type = objb::RelativeSymbol, .section = data, .offset = 4});
  add(objb::Perm, "limit", {.scope = objb::GlobalScope, .type = objb::AbsoluteSymbol, .value = 0x2000});
  add(objb::Perm, "dup", {.scope = objb::GlobalScope, .type = objb::AbsoluteSymbol, .value = 5});
  // This is a second "dup" in another lifetime with a different value and scope. A lookup by name
  // may return either one.
  add(objb::Load, "dup", {.scope = objb::DynamicScope, .type = objb::AbsoluteSymbol, .value = 6});
  // This symbol's name equals the section name ".text". EqualStringsShareOneCopy expects one
  // string to serve both.
  add(objb::Load, ".text", {.scope = objb::GlobalScope, .type = objb::AbsoluteSymbol, .value = 7});
  add(objb::Obj, "extern_fn", {.scope = objb::GlobalScope, .type = objb::UnresolvedSymbol});
  add(objb::Unused, "early", {.scope = objb::GlobalScope, .type = objb::AbsoluteSymbol, .value = 1});
  // This Sys-lifetime symbol is the only one left out of the table. expectFullContents expects the
  // other eight, "early" from Unused among them.
  add(objb::Sys, "sys_only", {.scope = objb::GlobalScope, .type = objb::AbsoluteSymbol, .value = 9});
  return o;
}

// One symbol as a traversal reports it.
struct Visited {
  std::string sectionName, name;
  std::uint32_t value, type, scope;
  // The raw pointers the callback received are kept so tests can compare string identity, not just
  // text.
  const char* namePointer;
  const char* sectionPointer;
  // Orders by name, then value, section, type and scope. Sorting then gives one fixed order, even
  // for the two "dup" entries, which differ only in value and scope.
  auto key() const { return std::tie(name, value, sectionName, type, scope); }
  bool operator<(const Visited& other) const { return key() < other.key(); }
};

QVDwnLdr_Status traverse(QVDwnLdr_SymbolTable* table, std::int32_t order, std::vector<Visited>* visited) {
  return QVDwnLdr_traverse_symbols(
      table, order,
      [](const char* sectionName, const char* name, std::uint32_t value, std::uint32_t type, std::uint32_t scope,
         void* data) {
        // A null section name becomes "" for comparison; sectionPointer still records the null.
        static_cast<std::vector<Visited>*>(data)->push_back(
            {sectionName ? sectionName : "", name, value, type, scope, name, sectionName});
      },
      visited);
}

// A table made from an object, unloaded at the end of the scope unless the test did.
struct Table {
  // The destructor unloads only a table that loaded with OK. Tests that unload by hand, such as
  // Handles, call the load function directly instead of using this struct.
  QVDwnLdr_SymbolTable* table = nullptr;
  QVDwnLdr_Status status;
  explicit Table(QVDwnLdr_Object* object) { status = QVDwnLdr_load_symbtab_from_object(object, &table); }
  ~Table() {
    if (table && status == QVDwnLdr_OK) QVDwnLdr_unload_symboltable(table);
  }
};

void expectFullContents(QVDwnLdr_SymbolTable* table) {
  std::vector<Visited> byName, byAddress;
  ASSERT_EQ(traverse(table, SymtabByName, &byName), QVDwnLdr_OK);
  ASSERT_EQ(traverse(table, SymtabByAddress, &byAddress), QVDwnLdr_OK);
  // Each traversal must come out sorted: by name as byte-wise string order, and by address as
  // unsigned value order.
  for (std::size_t i = 1; i < byName.size(); ++i) EXPECT_LE(byName[i - 1].name, byName[i].name);
  for (std::size_t i = 1; i < byAddress.size(); ++i) EXPECT_LE(byAddress[i - 1].value, byAddress[i].value);

  std::sort(byName.begin(), byName.end());
  // Each tuple is name, value, section name ("" for none), type and scope. The rows pin type 1 for
  // absolute, 2 for relative and 0 for unresolved symbols, and scope 1 for global, 0 for local and
  // 2 for dynamic. A relative symbol's value is its section address plus its offset: main is
  // 0x10000000 + 0x10. The unresolved symbol reports 0.
  const std::vector<std::tuple<std::string, std::uint32_t, std::string, std::uint32_t, std::uint32_t>> expected = {
      {".text", 7, "", 1, 1},          {"dup", 5, "", 1, 1},   {"dup", 6, "", 1, 2},
      {"early", 1, "", 1, 1},          {"extern_fn", 0, "", 0, 1}, {"limit", 0x2000, "", 1, 1},
      {"main", kText + 0x10, ".text", 2, 1}, {"table", kData + 4, ".data", 2, 0},
  };
  ASSERT_EQ(byName.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(byName[i].key(), expected[i]) << i;
}

TEST(SymbolTable, HoldsTheSymbolsOfLifetimesUnusedToPerm) {
  Loaded object(symbolObject());
  ASSERT_EQ(object.status(), QVDwnLdr_OK);
  Table table(object.get());
  ASSERT_EQ(table.status, QVDwnLdr_OK);
  expectFullContents(table.table);

  // The section starts non-null so the test can see that get_address writes it: "limit" is
  // absolute and gets null.
  const char* section = "untouched";
  std::uint32_t value = 0;
  ASSERT_EQ(QVDwnLdr_get_address(table.table, "main", &section, &value), QVDwnLdr_OK);
  EXPECT_STREQ(section, ".text");
  EXPECT_EQ(value, kText + 0x10);
  ASSERT_EQ(QVDwnLdr_get_address(table.table, "limit", &section, &value), QVDwnLdr_OK);
  EXPECT_EQ(section, nullptr);
  EXPECT_EQ(value, 0x2000u);
  ASSERT_EQ(QVDwnLdr_get_address(table.table, "dup", &section, &value), QVDwnLdr_OK);
  EXPECT_TRUE(value == 5 || value == 6) << value;
  // A Sys-lifetime symbol and a prefix of a real name are both undefined.
  EXPECT_EQ(QVDwnLdr_get_address(table.table, "sys_only", &section, &value), QVDwnLdr_SymbolUndefined);
  EXPECT_EQ(QVDwnLdr_get_address(table.table, "mai", &section, &value), QVDwnLdr_SymbolUndefined);

  const char* name = nullptr;
  // kData + 0x0C = 0x1000100C. Of all the values, "table" (0x10001004) is the largest not above
  // it, and the value returned is the symbol's own value, not the queried address.
  ASSERT_EQ(QVDwnLdr_get_enclosing_symbol(table.table, kData + 0x0C, &section, &name, &value), QVDwnLdr_OK);
  EXPECT_STREQ(name, "table");
  EXPECT_STREQ(section, ".data");
  EXPECT_EQ(value, kData + 4);
  // kText + 0x3F is the last byte of .text, and "main" at kText + 0x10 is still the nearest symbol
  // below it.
  ASSERT_EQ(QVDwnLdr_get_enclosing_symbol(table.table, kText + 0x3F, &section, &name, &value), QVDwnLdr_OK);
  EXPECT_STREQ(name, "main");
}

TEST(SymbolTable, EqualStringsShareOneCopy) {
  Loaded object(symbolObject());
  ASSERT_EQ(object.status(), QVDwnLdr_OK);
  Table table(object.get());
  ASSERT_EQ(table.status, QVDwnLdr_OK);
  std::vector<Visited> visited;
  ASSERT_EQ(traverse(table.table, SymtabByName, &visited), QVDwnLdr_OK);
  auto find = [&](const std::string& name) {
    std::vector<const Visited*> found;
    for (const Visited& v : visited)
      if (v.name == name) found.push_back(&v);
    return found;
  };
  ASSERT_EQ(find("dup").size(), 2u);
  // Both "dup" entries report the same name pointer.
  EXPECT_EQ(find("dup")[0]->namePointer, find("dup")[1]->namePointer);
  // The symbol ".text" and the section name of "main" are one string.
  ASSERT_EQ(find(".text").size(), 1u);
  EXPECT_EQ(find(".text")[0]->namePointer, find("main")[0]->sectionPointer);
}

TEST(SymbolTable, OutlivesItsObject) {
  auto object = std::make_unique<Loaded>(symbolObject());
  ASSERT_EQ(object->status(), QVDwnLdr_OK);
  Table table(object->get());
  ASSERT_EQ(table.status, QVDwnLdr_OK);
  // The object is unloaded before the table is read. The next load may reuse that memory, so this
  // checks that the table's names and values don't depend on the object's memory.
  object.reset();
  // Another object takes up the memory the first one gave back.
  Loaded other(symbolObject());
  ASSERT_EQ(other.status(), QVDwnLdr_OK);
  expectFullContents(table.table);
  const char* section = nullptr;
  const char* name = nullptr;
  std::uint32_t value = 0;
  // kText + 0x20 lies inside .text after "main".
  ASSERT_EQ(QVDwnLdr_get_enclosing_symbol(table.table, kText + 0x20, &section, &name, &value), QVDwnLdr_OK);
  EXPECT_STREQ(section, ".text");
  EXPECT_STREQ(name, "main");
}

TEST(SymbolTable, ValuesAreTheRelocatedAddresses) {
  Loaded object(symbolObject());
  ASSERT_EQ(object.status(), QVDwnLdr_OK);
  ASSERT_EQ(QVDwnLdr_relocate(object.get(), 5, 0xEFE00000, 100000000, 0x20000000, 0x1000000, 2), QVDwnLdr_OK);
  QVDwnLdr_SectionInfo text{};
  ASSERT_EQ(QVDwnLdr_get_section(object.get(), ".text", &text), QVDwnLdr_OK);
  // The check only means something if relocation moved .text away from the address it was built
  // at.
  ASSERT_NE(text.address, kText);
  // The table is made after relocation, so its values come from the relocated section addresses.
  Table table(object.get());
  ASSERT_EQ(table.status, QVDwnLdr_OK);
  std::uint32_t value = 0;
  ASSERT_EQ(QVDwnLdr_get_address(table.table, "main", nullptr, &value), QVDwnLdr_OK);
  EXPECT_EQ(value, text.address + 0x10);
}

TEST(SymbolTable, EmptyTable) {
  // The table made from this object is empty: lookups by name and by address give SymbolUndefined,
  // while traversal succeeds and visits nothing.
  Loaded object(parameterObject({}));
  ASSERT_EQ(object.status(), QVDwnLdr_OK);
  Table table(object.get());
  ASSERT_EQ(table.status, QVDwnLdr_OK);
  const char* section = nullptr;
  const char* name = nullptr;
  std::uint32_t value = 0;
  EXPECT_EQ(QVDwnLdr_get_address(table.table, "main", &section, &value), QVDwnLdr_SymbolUndefined);
  EXPECT_EQ(QVDwnLdr_get_enclosing_symbol(table.table, 0x100, &section, &name, &value), QVDwnLdr_SymbolUndefined);
  std::vector<Visited> visited;
  EXPECT_EQ(traverse(table.table, SymtabByAddress, &visited), QVDwnLdr_OK);
  EXPECT_TRUE(visited.empty());
}

TEST(SymbolTable, Handles) {
  Loaded object(symbolObject());
  ASSERT_EQ(object.status(), QVDwnLdr_OK);
  QVDwnLdr_SymbolTable* table = nullptr;
  ASSERT_EQ(QVDwnLdr_load_symbtab_from_object(object.get(), &table), QVDwnLdr_OK);
  ASSERT_EQ(QVDwnLdr_unload_symboltable(table), QVDwnLdr_OK);

  const char* section = nullptr;
  const char* name = nullptr;
  std::uint32_t value = 0;
  std::vector<Visited> visited;
  // After an unload, every call with that handle, including a second unload, gives InvalidHandle.
  // A pointer to an unrelated local is refused the same way.
  EXPECT_EQ(QVDwnLdr_unload_symboltable(table), QVDwnLdr_InvalidHandle);
  EXPECT_EQ(QVDwnLdr_get_address(table, "main", &section, &value), QVDwnLdr_InvalidHandle);
  EXPECT_EQ(QVDwnLdr_get_enclosing_symbol(table, 0x100, &section, &name, &value), QVDwnLdr_InvalidHandle);
  EXPECT_EQ(traverse(table, SymtabByName, &visited), QVDwnLdr_InvalidHandle);
  EXPECT_EQ(traverse(reinterpret_cast<QVDwnLdr_SymbolTable*>(&value), SymtabByName, &visited),
            QVDwnLdr_InvalidHandle);

  QVDwnLdr_Object* dead = object.get();
  object.unload();
  // The output starts as a recognizable non-null value, to show that a refused load leaves it as
  // it was.
  QVDwnLdr_SymbolTable* untouched = reinterpret_cast<QVDwnLdr_SymbolTable*>(&value);
  EXPECT_EQ(QVDwnLdr_load_symbtab_from_object(dead, &untouched), QVDwnLdr_InvalidHandle);
  EXPECT_EQ(untouched, reinterpret_cast<QVDwnLdr_SymbolTable*>(&value));
}

TEST(SymbolTable, CommonSymbolIsAFailedAssertion) {
  objb::Object o = symbolObject();
  o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, "common"), .scope = objb::GlobalScope,
                           .type = objb::CommonSymbol});
  Loaded object(o);
  ASSERT_EQ(object.status(), QVDwnLdr_OK);
  QVDwnLdr_SymbolTable* table = nullptr;
  // A common symbol makes the whole load fail, and the output stays null.
  EXPECT_EQ(QVDwnLdr_load_symbtab_from_object(object.get(), &table), QVDwnLdr_UnexpectedError);
  EXPECT_EQ(table, nullptr);
  const std::string text = QVDwnLdr_get_last_error(QVDwnLdr_UnexpectedError);
  // rfind with position 0 only matches at the start, so this checks that the error text begins
  // with the assertion message.
  EXPECT_EQ(text.rfind("Assertion failed: False, file symtab.cpp", 0), 0u) << text;
}

TEST(SymbolTable, UnknownTraversalOrderIsRefused) {
  Loaded object(symbolObject());
  ASSERT_EQ(object.status(), QVDwnLdr_OK);
  Table table(object.get());
  ASSERT_EQ(table.status, QVDwnLdr_OK);
  // Orders 0 (by address) and 1 (by name) are the only ones accepted. Values on both sides, 2 and
  // -1, are refused before any symbol is visited, and the last-error text names the order given.
  for (std::int32_t order : {2, -1}) {
    SCOPED_TRACE(order);
    std::vector<Visited> visited;
    EXPECT_EQ(traverse(table.table, order, &visited), QVDwnLdr_UnexpectedError);
    EXPECT_TRUE(visited.empty());
    EXPECT_EQ(std::string(QVDwnLdr_get_last_error(QVDwnLdr_UnexpectedError)),
              "Unknown symbol order " + std::to_string(order) + " (0 by address or 1 by name expected)");
  }
}

}  // namespace
