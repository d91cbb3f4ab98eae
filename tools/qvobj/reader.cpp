// The reader and the downloader behind dump, image and sym: opening a file with the reader,
// loading and relocating an executable as the runner does, and the number and name conversions.
#include "reader.h"

#include <charconv>
#include <cstdio>

#include "libOF/objrepr.h"
#include "libstd/exception.h"
#include "libstd/iodriver.h"
#include "libstd/report.h"

namespace qvobj {

// ---- Numbers and names ---------------------------------------------------------------------

std::optional<std::uint32_t> parseNumber(const std::string& text) {
  int base = 10;
  const char* first = text.data();
  const char* const last = text.data() + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    first += 2;
  }
  std::uint32_t value = 0;
  // from_chars takes no sign for an unsigned type, so "-1" and "+1" are refused here too.
  auto [end, error] = std::from_chars(first, last, value, base);
  if (first == last || error != std::errc() || end != last) return std::nullopt;
  return value;
}

std::string hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string nameOf(const char* const* names, unsigned count, unsigned value) {
  return value < count ? names[value] : std::to_string(value);
}

std::string lifetimeName(unsigned lifetime) {
  return nameOf(ObjRepr_Section_Lifetime, kNrOfLifetimes, lifetime);
}

std::string kindName(unsigned kind) { return nameOf(ObjRepr_System_Section_Id, kNrOfSystemSectionIds, kind); }

// ---- A file opened by the reader -----------------------------------------------------------

namespace {

constexpr Int kSpaceIncrement = 10000;

void nothing(ObjRepr_Section*, Pointer) {}

std::string lastReport(const char* fallback) {
  const char* text = repGetLastFatalReport();
  return text && *text ? text : fallback;
}

}  // namespace

ReadObject::ReadObject(const std::string& path, int lowest) : path_(path), bytes_(readFile(path)) {
  if (bytes_.size() > 0xFFFFFFFFu) throw ToolError(path + ": file too large");
  space_ = memspCreate("qvobj object file", kSpaceIncrement);
  if (!space_) throw ToolError(path + ": insufficient memory");
  previous_ = memspSetDefault(space_);
  repClearLastFatalReport();
  if (!expProtect([&] { stream_ = Lib_IOD_open_mem_for_read(bytes_.data(), static_cast<UInt>(bytes_.size())); }))
    refuse();
  object_ = FlatObject_open_object(stream_, nullptr, 0, 0, nullptr, nullptr, 0);
  if (!object_) refuse();

  // Opening has read Load to Sys. The sections below still hold their file offsets; keep them for
  // offsetIn, then load the rest upwards (without a stream buffer StrLoad is loaded whole).
  fileOffset_.resize(sectionCount());
  for (std::uint32_t i = 0; i < sectionCount(); ++i) fileOffset_[i] = section(i).data.get();
  lowest_ = lowest;
  if (!expProtect([&] {
        for (int lifetime = lowest; lifetime < Load; ++lifetime)
          FlatObject_traverse_sections(object_, nothing, lifetime, lifetime, nullptr);
      }))
    refuse();
}

ReadObject::~ReadObject() { release(); }

void ReadObject::refuse() {
  const std::string report = lastReport("not an object file");
  release();
  throw ToolError(path_ + ": " + report);
}

void ReadObject::release() {
  if (!space_) return;
  if (object_) FlatObject_close_object(object_);
  if (stream_) Lib_IOD_close(stream_);
  object_ = nullptr;
  stream_ = nullptr;
  memspSetDefault(previous_);
  memspDelete(space_);
  space_ = nullptr;
}

ObjRepr_Section* ReadObject::records(int kind, int lifetime) const {
  if (lifetime < Unused || lifetime > Perm || object_->lifetime_state[lifetime] != LifetimeUnpacked) return nullptr;
  const FlatObject_SystemSection& slot = object_->system_sections[kind][lifetime];
  return slot.start ? slot.section : nullptr;
}

ObjRepr_Section* ReadObject::load(int kind, int lifetime) {
  ObjRepr_Section* s = nullptr;
  repClearLastFatalReport();
  if (!expProtect([&] { s = FlatObject_get_system_section(object_, kind, lifetime); })) refuse();
  return s;
}

std::uint32_t ReadObject::offsetIn(const ObjRepr_Section& s, std::uint32_t address, int recordLifetime) const {
  // Unpacking added the section's data word as it was then: the contents' address once its
  // lifetime had been read, the file offset before. Load and above are read before any unpacking;
  // the lower ones, loaded upwards, are read before the records of their own and higher lifetimes.
  const bool readThen =
      s.lifetime >= Load || (recordLifetime < Load && s.lifetime >= lowest_ && s.lifetime <= recordLifetime);
  const bool hasData = (s.flags.get() & SECT_HAS_DATA) != 0;
  const std::uint32_t base = hasData && !readThen ? fileOffset_[&s - object_->sections] : s.data.get();
  return address - base;
}

