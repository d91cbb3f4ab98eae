// The configuration file /etc/qvman.ini (under QV_SYSROOT).
//
// A text file of sections: a line whose first character is '[' begins a section, the lines after it
// up to the next such line are its entries, "key=value" with no blanks around '='. A lookup takes the
// first section whose header begins with the given name (so "Device.1" also accepts "[Device.10]"
// when that comes first; the closing ']' is not checked) and in it the first entry whose key equals
// the given key exactly. Integers are read as signed 32-bit numbers with base prefixes (decimal,
// 0x hexadecimal, leading 0 octal, optional sign, leading blanks skipped; out-of-range values
// saturate); a line whose value does not convert is skipped. Strings end at the first white space.
// A missing file, section, key or value gives the default, silently.
//
// Every read is bounded: section header and key tokens of at most 255 characters, line remainders
// of at most 255, string values of at most 1023; a longer string value is cut to the caller's
// buffer. Nothing needs to be opened first; each call reads the file anew.
#pragma once

#include <cstddef>
#include <cstdint>

// *value receives the configured integer, or defaultValue.
void qvmanGetRegValue(const char* section, const char* key, std::int32_t* value, std::int32_t defaultValue);

// buffer (size bytes) receives the configured string, cut to size - 1 characters, or the empty
// string. Nothing is written when size is 0.
void qvmanGetRegString(const char* section, const char* key, char* buffer, std::size_t size);

// The same for a character array, bounded by its size.
template <std::size_t N>
void qvmanGetRegString(const char* section, const char* key, char (&buffer)[N]) {
  qvmanGetRegString(section, key, buffer, N);
}
