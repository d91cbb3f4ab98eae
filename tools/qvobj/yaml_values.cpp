// Scalars of the YAML description.
#include "yaml_values.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace qvobj {

// Strips one leading '-', then takes "0x" or "0X" as hex only when digits follow it, so "-0x10"
// gives -16 and "0x" alone fails as a decimal number.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Rejects empty digits (as for "-"), trailing characters, a '+' sign (which from_chars does not
  // take) and magnitudes above 32 bits, so every result lies within ±0xFFFFFFFF.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xFFFFFFFFu)
    return std::nullopt;
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // high holds a pending first nibble, or -1 when none is pending; blanks may split a byte, so "a
  // b" yields 0xAB.
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A nibble left over means an odd count of digits.
  if (high >= 0) return std::nullopt;
  return bytes;
}

std::string formatNumber(std::uint32_t value, bool decimal) {
  char buf[16];
  // Values below 10 read the same in both forms, so they stay decimal: 7 gives "7", and 255 gives
  // "0xFF" unless decimal is set.
  std::snprintf(buf, sizeof buf, decimal || value < 10 ? "%u" : "0x%X", value);
  return buf;
}

std::string formatHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Up to 32 bytes stay on one line with a space after every four; 40 bytes give lines of sixteen
  // bytes, each split by spaces into groups of four.
  bool lines = bytes.size() > 32;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (lines && i > 0 && i % 16 == 0)
      out += '\n';
    else if (i > 0 && i % 4 == 0)
      out += ' ';
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

bool printableText(std::string_view text) {
  // Bytes above 0x7F fail whether char is signed (they are then negative, below 0x20) or unsigned.
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

bool simpleText(std::string_view text) {
  // Text that parseNumber accepts is refused, so an id never reads back as a number.
  if (text.empty() || parseNumber(text)) return false;
  for (char c : text)
    if (c <= 0x20 || c > 0x7E || c == '+' || c == '~') return false;
  return true;
}

}  // namespace qvobj
