// The core thread: boot record, stand-in program, target runtime.
#include "qvsim/core.h"

#include <cstdio>
#include <exception>

#include "qvsim/boot_record.h"
#include "qvsim/device.h"
#include "qvsim/programs.h"
#include "qvsim/target_runtime.h"

namespace qvsim {

Core::Core(Device& device) : device_(device) {}

Core::~Core() { stop(); }

// lifecycle_ serialises this with stop(). Clearing the target stop flag before the thread exists
// keeps the new run from seeing the previous release. running_ is set first so a concurrent start
// is refused.
StatusCode Core::start() {
  std::lock_guard lock(lifecycle_);
  if (running_.load()) return statusIncorrectParameter;
  device_.rearmTarget();
  finished_.store(false);
  running_.store(true);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    running_.store(false);
    return statusObjectAllocFail;
  }
  return statusSuccess;
}

// releaseTarget wakes any blocking target call so that run() unwinds through TargetReleased and
// the join can finish. running_ stays true until the join returns.
void Core::stop() {
  std::lock_guard lock(lifecycle_);
  if (!running_.load()) return;
  device_.releaseTarget();
  if (thread_.joinable()) thread_.join();
  running_.store(false);
}

void Core::run() {
  const unsigned n = device_.number();
  // A record in the other byte order is no record: say why before the reader says there is none.
  const std::uint32_t loaded = device_.loadedByteOrder();
  // Only 1 (little) and 2 (big) are checked, so a byte order of 0, as after reset(), skips the
  // warning.
  if ((loaded == 1 || loaded == 2) && (loaded == 1) != (device_.endian() == 1))
    std::fprintf(stderr,
                 "qvsim: device %u: the loaded executable is %s-endian, the simulated coprocessor %s-endian "
                 "([Simulator] Endian)\n",
                 n, loaded == 1 ? "little" : "big", device_.endian() == 1 ? "little" : "big");
  const BootReading reading = readBootRecord(device_.sdram(), device_.sdramBase(), device_.endian());
  if (!reading.record) {
    std::fprintf(stderr, "qvsim: device %u: %s; the core stops\n", n, reading.error.c_str());
    finished_.store(true);
    return;
  }
  const BootRecord& record = *reading.record;
  const Program* program = findProgram(record.programName);
  if (program == nullptr) {
    std::fprintf(stderr, "qvsim: device %u: the boot record names no known program: \"%s\"; the core stops\n", n,
                 record.programName.c_str());
    finished_.store(true);
    return;
  }
  const char* name = program->name;
  // Every way out of the program ends in an exception or a return. ProgramExited and
  // TargetReleased are normal ends and print nothing.
  try {
    TargetRuntime runtime(device_, record);
    runtime.exit(program->main(runtime));
  } catch (const ProgramExited&) {
  } catch (const TargetReleased&) {
  } catch (const ChannelGone&) {
    std::fprintf(stderr, "qvsim: device %u: program \"%s\": the host destroyed the CRunTime channel during a request\n",
                 n, name);
  } catch (const TargetFault& fault) {
    std::fprintf(stderr, "qvsim: device %u: program \"%s\": %s\n", n, name, fault.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvsim: device %u: program \"%s\": %s\n", n, name, e.what());
  }
  // Set on each return path of run, so a finished core can be told apart from one still running.
  finished_.store(true);
}

}  // namespace qvsim
