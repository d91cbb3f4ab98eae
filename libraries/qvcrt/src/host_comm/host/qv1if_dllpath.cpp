// The library path list and the search that opens a coprocessor library through it.
//
// The list is a plain growable array of private strings, so that the search order is simply the
// array read backwards. Every path is built in a fixed 1024-byte buffer; a candidate that would not
// fit is skipped rather than cut, so a search never opens a file other than the one it names.
#include "qvcrt/library_path.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The ceiling that Lib_Util_add_path clamps growth to: capacity and count are 16-bit, so 65535 is
// the most slots a list can hold.
constexpr std::uint16_t kMaxCapacity = 0xFFFF;  // the capacity is a 16-bit count

// The process-wide list is created by the first OpenDll_add_dll_path; until then remove does
// nothing and a search tries only the bare name.
Lib_Util_PathList* pl = nullptr;
// Guards pl for add, remove and the whole search, so an entry cannot be freed while a search is
// reading it.
std::mutex plLock;

// Lib_Util_alloc ends the process instead of returning null for a nonzero size, so the copy needs
// no check; the caller frees it with Lib_Util_free.
char* copyString(const char* text) {
  const std::size_t length = std::strlen(text);
  char* copy = static_cast<char*>(Lib_Util_alloc(length + 1));
  std::memcpy(copy, text, length + 1);
  return copy;
}

