// The simulated core of one device: a thread that runs the stand-in program the boot record names.
//
// start (request 20) reads nothing yet: it starts the core thread, which reads the boot record at the
// start of SDRAM, finds the stand-in program and runs it with a target runtime. A missing record
// or an unknown program ends the thread with a line on standard error; so does a program that
// touches memory outside its SDRAM. In those cases, as after a program's exit request, the device
// stays "running" until it is stopped, and the host sees no exit: the core executes nothing else.
//
// stop and reset (requests 21, 22) end the thread in order: its waits are released (a program
// blocked in a remote call, in an event wait, or hanging), and the thread is joined. Stopping a
// stopped core does nothing.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "qvman32/status.h"

namespace qvsim {

class Device;

class Core {
 public:
  explicit Core(Device& device);
  ~Core();  // stops
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // statusIncorrectParameter when the core is already running.
  StatusCode start();
  void stop();
  bool running() const { return running_.load(); }
  // Whether the program's thread has ended (exit request, fault, or nothing to run).
  bool finished() const { return finished_.load(); }

 private:
  void run();

  Device& device_;
  std::mutex lifecycle_;  // start and stop, one at a time
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace qvsim
