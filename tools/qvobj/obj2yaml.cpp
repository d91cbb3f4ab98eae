// qvobj obj2yaml FILE: the YAML description of an object file, on standard output; yaml2obj
// turns it back into the same bytes.
#include <cstdio>

#include "objbuilder/decode.h"
#include "tool.h"
#include "yaml_schema.h"

namespace qvobj {

int obj2yaml(std::span<const std::string> args) {
  if (args.size() != 1 || args[0].starts_with("-"))
    throw ToolError("obj2yaml: usage: qvobj obj2yaml FILE");
  std::vector<std::uint8_t> bytes = readFile(args[0]);
  objb::Decoded decoded = objb::decode(bytes);
  if (!decoded) throw ToolError(args[0] + ": " + decoded.error);
  std::string yaml = yamlFromObject(decoded.object);
  std::fwrite(yaml.data(), 1, yaml.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qvobj
