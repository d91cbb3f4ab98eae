// qvobj dump FILE: an object file as the reader sees it: header, section table, symbols, relocation
// records and scatters, in text.
//
// Everything printed is a value after the reader's byte order conversion, and every address the
// reader made of an offset is printed as the section and offset again, so the text is the same for
// a file written in either byte order except for the one line that names the file's own order.
// Records are shown for the lifetimes whose records the reader unpacks (Unused to Perm).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "libOF/records.h"
#include "libOF/scatter.h"
#include "libstd/exception.h"
#include "libstd/report.h"
#include "reader.h"

namespace qvobj {
namespace {

// Dumper collects the whole dump in out_, one line() call per output line, and hands the text back
// from run(), so nothing reaches standard output until every part has been formatted.
class Dumper {
 public:
  // Only a reference is kept, so the ReadObject must outlive the Dumper.
  explicit Dumper(const ReadObject& file) : file_(file) {}

  // The header and section table come first, then symbols, references and scatters, each for every
  // lifetime from Unused to Perm in turn. The result is moved out of out_, so run is meant to be
  // called once per Dumper.
  std::string run() {
    header();
    sections();
    for (int lifetime = Unused; lifetime <= Perm; ++lifetime) symbols(lifetime);
    for (int lifetime = Unused; lifetime <= Perm; ++lifetime) references(lifetime);
    for (int lifetime = Unused; lifetime <= Perm; ++lifetime) scatters(lifetime);
    return std::move(out_);
  }

 private:
  const ReadObject& file_;
  std::string out_;

