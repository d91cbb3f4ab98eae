// Scalars of the YAML description: numbers, byte strings, ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvobj {

// Decimal or 0x hex, optionally negative; nothing for anything else.
std::optional<std::int64_t> parseNumber(std::string_view text);
// Hex digits, white space ignored; nothing for an odd count or another character.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text);

std::string formatNumber(std::uint32_t value, bool decimal);
// Groups of four bytes; longer strings in lines of sixteen bytes.
std::string formatHex(std::span<const std::uint8_t> bytes);

// Text that can stand in YAML as it is and serve as an id: printable, no blanks, no '+' or '~',
// not a number.
bool simpleText(std::string_view text);
bool printableText(std::string_view text);

}  // namespace qvobj