// ---- An executable loaded and relocated as the runner loads it -----------------------------

const char* const kPlacementUsage =
    "[--sdram-base B] [--sdram-size N] [--mmio-base M] [--clock HZ] [--load-address A] "
    "[--caching-mode C] [--shared-area A] [--patch NAME=VALUE]...";

const char* const kPlacementHelp =
    "  --sdram-base B        physical base of SDRAM (default 0x10000000)\n"
    "  --sdram-size N        bytes of SDRAM given to the executable (default 0x1000000)\n"
    "  --mmio-base M         physical MMIO base (default 0xEFE00000)\n"
    "  --clock HZ            coprocessor clock (default 178750000)\n"
    "  --load-address A      where the image goes, rounded up to its alignment (default: SDRAM base)\n"
    "  --caching-mode C      caching mode given to the download driver (default 2)\n"
    "  --shared-area A       value of _QVManShared (default 0)\n"
    "  --patch NAME=VALUE    set an initialised data word, or define a download parameter\n";

bool takePlacementOption(const std::vector<std::string>& args, std::size_t& i, Placement& placement,
                         const std::string& command, const std::string& usage) {
  static constexpr struct {
    const char* name;
    std::uint32_t Placement::*field;
  } kNumbers[] = {
      {"--sdram-base", &Placement::sdramBase},   {"--sdram-size", &Placement::sdramSize},
      {"--mmio-base", &Placement::mmioBase},     {"--clock", &Placement::clock},
      {"--caching-mode", &Placement::cachingMode}, {"--shared-area", &Placement::sharedArea},
  };
  const std::string& arg = args[i];
  const std::size_t equals = arg.find('=');
  const std::string option = arg.substr(0, equals);
  auto value = [&]() -> std::string {
    if (equals != std::string::npos) return arg.substr(equals + 1);
    if (i + 1 >= args.size()) throw ToolError(command + ": " + option + " needs a value\n" + usage);
    return args[++i];
  };
  auto number = [&](const std::string& text) {
    std::optional<std::uint32_t> n = parseNumber(text);
    if (!n) throw ToolError(command + ": " + option + ": not a 32-bit number: '" + text + "'\n" + usage);
    return *n;
  };
  for (const auto& n : kNumbers) {
    if (option != n.name) continue;
    placement.*n.field = number(value());
    ++i;
    return true;
  }
  if (option == "--load-address") {
    placement.loadAddress = number(value());
  } else if (option == "--patch") {
    const std::string assignment = value();
    const std::size_t at = assignment.find('=');
    if (at == 0 || at == std::string::npos) throw ToolError(command + ": --patch wants NAME=VALUE\n" + usage);
    placement.patches.emplace_back(assignment.substr(0, at), number(assignment.substr(at + 1)));
  } else {
    return false;
  }
  ++i;
  return true;
}

Relocated::Relocated(const std::string& path, const Placement& placement) : path_(path) {
  check(QVDwnLdr_load_object_from_file(path.c_str(), nullptr, &object_));
  try {
    // An executable linked for a host declares the shared area's address as a download parameter.
    if (QVDwnLdr_resolve_symbol(object_, "_QVManShared", placement.sharedArea) != QVDwnLdr_OK) hostType = 1;
    for (const auto& [name, value] : placement.patches) {
      const QVDwnLdr_Status status = QVDwnLdr_patch_value(object_, name.c_str(), value);
      if (status == QVDwnLdr_SymbolUndefined || status == QVDwnLdr_NotInitializedData) {
        // Not a data word: perhaps a download parameter. If not, the data word's complaint is the
        // one to show (taken now: the next operation clears it).
        const std::string complaint = QVDwnLdr_get_last_error(status);
        if (QVDwnLdr_resolve_symbol(object_, name.c_str(), value) == QVDwnLdr_OK) continue;
        throw ToolError(path_ + ": --patch " + name + ": " + complaint);
      }
      check(status, "--patch " + name + ": ");
    }
    check(QVDwnLdr_get_image_size(object_, &imageSize, &imageAlignment));
    // The runner's rounding: the alignment is a power of two.
    const std::uint32_t a = imageAlignment == 0 ? 1 : imageAlignment;
    loadBase = (placement.loadAddress.value_or(placement.sdramBase) + a - 1) & ~(a - 1);
    check(QVDwnLdr_relocate(object_, hostType, placement.mmioBase, placement.clock, loadBase,
                            placement.sdramSize, placement.cachingMode));
    check(QVDwnLdr_get_endian(object_, &endian));
  } catch (...) {
    QVDwnLdr_unload_object(object_);
    throw;
  }
}

Relocated::~Relocated() {
  if (object_) QVDwnLdr_unload_object(object_);
}

void Relocated::check(QVDwnLdr_Status status, const std::string& context) const {
  if (status != QVDwnLdr_OK) throw ToolError(path_ + ": " + context + QVDwnLdr_get_last_error(status));
}

}  // namespace qvobj
