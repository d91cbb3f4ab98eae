// The YAML description of an object file, both ways.
//
//   header:   the header's fields by name (module_type, file_endian, code_endian, version,
//             machine, magic, default_section, segment_list_section, header_symbol_1/2, and the
//             uninterpreted word_16, bytes_24, ... bytes_88); nr_of_sections and
//             section_names_size override the derived values.
//   layout:   sort_by_lifetime, content_alignment, name_pool (hex), patches [{offset, bytes}].
//   sections: in order; each has name (or name_hex), lifetime, the descriptor's fields, an
//             optional id, optional overrides name_length, offset, size, and contents (hex).
//             `system: Kind` makes a system section (is_system 1, system_id Kind, default name
//             "$Kind$Lifetime$") whose `records` list the records of that kind.
//
// Numbers are decimal or 0x hex; enumerations take their names or numbers; byte strings are hex
// with any white space. A reference is an id (a section's id defaults to its name), an id plus a
// byte distance ("sym:main+4"), or a number written as it is. Records: String {id, text |
// text_hex}; Sctr_Src {id, masks}; Sctr_Dest {id, pairs: [[byte, shift], ...]}; the others by
// their field names. Two shorthands for hand-written files: a Sctr record may give pieces:
// [[mask, byte, shift], ...] instead of source and dest (masks and pairs go to the Sctr_Src and
// Sctr_Dest sections of its lifetime), and a Sym or Ext_Mod record name_text instead of name (the
// name goes to the String section of its lifetime).
#pragma once

#include <string>

#include "objbuilder/object.h"

namespace qvobj {

// Throws ToolError naming source and the line of the fault.
objb::Object objectFromYaml(const std::string& text, const std::string& source);

// Throws ToolError for a description it cannot express (records of another kind than their
// section's); every description the decoder makes can be expressed.
std::string yamlFromObject(const objb::Object& object);

}  // namespace qvobj
