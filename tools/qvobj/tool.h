// What every qvobj subcommand shares: the error type main reports, file input and output, and
// the table of subcommands.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvobj {

// A failure to report: main prints "qvobj: " and the text on standard error and exits with 1.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> readFile(const std::string& path);  // throws ToolError
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes);

// A subcommand gets its own arguments (the subcommand's name not included) and returns the exit
// status; it throws ToolError for a failure, including bad arguments.
struct Command {
  const char* name;
  const char* arguments;
  const char* summary;
  int (*run)(std::span<const std::string> args);
};

int yaml2obj(std::span<const std::string> args);
int obj2yaml(std::span<const std::string> args);
int dump(std::span<const std::string> args);
int image(std::span<const std::string> args);
int sym(std::span<const std::string> args);

}  // namespace qvobj
