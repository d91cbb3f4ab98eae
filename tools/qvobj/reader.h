// The object file reader and the downloader as the inspecting subcommands (dump, image, sym) use
// them: a file opened by the reader in a memory space of its own, an executable loaded and
// relocated as the runner does it, and the small conversions both need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libOF/flatobject.h"
#include "libload/downloader.h"
#include "libstd/memspace.h"
#include "tool.h"

namespace qvobj {

// ---- Numbers and names ---------------------------------------------------------------------

// A 32-bit number written in decimal or with 0x in hex; nothing for anything else.
std::optional<std::uint32_t> parseNumber(const std::string& text);

// "0x" and the value in hex, at least `digits` digits.
std::string hex(std::uint32_t value, int digits = 1);

// The name of value in a name table of count entries, or the value in decimal.
std::string nameOf(const char* const* names, unsigned count, unsigned value);
std::string lifetimeName(unsigned lifetime);
std::string kindName(unsigned kind);

// ---- A file opened by the reader -----------------------------------------------------------

// The reader's object over a file read into memory, with every lifetime loaded. Loading goes in a
// fixed order (Load to Sys while opening, then the lower ones upwards from `lowest`) so that
// offsetIn can tell what a section's contents address was when a record pointing into it was
// unpacked.
class ReadObject {
 public:
  // Throws ToolError: "PATH: <reason>" for a file that cannot be read, "PATH: <report>" with the
  // reader's report for one it refuses. Lifetimes below `lowest` are left unread (Load: only
  // what opening reads).
  explicit ReadObject(const std::string& path, int lowest = Null);
  ~ReadObject();
  ReadObject(const ReadObject&) = delete;
  ReadObject& operator=(const ReadObject&) = delete;

  FlatObject* get() const { return object_; }
  const ObjRepr_Header& header() const { return *object_->header; }
  std::uint32_t sectionCount() const { return object_->header->nr_of_sections.get(); }
  ObjRepr_Section& section(std::uint32_t index) const { return object_->sections[index]; }
  // The system section of a kind and lifetime whose records were unpacked (lifetimes Unused to
  // Perm), or null.
  ObjRepr_Section* records(int kind, int lifetime) const;
  // The same after loading the lifetime when the section exists, as the downloader looks sections
  // up (ToolError with the reader's report when the lifetime is damaged).
  ObjRepr_Section* load(int kind, int lifetime);

  // The plain offset inside `section` of an address that a record of `recordLifetime` holds, for
  // records unpacked while the constructor loaded the file (not through load).
  std::uint32_t offsetIn(const ObjRepr_Section& section, std::uint32_t address, int recordLifetime) const;

 private:
  std::string path_;
  std::vector<std::uint8_t> bytes_;
  Lib_Memspace space_ = nullptr;
  Lib_Memspace previous_ = nullptr;
  Lib_IODriver stream_ = nullptr;
  FlatObject* object_ = nullptr;
  std::vector<std::uint32_t> fileOffset_;  // by table index: the contents' offset in the file
  int lowest_ = Null;

  [[noreturn]] void refuse();
  void release();
};

// ---- An executable loaded and relocated as the runner loads it -----------------------------

// Where and how the executable is relocated: the runner's defaults, changed by the options.
struct Placement {
  std::uint32_t sdramBase = 0x10000000;
  std::uint32_t sdramSize = 0x1000000;
  std::uint32_t mmioBase = 0xEFE00000;
  std::uint32_t clock = 178750000;
  std::optional<std::uint32_t> loadAddress;  // default: the SDRAM base
  std::uint32_t cachingMode = 2;
  std::uint32_t sharedArea = 0;
  std::vector<std::pair<std::string, std::uint32_t>> patches;
};

// The usage text of the placement options.
extern const char* const kPlacementUsage;
extern const char* const kPlacementHelp;

// Takes the placement option at args[i] (and its value, given as the next argument or after '='),
// advancing i past it. False when args[i] is not a placement option; ToolError "COMMAND: ..." with
// the usage for a value that is missing or not a number.
bool takePlacementOption(const std::vector<std::string>& args, std::size_t& i, Placement& placement,
                         const std::string& command, const std::string& usage);

// The downloader's object of an executable, loaded, given its download parameters and relocated:
// load, "_QVManShared" (host type 5, or 1 when the executable lacks it), the patches, image size,
// load base, relocation, byte order. Unloaded when it goes. A failed step throws ToolError with
// "PATH: " and the downloader's text for it.
class Relocated {
 public:
  Relocated(const std::string& path, const Placement& placement);
  ~Relocated();
  Relocated(const Relocated&) = delete;
  Relocated& operator=(const Relocated&) = delete;

  QVDwnLdr_Object* get() const { return object_; }
  // Throws ToolError "PATH: <context><downloader text>" unless status is 0.
  void check(QVDwnLdr_Status status, const std::string& context = "") const;

  std::uint32_t hostType = 5;
  std::uint32_t imageSize = 0;
  std::uint32_t imageAlignment = 1;
  std::uint32_t loadBase = 0;
  Endian endian = LittleEndian;

 private:
  std::string path_;
  QVDwnLdr_Object* object_ = nullptr;
};

}  // namespace qvobj
