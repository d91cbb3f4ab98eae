// The configuration lookup in /etc/qvman.ini.
//
// Two phases over the file from the top. Phase one reads a token per line with "%[^=\n\r\t]" (blanks
// belong to the token) and stops at the first one that begins with '[' followed by the section name;
// the closing ']' is not checked. Phase two reads "token=value" per line and stops at the first token
// equal to the key, or at the next line that begins with '['. A line that does not read as
// "token=value" (blanks or a tab before '=', a value that does not convert) is skipped. The rest of
// each line is discarded in reads of at most 255 characters. Every conversion has a width that fits
// its buffer, so no line, however long, writes past one.
#include "qvman32/config.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qv/sysroot.h"

namespace {

constexpr std::size_t kTokenSize = 256;  // "%255[...]"
constexpr std::size_t kLineSize = 256;   // rest of a line: fgets of 255 characters
constexpr std::size_t kValueSize = 1024; // "%1023s"

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openConfiguration() {
  try {
    return File(fopen(qv::sysPath("/etc/qvman.ini").c_str(), "r"));
  } catch (...) {
    return nullptr;  // no memory for the path: as good as no file
  }
}

// Both loops also stop on a read error (a folder in place of the file reads as an error forever).
bool more(FILE* file) { return !feof(file) && !ferror(file); }

void discardRestOfLine(FILE* file) {
  char line[kLineSize];
  if (fgets(line, sizeof line, file) == nullptr) return;
}

bool findSection(FILE* file, const char* section) {
  const std::size_t length = std::strlen(section);
  char token[kTokenSize];
  while (more(file)) {
    token[0] = '\0';
    const bool read = fscanf(file, "%255[^=\n\r\t]", token) == 1;
    discardRestOfLine(file);
    if (read && token[0] == '[' && std::strncmp(token + 1, section, length) == 0) return true;
  }
  return false;
}

// readEntry(file, token) reads one "token=value" with fscanf and returns its result.
template <typename ReadEntry>
bool findKey(FILE* file, const char* key, ReadEntry readEntry) {
  char token[kTokenSize];
  while (more(file)) {
    token[0] = '\0';
    const int converted = readEntry(file, token);
    if (converted == 2 && token[0] != '[' && std::strcmp(token, key) == 0) return true;
    if (token[0] == '[') return false;  // the next section begins
    discardRestOfLine(file);
  }
  return false;
}

template <typename ReadEntry>
bool lookup(const char* section, const char* key, ReadEntry readEntry) {
  File file = openConfiguration();
  return file && findSection(file.get(), section) && findKey(file.get(), key, readEntry);
}

}  // namespace

void qvmanGetRegValue(const char* section, const char* key, std::int32_t* value, std::int32_t defaultValue) {
  long number = 0;
  const bool found = lookup(section, key, [&number](FILE* file, char* token) {
    return fscanf(file, "%255[^=\n\r\t]=%li", token, &number);
  });
  if (!found) {
    *value = defaultValue;
    return;
  }
  // The value is a signed 32-bit number; a 64-bit long saturates where the device's 32-bit one does.
  if (number > INT32_MAX) number = INT32_MAX;
  if (number < INT32_MIN) number = INT32_MIN;
  *value = static_cast<std::int32_t>(number);
}

void qvmanGetRegString(const char* section, const char* key, char* buffer, std::size_t size) {
  if (size == 0) return;
  char text[kValueSize];
  const bool found = lookup(section, key, [&text](FILE* file, char* token) {
    return fscanf(file, "%255[^=\n\r\t]=%1023s", token, text);
  });
  if (!found) {
    buffer[0] = '\0';
    return;
  }
  const std::size_t length = strnlen(text, size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}