FILE* tryOpen(const char* path) { return std::fopen(path, "rb"); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Utilities

void* Lib_Util_alloc(std::size_t size) {
  void* block = std::malloc(size);
  // Only a nonzero request is fatal; for size 0 whatever malloc returns, null included, goes back
  // to the caller.
  if (block == nullptr && size != 0) Lib_Util_fatal(-1, nullptr, "out of space");
  return block;
}

void Lib_Util_free(void* block) { std::free(block); }

// Writes "prefix: " when a prefix is given, then the message and a newline to stderr, and exits
// with status; it never returns.
void Lib_Util_fatal(int status, const char* prefix, const char* format, ...) {
  if (prefix != nullptr) std::fprintf(stderr, "%s: ", prefix);
  va_list values;
  va_start(values, format);
  std::vfprintf(stderr, format, values);
  va_end(values);
  std::fputc('\n', stderr);
  std::exit(status);
}

void Lib_Util_rewrite_slashes(char*) {}

bool Lib_Util_build_pathname(char* buffer, std::size_t size, const char* first, ...) {
  if (buffer == nullptr || size == 0) return false;
  // The components are appended to what the buffer already holds, so callers must set it to ""
  // first; a buffer with no NUL within size is emptied and refused.
  std::size_t length = strnlen(buffer, size);
  if (length == size) {
    buffer[0] = '\0';
    return false;
  }
  bool fits = true;
  auto append = [&](const char* component) {
    const bool separator = length > 0 && buffer[length - 1] != '/' && component[0] != '/';
    const std::size_t add = std::strlen(component) + (separator ? 1 : 0);
    // The new text plus its NUL must fit: with size 16, length 12 and add 4, 4 >= 4 refuses it, as
    // the NUL would land at index 16.
    if (add >= size - length) {  // the NUL needs a byte too
      fits = false;
      return;
    }
    if (separator) buffer[length++] = '/';
    // Copies the component with its NUL, so the buffer stays terminated after each step.
    std::memcpy(buffer + length, component, add - (separator ? 1 : 0) + 1);
    length += add - (separator ? 1 : 0);
  };
  if (first != nullptr && std::strcmp(first, "/") != 0) append(first);
  va_list more;
  va_start(more, first);
  for (const char* component = first == nullptr ? nullptr : va_arg(more, const char*);
       fits && component != nullptr; component = va_arg(more, const char*))
    append(component);
  va_end(more);
  // A path that did not fit is emptied, so a caller never opens a shortened name.
  if (!fits) buffer[0] = '\0';
  return fits;
}

// ---------------------------------------------------------------------------------------------
// The list

Lib_Util_PathList* Lib_Util_create_path_list() {
  auto* list = static_cast<Lib_Util_PathList*>(Lib_Util_alloc(sizeof(Lib_Util_PathList)));
  list->capacity = kLibUtilInitialCapacity;
  list->count = 0;
  list->entries = static_cast<char**>(Lib_Util_alloc(sizeof(char*) * list->capacity));
  // Unused slots are null.
  for (std::uint16_t i = 0; i < list->capacity; ++i) list->entries[i] = nullptr;
  return list;
}

void Lib_Util_delete_path_list(Lib_Util_PathList* list) {
  if (list == nullptr) return;
  // Slots emptied by a removal are null, and freeing null does nothing.
  for (std::uint16_t i = 0; i < list->count; ++i) Lib_Util_free(list->entries[i]);
  Lib_Util_free(list->entries);
  Lib_Util_free(list);
}

void Lib_Util_add_path(Lib_Util_PathList* list, const char* directory) {
  if (list == nullptr || directory == nullptr || directory[0] == '\0') return;
  char* copy = copyString(directory);
  Lib_Util_rewrite_slashes(copy);
  // Growth doubles the capacity: 32768 becomes 65536, which is clamped to 65535; a full list at
  // 65535 ends the process.
  if (list->count == list->capacity) {
    // Doubling a 16-bit capacity past 32767 would wrap; the list stops at 65535 slots instead.
    if (list->capacity == kMaxCapacity) Lib_Util_fatal(-1, nullptr, "out of space");
    const std::uint32_t doubled = std::uint32_t(list->capacity) * 2;
    const auto capacity = static_cast<std::uint16_t>(doubled > kMaxCapacity ? kMaxCapacity : doubled);
    auto** entries = static_cast<char**>(Lib_Util_alloc(sizeof(char*) * capacity));
    for (std::uint16_t i = 0; i < capacity; ++i) entries[i] = i < list->count ? list->entries[i] : nullptr;
    Lib_Util_free(list->entries);
    list->entries = entries;
    list->capacity = capacity;
  }
  // Duplicates are kept; the newest entry sits last and is searched first.
  list->entries[list->count++] = copy;
}

void Lib_Util_remove_path(Lib_Util_PathList* list, const char* directory) {
  if (list == nullptr || directory == nullptr || directory[0] == '\0') return;
  char* wanted = copyString(directory);
  Lib_Util_rewrite_slashes(wanted);
  // Scans from the newest entry and removes only the first match; the slot becomes null, and count
  // drops only when it was the last slot, so the search skips holes in the middle.
  for (std::uint16_t i = list->count; i-- > 0;) {
    if (list->entries[i] == nullptr || std::strcmp(list->entries[i], wanted) != 0) continue;
    Lib_Util_free(list->entries[i]);
    list->entries[i] = nullptr;
    if (i == list->count - 1) --list->count;
    break;
  }
  Lib_Util_free(wanted);
}

FILE* Lib_Util_open_dll_file(const Lib_Util_PathList* list, const char* name, OpenDll_opener, int littleEndian) {
  // The name is tried as given before any directory.
  if (FILE* stream = tryOpen(name)) return stream;
  if (list == nullptr) return OpenDll_failed();
  const char* orderDirectory = littleEndian != 0 ? "el" : "eb";
  char path[kLibUtilPathBuffer];
  // For entries "/a" then "/b", name "x.dll" and little-endian, the order is x.dll, /b/x.dll,
  // /b/el/x.dll, /a/x.dll, /a/el/x.dll.
  for (std::uint16_t i = list->count; i-- > 0;) {
    const char* directory = list->entries[i];
    if (directory == nullptr) continue;
    // Reset before each build, since Lib_Util_build_pathname appends to the buffer's contents.
    path[0] = '\0';
    if (Lib_Util_build_pathname(path, sizeof path, directory, name, nullptr))
      if (FILE* stream = tryOpen(path)) return stream;
    path[0] = '\0';
    if (Lib_Util_build_pathname(path, sizeof path, directory, orderDirectory, name, nullptr))
      if (FILE* stream = tryOpen(path)) return stream;
  }
  return OpenDll_failed();
}

// ---------------------------------------------------------------------------------------------
// The process-wide list

void OpenDll_add_dll_path(const char* directory) {
  std::lock_guard lock(plLock);
  if (pl == nullptr) pl = Lib_Util_create_path_list();
  Lib_Util_add_path(pl, directory);
}

void OpenDll_remove_dll_path(const char* directory) {
  std::lock_guard lock(plLock);
  if (pl == nullptr) return;
  Lib_Util_remove_path(pl, directory);
}

FILE* OpenDll_open_dll(const char* name, OpenDll_opener opener, int littleEndian) {
  if (name == nullptr || opener == nullptr) return OpenDll_failed();
  // The lock is held through every attempt to open, so adds and removes wait for the search to
  // end.
  std::lock_guard lock(plLock);
  return Lib_Util_open_dll_file(pl, name, opener, littleEndian);
}