  // Formats in two passes: the first vsnprintf with a null buffer only measures, and va_copy is
  // needed because the first pass uses up its va_list. The string grows by length + 1 so the
  // terminating NUL fits, and that NUL is then overwritten with the newline. For "ab", length is
  // 2, three bytes are added ('a', 'b', NUL), and the NUL becomes '\n'. The format attribute
  // counts the implicit this as argument 1.
  [[gnu::format(printf, 2, 3)]] void line(const char* format, ...) {
    va_list arguments, again;
    va_start(arguments, format);
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    const std::size_t at = out_.size();
    out_.resize(at + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(out_.data() + at, static_cast<std::size_t>(length) + 1, format, again);
    va_end(again);
    out_.back() = '\n';
  }

  // ---- Header and section table --------------------------------------------------------------

  void header() {
    const ObjRepr_Header& h = file_.header();
    // Only the two named values index ObjRepr_Endian. Any other byte is shown under the BigEndian
    // label with its raw value, which keeps the table lookup in range.
    if (h.file_endian == LittleEndian || h.file_endian == BigEndian)
      line("file byte order: %s", ObjRepr_Endian[h.file_endian]);
    else
      line("file byte order: BigEndian (byte %u)", h.file_endian);
    const std::uint32_t machine = h.machine.get();
    line("header:");
    line("  module type: %s", nameOf(ObjRepr_Module_Type, 6, h.module_type).c_str());
    line("  code byte order: %s", nameOf(ObjRepr_Endian, 2, h.code_endian).c_str());
    line("  version: %u, magic: %s", h.version.get(), hex(h.magic.get(), 8).c_str());
    // The low byte of the machine word is the architecture and the next byte is the shuffle
    // variant: 0x00000203 prints architecture 3 and shuffle variant 2.
    line("  machine: %s (architecture %u, shuffle variant %u)", hex(machine, 8).c_str(), machine & 0xFF,
         (machine >> 8) & 0xFF);
    line("  default section: %s", sectionName(h.default_section.ptr()).c_str());
    line("  segment list section: %s", sectionName(h.segment_list_section.ptr()).c_str());
    line("  header symbols: %s, %s", headerSymbol(0).c_str(), headerSymbol(1).c_str());
    line("  sections: %u, name pool: %u bytes", h.nr_of_sections.get(), h.section_names_size.get());
  }

  // A null section pointer, for example an absent default section, prints as "none".
  static std::string sectionName(const ObjRepr_Section* s) { return s ? s->name.ptr() : "none"; }

  // An n of 0 selects header_symbol_1 and any other value selects header_symbol_2. A zero field
  // means no symbol. A field is followed to its symbol's name only when the reader marked it
  // decoded; otherwise its raw value is printed.
  std::string headerSymbol(int n) const {
    const ObjRepr_Header& h = file_.header();
    const objrepr::HostAddr<ObjRepr_Symbol>& field = n == 0 ? h.header_symbol_1 : h.header_symbol_2;
    if (field.get() == 0) return "none";
    if (!file_.get()->header_symbol_decoded[n]) return hex(field.get(), 8) + " (not decoded)";
    return field.ptr()->name.ptr();
  }

  // Names each known bit that is set, in table order and separated by spaces, then appends any
  // remaining unknown bits as a single hex value. Zero flags give "none"; HAS_DATA and CODE
  // together give "HAS_DATA CODE".
  static std::string flagNames(std::uint32_t flags) {
    static constexpr struct {
      std::uint32_t bit;
      const char* name;
    } kFlags[] = {
        {SECT_ATTR_0, "ATTR_0"},     {SECT_ATTR_1, "ATTR_1"},         {SECT_ATTR_2, "ATTR_2"},
        {SECT_HAS_DATA, "HAS_DATA"}, {SECT_CODE, "CODE"},             {SECT_ATTR_5, "ATTR_5"},
        {SECT_ATTR_6, "ATTR_6"},     {SECT_ATTR_7, "ATTR_7"},         {SECT_UNCACHED, "UNCACHED"},
        {SECT_CACHE_LOCKED, "CACHE_LOCKED"}, {SECT_SHARED, "SHARED"},
    };
    std::string names;
    std::uint32_t rest = flags;
    for (const auto& f : kFlags) {
      if (!(flags & f.bit)) continue;
      names += names.empty() ? "" : " ";
      names += f.name;
      rest &= ~f.bit;
    }
    if (rest) names += (names.empty() ? "" : " ") + hex(rest);
    return names.empty() ? "none" : names;
  }

  // Sections are listed by table index. The system kind is appended only for sections whose
  // is_system is set.
  void sections() {
    line("sections:");
    for (std::uint32_t i = 0; i < file_.sectionCount(); ++i) {
      const ObjRepr_Section& s = file_.section(i);
      std::string system = s.is_system ? ", system " + kindName(s.system_id) : "";
      line("  [%u] %s: lifetime %s, flags %s (%s), alignment %u, size %s, endian %s, caching %s, address %s%s", i,
           s.name.ptr(), lifetimeName(s.lifetime).c_str(), hex(s.flags.get(), 8).c_str(),
           flagNames(s.flags.get()).c_str(), s.alignment.get(), hex(s.size.get()).c_str(),
           nameOf(ObjRepr_Endian, 2, s.endian).c_str(), nameOf(ObjRepr_Caching_Property, 3, s.caching).c_str(),
           hex(s.address.get(), 8).c_str(), system.c_str());
    }
  }

  // ---- Records -------------------------------------------------------------------------------

  // The records of the kind and lifetime, with a heading; none when there is no such section.
  template <typename Record>
  std::span<const Record> recordsOf(int kind, int lifetime, const char* what) {
    // The reader returns null when the lifetime is outside Unused..Perm, is not unpacked, or has
    // no section of this kind. In that case not even the heading is printed.
    const ObjRepr_Section* s = file_.records(kind, lifetime);
    if (!s) return {};
    // The count rounds down, so trailing bytes short of a whole record are not shown: a 50-byte
    // section of 24-byte records gives 2.
    const std::uint32_t count = s->size.get() / sizeof(Record);
    line("%s in %s (lifetime %s, %u):", what, s->name.ptr(), lifetimeName(lifetime).c_str(), count);
    // The records are read in place from the section's loaded data.
    return {reinterpret_cast<const Record*>(s->data.ptr()), count};
  }

  // "section+0x10" for an address held by a record of the lifetime.
  std::string place(const ObjRepr_Section* s, std::uint32_t address, int lifetime) const {
    // offsetIn subtracts whichever base unpacking added, the contents' address or the file offset
    // depending on the record's lifetime. This makes the printed offset independent of where the
    // reader put the data.
    return std::string(s->name.ptr()) + "+" + hex(file_.offsetIn(*s, address, lifetime));
  }

  // The same for an address in the default section.
  std::string defaultPlace(std::uint32_t address) const {
    const ObjRepr_Section* s = file_.header().default_section.ptr();
    // Default-section addresses are made relative to the reader's default_data. Without a default
    // section, the label "default" is used instead of a name.
    return std::string(s ? s->name.ptr() : "default") + "+" + hex(address - file_.get()->default_data);
  }

  // "Load[2]": the lifetime and index of a record of a kind.
  std::string recordName(const void* record, int kind) const {
    // Finds the lifetime whose system section of this kind holds the pointer, within the half-open
    // range [start, end). The index is the byte distance divided by the record size: 48 bytes in
    // with 16-byte records gives "Load[3]". A pointer in none of these sections, null included,
    // gives "?".
    auto* address = static_cast<const std::uint8_t*>(record);
    for (int lifetime = Unused; lifetime <= Perm; ++lifetime) {
      const FlatObject_SystemSection& slot = file_.get()->system_sections[kind][lifetime];
      if (slot.start && address >= slot.start && address < slot.end)
        return lifetimeName(lifetime) + "[" +
               std::to_string((address - slot.start) / ObjRepr_record_size(kind)) + "]";
    }
    return "?";
  }

  std::string scatterName(const objrepr::HostAddr<ObjRepr_Scatter>& scatter) const {
    return "scatter " + recordName(scatter.ptr(), Sctr);
  }

  // The word is read as two's complement. 0xFFFFFFF0 prints as "-0x10", and 0u - value takes the
  // magnitude without signed overflow, even for 0x80000000.
  static std::string addend(std::uint32_t value) {
    const auto signedValue = static_cast<std::int32_t>(value);
    return signedValue < 0 ? "-" + hex(0u - value) : "+" + hex(value);
  }

  // The download-parameter mark is reported only for unresolved symbols. A relative symbol's
  // offset is resolved with the lifetime of its own records, and unknown types are shown by
  // number.
  void symbols(int lifetime) {
    const auto records = recordsOf<ObjRepr_Symbol>(Sym, lifetime, "symbols");
    for (std::size_t i = 0; i < records.size(); ++i) {
      const ObjRepr_Symbol& r = records[i];
      std::string what;
      switch (r.type) {
        case UnresolvedSymbol: what = r.download_parameter ? "undefined, download parameter" : "undefined"; break;
        case CommonSymbol: what = "common"; break;
        case AbsoluteSymbol: what = "absolute " + hex(r.value.get(), 8); break;
        case RelativeSymbol: what = "relative " + place(r.section.ptr(), r.offset.get(), lifetime); break;
        default: what = "type " + std::to_string(r.type); break;
      }
      line("  [%zu] %s: %s, %s", i, r.name.ptr(), nameOf(ObjRepr_Symbol_Scope, 3, r.scope).c_str(), what.c_str());
    }
  }

  void scatters(int lifetime) {
    const auto records = recordsOf<ObjRepr_Scatter>(Sctr, lifetime, "scatters");
    for (std::size_t i = 0; i < records.size(); ++i) {
      // The reader has checked that the masks complete inside their section and that every mask
      // has its byte position.
      const objrepr::U32* masks = records[i].source.ptr();
      const ObjRepr_ScatterDest* positions = records[i].dest.ptr();
      // The number of pieces comes from the mask list, and the destination at the same index
      // belongs to each mask.
      const std::uint32_t count = QVScatter_source_length(masks);
      std::string pieces;
      for (std::uint32_t p = 0; p < count; ++p) {
        // The longest piece is ", " plus a 10-character mask, " -> byte ", two 11-character ints
        // and " shift ", which is 50 characters plus the NUL. It always fits in 64.
        char piece[64];
        std::snprintf(piece, sizeof piece, "%s%s -> byte %d shift %d", p ? ", " : "",
                      hex(masks[p].get(), 8).c_str(), positions[p].byte, positions[p].shift);
        pieces += piece;
      }
      line("  [%zu] %u piece%s: %s", i, count, count == 1 ? "" : "s", pieces.c_str());
    }
  }

  // For each lifetime, the five reference kinds are printed in a fixed order. Each block gets its
  // own scope, so the name records can be reused.
  void references(int lifetime) {
    {
      const auto records = recordsOf<ObjRepr_Symbol_Reference>(Sym_Ref, lifetime, "symbol references");
      for (std::size_t i = 0; i < records.size(); ++i) {
        const ObjRepr_Symbol_Reference& r = records[i];
        // The symbol's own record is located by its pointer, which gives the symbol's lifetime and
        // index next to its name.
        line("  [%zu] %s <- %s%s (symbol %s), %s", i, place(r.section.ptr(), r.location.get(), lifetime).c_str(),
             r.symbol.ptr()->name.ptr(), addend(r.addend.get()).c_str(), recordName(r.symbol.ptr(), Sym).c_str(),
             scatterName(r.scatter).c_str());
      }
    }
    {
      const auto records = recordsOf<ObjRepr_Marker_Reference>(Mrkr_Ref, lifetime, "marker references");
      for (std::size_t i = 0; i < records.size(); ++i) {
        const ObjRepr_Marker_Reference& r = records[i];
        // Both the patched location and the target are resolved with the lifetime of the reference
        // records.
        line("  [%zu] %s <- %s, %s", i, place(r.section.ptr(), r.location.get(), lifetime).c_str(),
             place(r.target_section.ptr(), r.target.get(), lifetime).c_str(), scatterName(r.scatter).c_str());
      }
    }
    {
      const auto records = recordsOf<ObjRepr_JTab_Reference>(JTab_Ref, lifetime, "jump table references");
      for (std::size_t i = 0; i < records.size(); ++i) {
        const ObjRepr_JTab_Reference& r = records[i];
        // The two words at offsets 16 and 20 are printed raw, because the output shows every field
        // of the record.
        line("  [%zu] %s <- module %s, %s, words %s %s", i,
             place(r.section.ptr(), r.location.get(), lifetime).c_str(), r.module.ptr()->name.ptr(),
             scatterName(r.scatter).c_str(), hex(r.unused16.get(), 8).c_str(), hex(r.unused20.get(), 8).c_str());
      }
    }
    {
      const auto records =
          recordsOf<ObjRepr_FromDefault_Reference>(FromDef_Ref, lifetime, "references from the default section");
      for (std::size_t i = 0; i < records.size(); ++i) {
        const ObjRepr_FromDefault_Reference& r = records[i];
        // The location lies in the default section, while the target belongs to an ordinary
        // section.
        line("  [%zu] %s <- %s, %s", i, defaultPlace(r.location.get()).c_str(),
             place(r.target_section.ptr(), r.target.get(), lifetime).c_str(), scatterName(r.scatter).c_str());
      }
    }
    {
      const auto records = recordsOf<ObjRepr_DefaultToDefault_Reference>(
          DefDef_Ref, lifetime, "references within the default section");
      for (std::size_t i = 0; i < records.size(); ++i) {
        const ObjRepr_DefaultToDefault_Reference& r = records[i];
        line("  [%zu] %s <- %s, %s", i, defaultPlace(r.location.get()).c_str(), defaultPlace(r.target.get()).c_str(),
             scatterName(r.scatter).c_str());
      }
    }
  }
};

}  // namespace

// -h or --help is honoured only as the sole argument. Any other count, or a single argument that
// starts with '-', is a usage error.
int dump(std::span<const std::string> args) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::printf("usage: qvobj dump FILE\nPrints the header, sections, symbols, relocation records and scatters.\n");
    return 0;
  }
  if (args.size() != 1 || args[0].starts_with("-")) throw ToolError("dump: usage: qvobj dump FILE");
  ReadObject file(args[0]);
  std::string text;
  // Names and records are all in memory now; nothing here should raise, but a raise must not end
  // the process.
  if (!expProtect([&] { text = Dumper(file).run(); }))
    throw ToolError(args[0] + ": " + repGetLastFatalReport());
  // Output is written only after the whole dump has succeeded, so a failure leaves nothing
  // half-printed on standard output.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The exit status is 1 when flushing standard output fails.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qvobj
