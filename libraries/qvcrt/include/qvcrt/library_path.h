// The library path list: the directories in which dynamically loaded coprocessor libraries are looked
// for, and the search that opens a library file by name through them.
//
// One process-wide list, made on first use. The runtime service adds the directory configured for a
// coprocessor ([DLLPath] of the configuration file) when it registers a program. A search tries the
// name as given, then, from the most recently added directory back to the first, "<dir>/<name>" and
// "<dir>/el/<name>" (or "eb" for a big-endian library). The functions may be called from several
// threads; the list is guarded by a lock.
//
// Running out of memory anywhere in this module ends the process: "out of space" on standard error,
// exit status 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The opener a caller hands to OpenDll_open_dll; fopen's signature.
using OpenDll_opener = FILE* (*)(const char* path, const char* mode);

// Adds directory as the newest entry (a copy of it). A null or empty directory is ignored.
void OpenDll_add_dll_path(const char* directory);

// Removes the newest entry equal to directory. Removing the newest entry shortens the list; an
// earlier one leaves an empty slot that searches skip. Nothing happens when there is no list yet,
// when directory is null or empty, or when no entry equals it.
void OpenDll_remove_dll_path(const char* directory);

// The value OpenDll_open_dll returns when it opens nothing (the address -1).
inline FILE* OpenDll_failed() noexcept { return reinterpret_cast<FILE*>(~std::uintptr_t{0}); }

// Opens the library name for reading ("rb") by the search above, with "el" when littleEndian is not
// 0 and "eb" when it is. Returns the open stream, or OpenDll_failed() when name or opener is null
// or no candidate opens. The opener only has to be present: the search opens files itself. A
// candidate path longer than 1023 characters is skipped.
FILE* OpenDll_open_dll(const char* name, OpenDll_opener opener, int littleEndian);

// ---- The list underneath (the functions above use these on the process-wide list) ----

constexpr std::uint16_t kLibUtilInitialCapacity = 10;
constexpr std::size_t kLibUtilPathBuffer = 1024;  // a candidate path: at most 1023 characters

struct Lib_Util_PathList {
  std::uint16_t capacity;  // slots in entries
  std::uint16_t count;     // slots in use, empty ones included
  char** entries;          // private copies; a removed entry leaves a null slot
};

// A new empty list of capacity 10.
Lib_Util_PathList* Lib_Util_create_path_list();

// Frees the list and its entries (a null list is ignored).
void Lib_Util_delete_path_list(Lib_Util_PathList* list);

// Appends a copy of directory. A full list is replaced by one of twice the capacity (up to 65535
// slots; one more entry is "out of space").
void Lib_Util_add_path(Lib_Util_PathList* list, const char* directory);

// As OpenDll_remove_dll_path, on list.
void Lib_Util_remove_path(Lib_Util_PathList* list, const char* directory);

// The search of OpenDll_open_dll over list (which may be null: then only the name as given is tried).
FILE* Lib_Util_open_dll_file(const Lib_Util_PathList* list, const char* name, OpenDll_opener opener,
                             int littleEndian);

// Appends the components (a null pointer ends them) to the string already in buffer (size bytes).
// The first component is appended unless it is exactly "/"; before each appended component a '/' is
// inserted when the buffer is not empty, does not end in '/' and the component does not begin with
// '/'. Returns false, leaving buffer an empty string, when the result does not fit.
bool Lib_Util_build_pathname(char* buffer, std::size_t size, const char* first, ...);

// malloc that ends the process with "out of space" when a nonzero size cannot be had.
void* Lib_Util_alloc(std::size_t size);
void Lib_Util_free(void* block);

// Prints "<prefix>: " (when prefix is not null), the formatted message and a newline on standard
// error, and ends the process with status.
[[noreturn]] void Lib_Util_fatal(int status, const char* prefix, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Turns the separators of a path into this platform's; '/' already is, so nothing changes.
void Lib_Util_rewrite_slashes(char* path);
