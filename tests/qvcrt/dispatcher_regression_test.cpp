// Inputs that once broke the remote call dispatcher (found by fuzzing), replayed exactly as the
// fuzz target serves them (fuzz/dispatcher_input.h): each must be served to the end with the process
// alive and no sanitizer finding.
//
//   send-on-unconnected-stream-socket.bin  socket, then send on it before any connection: the host
//                                          raised SIGPIPE, which ended the whole process
#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dispatcher_input.h"

namespace {

std::vector<std::string> regressionFiles() {
  std::vector<std::string> files;
  if (DIR* dir = opendir(QV_DISPATCHER_REGRESSIONS)) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') files.push_back(std::string(QV_DISPATCHER_REGRESSIONS) + "/" + entry->d_name);
    closedir(dir);
  }
  return files;
}

TEST(DispatcherRegressions, EveryInputIsServedToTheEnd) {
  const std::vector<std::string> files = regressionFiles();
  ASSERT_FALSE(files.empty());
  dispatcher_input::initialise();
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    dispatcher_input::serve(bytes.data(), bytes.size());
  }
}

}  // namespace
