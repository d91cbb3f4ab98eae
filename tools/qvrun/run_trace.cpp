// The remote-call trace: a table of the request codes with the kinds of their arguments, and the
// formatting of one served block.
#include "run_trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvcrt/convert.h"

namespace runtrace {
namespace {

// How an argument word is shown.
enum class Arg : char {
  None,     // not an argument of the request
  Int,      // a signed number
  Hex,      // flags, modes: hexadecimal
  Handle,   // a handle
  String,   // the address of a NUL-terminated text in the program's memory
  Address,  // an address shown as it is
  Length,   // the length of the buffer in the argument before it
};

// One row per request code: the code indexes kRequests directly, so the rows must stay in code
// order.
struct Request {
  const char* name;
  Arg args[7];  // A0 .. A6
  // When set, the result prints as hex and a zero result counts as failure; otherwise a result of
  // -1 does.
  bool resultIsAddress;
};

// Requests that write no result word.
bool writesNoResult(std::uint32_t code) { return code == 17 || code == 18 || code == 25 || code == 36; }

// One-letter aliases keep each table entry short.
constexpr Arg N = Arg::None, I = Arg::Int, X = Arg::Hex, H = Arg::Handle, S = Arg::String, A = Arg::Address,
              L = Arg::Length;

// Codes of 59 and above have no row; describe reports them as unsupported before it indexes the
// table.
constexpr Request kRequests[59] = {
    {"open", {N, S, X, X}, false},             {"fstat", {N, H, A}, false},
    {"isatty", {N, H}, false},                 {"read", {N, H, A, L}, false},
    {"lseek", {N, H, I, I}, false},            {"write", {N, H, A, L}, false},
    {"close", {N, H}, false},                  {"unlink", {N, S}, false},
    {"mktemp", {A, L, S}, true},               {"getenv", {A, L, S}, true},
    {"link", {N, S, S}, false},                {"time", {N, A}, false},
    {"unsupported-12", {}, false},             {"unsupported-13", {}, false},
    {"unsupported-14", {}, false},             {"unsupported-15", {}, false},
    {"argument sizes", {}, false},             {"argument strings", {A}, false},
    {"exit", {I}, false},                      {"tmpnam", {A, L, A}, true},
    {"fcntl", {N, H, I, X}, false},            {"unsupported-21", {}, false},
    {"open library", {N, S}, false},           {"stat", {N, S, A}, false},
    {"page-locked allocation", {N, I, A, I}, false},
    {"page-locked release", {A}, false},       {"read (no error word)", {N, H, A, L}, false},
    {"write (no error word)", {N, H, A, L}, false},
    {"mkdir", {N, S, X}, false},               {"rmdir", {N, S}, false},
    {"putenv", {N, S}, false},                 {"fsync", {N, H}, false},
    {"sync", {}, false},                       {"access", {N, S, X}, false},
    {"opendir", {N, S}, false},                {"readdir", {A, H}, true},
    {"rewinddir", {H}, false},                 {"closedir", {N, H}, false},
    {"socket", {N, I, I, I}, false},           {"accept", {N, H, A, I}, false},
    {"bind", {N, H, A, L}, false},             {"close socket", {N, H}, false},
    {"connect", {N, H, A, L}, false},          {"inet_addr", {N, S}, false},
    {"listen", {N, H, I}, false},              {"recv", {N, H, A, L, X}, false},
    {"send", {N, H, A, L, X}, false},          {"gethostbyaddr", {A, A, I, I, I}, true},
    {"gethostbyname", {A, S, I}, true},        {"gethostname", {N, A, L}, false},
    {"getprotobyname", {A, S}, true},          {"getsockname", {N, H, A, A}, false},
    {"getsockopt", {N, H, I, I, A, A}, false}, {"ioctl", {N, H, X, A}, false},
    {"recvfrom", {A, H, I, X, I}, true},       {"select", {A, I, A, A, A, A}, true},
    {"sendto", {N, H, A, L, X, A, L}, false},  {"setsockopt", {N, H, I, I, A, L}, false},
    {"rename", {N, S, S}, false},
};

RPCServ_TraceFunction installed = nullptr;

// memcpy reads the word at any offset with no alignment demand and keeps the block's byte order.
std::uint32_t rawWord(const std::uint8_t* block, unsigned offset) {
  std::uint32_t raw;
  std::memcpy(&raw, block + offset, 4);
  return raw;
}

// Code, status, error, argument and result words are all read this way, through convert_vlx_long,
// as signed numbers.
std::int32_t word(const std::uint8_t* block, unsigned offset) { return convert_vlx_long(rawWord(block, offset)); }

// A text of the program's memory, quoted, cut at 48 characters; "(bad address)" when it does not
// lie in the window with its terminator.
std::string quoted(const NodeInfo* node, std::uint32_t raw) {
  const std::uint32_t address = QV1IF_endian_swap(raw);
  if (address == 0) return "NULL";
  // An sdramEnd of 0 means the window has no upper bound.
  if (address < node->sdramBase || (node->sdramEnd != 0 && address >= node->sdramEnd)) return "(bad address)";
  // Computed in 64 bits: with no upper bound, room is 2^32 minus the address, which does not fit
  // in 32 bits when the address is 0.
  const std::uint64_t room = (node->sdramEnd == 0 ? 0x100000000ull : node->sdramEnd) - address;
  const auto* text = static_cast<const char*>(QV1IF_qv2host(node, raw));
  std::string out = "\"";
  // The scan never reads more than room bytes; running out of room before a NUL gives "(bad
  // address)" below.
  for (std::uint64_t i = 0; i < room; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0) return out + "\"";
    // The NUL test comes first, so a text of exactly 48 characters is shown whole and only a 49th
    // character cuts it.
    if (i == 48) return out + "\"...";
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 32 || c >= 127) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return "(bad address)";
}

// The name of an error number of the coprocessor (the device's numbering).
std::string errorName(std::int32_t number) {
  // Searches host numbers 1 to 199 for the first one that convert_host_errno_value maps to the
  // device number and takes its symbolic name from strerrorname_np; no match, or no name, gives
  // "E?".
  for (int host = 1; host < 200; ++host)
    if (convert_host_errno_value(host) == number) {
      const char* name = strerrorname_np(host);
      if (name) return name;
    }
  return "E?";
}

void traceToStandardError(const RPCServ_TraceRecord& record) {
  std::string line = describe(record);
  line += '\n';
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace

std::string describe(const RPCServ_TraceRecord& record) {
  const std::uint8_t* block = record.block;
  // The request code is the word at offset 12; the status word is at 8 and the error word at 16.
  const std::uint32_t code = static_cast<std::uint32_t>(word(block, 12));
  char buffer[96];
  std::string line = "[qvtrace] ";
  if (code >= 59) {
    std::snprintf(buffer, sizeof buffer, "unsupported-%u() = ENOSYS", code);
    return line + buffer;
  }
  const Request& request = kRequests[code];
  line += request.name;
  line += '(';
  bool first = true;
  for (unsigned i = 0; i < 7; ++i) {
    if (request.args[i] == Arg::None) continue;
    if (!first) line += ", ";
    first = false;
    // Argument Ai lies at 56 + 4*i, so A0 shares offset 56 with the result word read below and,
    // being read after serving, shows that word's current value.
    const unsigned offset = 56 + 4 * i;
    switch (request.args[i]) {
      case Arg::String:
        // A string takes the raw word, which quoted converts itself, and skips the number
        // formatting below.
        line += quoted(record.node, rawWord(block, offset));
        continue;
      case Arg::Hex:
      case Arg::Address:
        std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<std::uint32_t>(word(block, offset)));
        break;
      // Int, Handle and Length arguments print as signed decimal.
      default:
        std::snprintf(buffer, sizeof buffer, "%d", word(block, offset));
    }
    line += buffer;
  }
  const std::int32_t result = word(block, 56);
  const std::int32_t status = word(block, 8);
  // A status word of 0 marks a request that was not served as supported.
  if (status == 0) {
    line += ") = unsupported";
  } else if (writesNoResult(code)) {
    line += ")";
  } else {
    std::snprintf(buffer, sizeof buffer, request.resultIsAddress ? ") = 0x%x" : ") = %d", result);
    line += buffer;
    const std::int32_t error = word(block, 16);
    // The error is named only when the result signals failure and the error word is nonzero,
    // giving e.g. ") = -1 EACCES (n)" with the device's number n.
    if ((request.resultIsAddress ? result == 0 : result == -1) && error != 0) {
      std::snprintf(buffer, sizeof buffer, " %s (%d)", errorName(error).c_str(), error);
      line += buffer;
    }
  }
  // The duration in seconds with six decimals: 1500000 ns prints " <0.001500>".
  std::snprintf(buffer, sizeof buffer, " <%.6f>", static_cast<double>(record.nanoseconds) / 1e9);
  return line + buffer;
}

void installFromEnvironment() {
  const char* value = std::getenv("QV_TRACE");
  // Only the exact value "1" turns the trace on; any other value, or none, leaves it off.
  if (value && std::strcmp(value, "1") == 0) {
    installed = traceToStandardError;
    RPCServ_set_trace(installed);
  }
}

}  // namespace runtrace
