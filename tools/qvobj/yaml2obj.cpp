// qvobj yaml2obj IN.yaml -o OUT: builds the object file a YAML description gives.
#include "objbuilder/object.h"
#include "tool.h"
#include "yaml_schema.h"

namespace qvobj {

int yaml2obj(std::span<const std::string> args) {
  std::string in, out;
  // "-o" takes the next argument as the output. The first argument not starting with '-' is the
  // input. A second positional argument, or any other dash argument, is refused.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size())
      out = args[++i];
    else if (in.empty() && !args[i].starts_with("-"))
      in = args[i];
    else
      throw ToolError("yaml2obj: unexpected argument '" + args[i] +
                      "'; usage: qvobj yaml2obj IN.yaml -o OUT");
  }
  if (in.empty() || out.empty()) throw ToolError("yaml2obj: usage: qvobj yaml2obj IN.yaml -o OUT");
  std::vector<std::uint8_t> text = readFile(in);
  objb::Object object = objectFromYaml(std::string(text.begin(), text.end()), in);
  objb::Image image;
  // Builder errors from writing the object carry no file name, so the input path is put in front
  // of them.
  try {
    image = object.write();
  } catch (const objb::Error& e) {
    throw ToolError(in + ": " + e.what());
  }
  writeFile(out, image.bytes);
  return 0;
}

}  // namespace qvobj
