// Object description to YAML. Every record that can be referred to gets an id made from what it
// names ("str:main", "sym:main") where that is unique, else from its kind and number; a section's
// name serves as its id when it is unique. Fields equal to their defaults are left out, except
// the interpreted fields of records, which are always shown.
#include <yaml-cpp/yaml.h>

#include <cstring>
#include <map>
#include <set>

#include "objbuilder/fields.h"
#include "tool.h"
#include "yaml_schema.h"
#include "yaml_values.h"

namespace qvobj {
namespace {

using namespace objb;

// Gives every referable record a unique string id; the constructor hands ids out in one fixed
// order, so earlier kinds keep their plain candidates and later clashes get suffixes.
class Ids {
 public:
  explicit Ids(const Object& o);
  // ids_.at throws std::out_of_range for a handle whose kind and index the constructor never
  // named, that is, any kind outside the seven it walks.
  std::string of(Handle h) const { return ids_.at({unsigned(h.kind), h.index}); }
  bool byName(std::uint32_t section) const { return byName_[section]; }

 private:
  void give(Kind kind, std::uint32_t index, const std::string& candidate);

  std::set<std::string> taken_;
  std::map<std::pair<unsigned, std::uint32_t>, std::string> ids_;
  // One flag per section index, set when the section's own name is its id.
  std::vector<bool> byName_;
};

Ids::Ids(const Object& o) : byName_(o.sections.size()) {
  std::map<std::string, int> count;
  // Names are counted first, so a name used by two sections is claimed by neither.
  for (const Section& s : o.sections) ++count[s.name];
  for (std::uint32_t i = 0; i < o.sections.size(); ++i) {
    const std::string& name = o.sections[i].name;
    // Unique simple names are taken before any fallback, so a fallback like "section#3" that
    // equals some section's name gets a suffix instead.
    if (simpleText(name) && count[name] == 1) {
      byName_[i] = true;
      taken_.insert(name);
      ids_[{unsigned(Kind::Sect), i}] = name;
    }
  }
  for (std::uint32_t i = 0; i < o.sections.size(); ++i)
    if (!byName_[i]) give(Kind::Sect, i, "section#" + std::to_string(i));
  auto named = [&](const char* prefix, const Ref& r, std::uint32_t i) {
    std::string text;
    // Only a reference to a string record at offset 0 with an index in range yields a name;
    // anything else leaves text empty, which simpleText refuses.
    if (r.target && r.target->kind == Kind::String && r.value == 0 &&
        r.target->index < o.names.size())
      text = prefix + o.names[r.target->index].text;
    if (!simpleText(text))
      text = std::string(prefix, std::strlen(prefix) - 1) + "#" + std::to_string(i);
    return text;
  };
  for (std::uint32_t i = 0; i < o.names.size(); ++i) {
    std::string text = "str:" + o.names[i].text;
    // A name with blanks, or one that reads as a number, fails simpleText: string 5 holding "a b"
    // gets "str#5".
    give(Kind::String, i, simpleText(text) ? text : "str#" + std::to_string(i));
  }
  for (std::uint32_t i = 0; i < o.symbols.size(); ++i)
    give(Kind::Sym, i, named("sym:", o.symbols[i].name, i));
  for (std::uint32_t i = 0; i < o.modules.size(); ++i)
    give(Kind::Ext_Mod, i, named("mod:", o.modules[i].name, i));
  for (std::uint32_t i = 0; i < o.scatters.size(); ++i)
    give(Kind::Sctr, i, "sc#" + std::to_string(i));
  for (std::uint32_t i = 0; i < o.mask_lists.size(); ++i)
    give(Kind::Sctr_Src, i, "masks#" + std::to_string(i));
  for (std::uint32_t i = 0; i < o.pair_lists.size(); ++i)
    give(Kind::Sctr_Dest, i, "pairs#" + std::to_string(i));
}

void Ids::give(Kind kind, std::uint32_t index, const std::string& candidate) {
  std::string id = candidate;
  // Appends "#2", "#3" and so on until the id is free: a second symbol named main gets
  // "sym:main#2".
  for (int n = 2; taken_.count(id); ++n) id = candidate + "#" + std::to_string(n);
  taken_.insert(id);
  ids_[{unsigned(kind), index}] = id;
}

// Only a's type is consulted, so b must be the same field of a default record; an unknown type
// counts as a difference.
bool sameValue(const Field& a, const Field& b) {
  switch (a.type) {
    case FieldType::U8:
      return *static_cast<std::uint8_t*>(a.value) == *static_cast<std::uint8_t*>(b.value);
    case FieldType::U16:
      return *static_cast<std::uint16_t*>(a.value) == *static_cast<std::uint16_t*>(b.value);
    case FieldType::U32:
      return *static_cast<std::uint32_t*>(a.value) == *static_cast<std::uint32_t*>(b.value);
    case FieldType::Bytes:
      // Bytes fields compare a.width raw bytes.
      return std::memcmp(a.value, b.value, a.width) == 0;
    case FieldType::Ref:
      return *static_cast<Ref*>(a.value) == *static_cast<Ref*>(b.value);
    case FieldType::Derived:
      return *static_cast<std::optional<std::uint32_t>*>(a.value) ==
             *static_cast<std::optional<std::uint32_t>*>(b.value);
  }
  return false;
}

class Writer {
 public:
  // ids_ is built from the member copy o_, which is declared before ids_ and therefore initialized
  // first.
  explicit Writer(const Object& o) : o_(o), ids_(o_) {}
  std::string run();

 private:
  std::string value(const Field& f) const;
  // Emits the fields that differ from their defaults; with alwaysInterpreted, the interpreted
  // ones in any case. Keys in `skip` are the caller's.
  void fields(const std::vector<Field>& fs, const std::vector<Field>& defaults,
              bool alwaysInterpreted, const std::set<std::string>& skip = {});
  void text(const char* key, const std::string& t);
  void layout();
  void section(std::uint32_t s);
  void records(std::uint32_t s);

  Object o_;  // a copy: the field tables point into it
  Ids ids_;
  YAML::Emitter e_;
};

std::string Writer::value(const Field& f) const {
  switch (f.type) {
    case FieldType::U8: {
      std::uint8_t v = *static_cast<std::uint8_t*>(f.value);
      // A named U8 shows its name only when the table has one for that value; otherwise it prints
      // as a number.
      if (f.names && f.names->name(v)) return f.names->name(v);
      return formatNumber(v, f.decimal);
    }
    case FieldType::U16:
      return formatNumber(*static_cast<std::uint16_t*>(f.value), f.decimal);
    case FieldType::U32:
      return formatNumber(*static_cast<std::uint32_t*>(f.value), f.decimal);
    case FieldType::Derived:
      // Reached only with a set override, since fields emits derived values only when they hold
      // one.
      return formatNumber(**static_cast<std::optional<std::uint32_t>*>(f.value), false);
    case FieldType::Bytes:
      return formatHex({static_cast<std::uint8_t*>(f.value), f.width});
    case FieldType::Ref: {
      const Ref& r = *static_cast<Ref*>(f.value);
      // A reference shows its target's id plus any offset, e.g. "str:main+4"; with no target it
      // shows the raw value as eight hex digits, or "0".
      if (r.target) return ids_.of(*r.target) + (r.value ? "+" + std::to_string(r.value) : "");
      char buf[16];
      std::snprintf(buf, sizeof buf, r.value ? "0x%08X" : "0", r.value);
      return buf;
    }
  }
  return {};
}

void Writer::fields(const std::vector<Field>& fs, const std::vector<Field>& defaults,
                    bool alwaysInterpreted, const std::set<std::string>& skip) {
  // The overrides of derived values come last.
  for (bool overrides : {false, true})
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const Field& f = fs[i];
      // The first pass takes the plain fields, the second only the derived ones; defaults must
      // list the same fields in the same order as fs, since defaults[i] is paired with fs[i].
      if (skip.count(f.name) || overrides != (f.type == FieldType::Derived)) continue;
      bool show = overrides ? static_cast<std::optional<std::uint32_t>*>(f.value)->has_value()
                            : !sameValue(f, defaults[i]) || (alwaysInterpreted && f.interpreted);
      if (!show) continue;
      std::string v = value(f);
      e_ << YAML::Key << f.name << YAML::Value;
      // Multi-line values, such as hex of more than 32 bytes, go out as literal blocks so their
      // line breaks survive.
      if (v.find('\n') != std::string::npos) e_ << YAML::Literal;
      e_ << v;
    }
}

void Writer::text(const char* key, const std::string& t) {
  // Text with control or non-ASCII bytes is written as hex under the key plus "_hex", e.g.
  // "text_hex".
  if (printableText(t)) {
    e_ << YAML::Key << key << YAML::Value << t;
  } else {
    std::vector<std::uint8_t> b(t.begin(), t.end());
    e_ << YAML::Key << (std::string(key) + "_hex") << YAML::Value << formatHex(b);
  }
}

void Writer::layout() {
  // The whole layout map is left out when every setting is at its default: sorted by lifetime,
  // alignment 4, no name pool and no patches.
  if (o_.sort_by_lifetime && o_.content_alignment == 4 && !o_.name_pool && o_.patches.empty())
    return;
  e_ << YAML::Key << "layout" << YAML::Value << YAML::BeginMap;
  if (!o_.sort_by_lifetime) e_ << YAML::Key << "sort_by_lifetime" << YAML::Value << "false";
  if (o_.content_alignment != 4)
    e_ << YAML::Key << "content_alignment" << YAML::Value
       << formatNumber(o_.content_alignment, true);
  if (o_.name_pool)
    e_ << YAML::Key << "name_pool" << YAML::Value << YAML::Literal << formatHex(*o_.name_pool);
  if (!o_.patches.empty()) {
    e_ << YAML::Key << "patches" << YAML::Value << YAML::BeginSeq;
    for (const Patch& p : o_.patches) {
      std::string bytes = formatHex(p.bytes);
      bool lines = bytes.find('\n') != std::string::npos;
      // A short patch prints as one flow map; a patch of more than 32 bytes, whose hex spans
      // lines, needs a block map with a literal value.
      e_ << (lines ? YAML::Block : YAML::Flow) << YAML::BeginMap << YAML::Key << "offset"
         << YAML::Value << formatNumber(p.offset, false) << YAML::Key << "bytes" << YAML::Value;
      if (lines) e_ << YAML::Literal;
      e_ << bytes << YAML::EndMap;
    }
    e_ << YAML::EndSeq;
  }
  e_ << YAML::EndMap;
}

void Writer::section(std::uint32_t s) {
  Section& sec = o_.sections[s];
  Section defaults;
  // Only a system flag of exactly 1 with a kind in range counts; the defaults then copy both
  // values, so these fields never show up as differences.
  bool system = sec.is_system == 1 && sec.system_id < kKinds;
  if (system) {
    defaults.is_system = 1;
    defaults.system_id = sec.system_id;
  }
  e_ << YAML::BeginMap;
  // A system section whose name matches the standard name for its kind and lifetime needs no name
  // key.
  if (!system || sec.name != systemSectionName(static_cast<Kind>(sec.system_id), sec.lifetime))
    text("name", sec.name);
  if (!ids_.byName(s)) e_ << YAML::Key << "id" << YAML::Value << ids_.of(SectionId{s});
  if (system) e_ << YAML::Key << "system" << YAML::Value << kKindNames.name(sec.system_id);
  // lifetime is written ahead of the other fields, default or not, and the skip set keeps fields
  // from writing it a second time.
  for (const Field& f : fieldsOf(sec))
    if (std::string_view(f.name) == "lifetime")
      e_ << YAML::Key << "lifetime" << YAML::Value << value(f);
  fields(fieldsOf(sec), fieldsOf(defaults), false, {"lifetime"});
  if (!sec.contents.empty()) {
    std::string hex = formatHex(sec.contents);
    e_ << YAML::Key << "contents" << YAML::Value;
    if (hex.find('\n') != std::string::npos) e_ << YAML::Literal;
    e_ << hex;
  }
  records(s);
  e_ << YAML::EndMap;
}

void Writer::records(std::uint32_t s) {
  bool any = false;
  auto begin = [&](Kind k, std::uint32_t i, bool withId) {
    // Each record's kind must equal its section's system_id, or the write fails with ToolError.
    if (k != static_cast<Kind>(o_.sections[s].system_id))
      throw ToolError("a " + std::string(kKindNames.name(unsigned(k))) +
                      " record lies in a section of another kind; YAML cannot say that");
    // The records key and its sequence open only at the first record, so a section without records
    // gets no records key.
    if (!any) e_ << YAML::Key << "records" << YAML::Value << YAML::BeginSeq;
    any = true;
    e_ << YAML::Flow << YAML::BeginMap;
    if (withId) e_ << YAML::Key << "id" << YAML::Value << ids_.of(Handle{k, i});
  };
  forEachRecordKind(o_, [&](Kind k, auto& records) {
    using R = typename std::decay_t<decltype(records)>::value_type;
    for (std::uint32_t i = 0; i < records.size(); ++i) {
      R& r = records[i];
      if (r.in.index != s) continue;
      // Names, mask lists and pair lists always carry an id; of the other kinds, only scatters,
      // symbols and modules do.
      if constexpr (std::is_same_v<R, Name>) {
        begin(k, i, true);
        text("text", r.text);
      } else if constexpr (std::is_same_v<R, MaskList>) {
        begin(k, i, true);
        e_ << YAML::Key << "masks" << YAML::Value << YAML::Flow << YAML::BeginSeq;
        for (std::uint32_t m : r.masks) e_ << formatNumber(m, false);
        e_ << YAML::EndSeq;
      } else if constexpr (std::is_same_v<R, PairList>) {
        begin(k, i, true);
        e_ << YAML::Key << "pairs" << YAML::Value << YAML::Flow << YAML::BeginSeq;
        for (const Pair& p : r.pairs)
          e_ << YAML::Flow << YAML::BeginSeq << int(p.byte) << int(p.shift) << YAML::EndSeq;
        e_ << YAML::EndSeq;
      } else {
        bool referable = k == Kind::Sctr || k == Kind::Sym || k == Kind::Ext_Mod;
        begin(k, i, referable);
        R defaults;
        // A symbol's default takes the record's own type, so type never counts as a difference and
        // shows only when it is an interpreted field.
        if constexpr (std::is_same_v<R, Symbol>) defaults.type = r.type;
        fields(fieldsOf(r), fieldsOf(defaults), true);
      }
      e_ << YAML::EndMap;
    }
  });
  if (any) e_ << YAML::EndSeq;
}

std::string Writer::run() {
  e_ << YAML::BeginMap << YAML::Key << "header" << YAML::Value << YAML::BeginMap;
  Header defaults;
  fields(fieldsOf(o_.header), fieldsOf(defaults), true);
  e_ << YAML::EndMap;
  layout();
  e_ << YAML::Key << "sections" << YAML::Value << YAML::BeginSeq;
  for (std::uint32_t s = 0; s < o_.sections.size(); ++s) section(s);
  e_ << YAML::EndSeq << YAML::EndMap;
  // Emitter errors are checked once, after the whole document; a failure raises ToolError with the
  // emitter's message.
  if (!e_.good()) throw ToolError(std::string("YAML output failed: ") + e_.GetLastError());
  return std::string(e_.c_str()) + "\n";
}

}  // namespace

std::string yamlFromObject(const Object& object) { return Writer(object).run(); }

}  // namespace qvobj
