// Choosing the driver backend from QV_DRIVER.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "client.h"
#include "qvman32/driver_backend.h"
#include "qvman32/qvman.h"

namespace {

// The fake functions give back fixed results and never reach a device; the test only compares
// which backend table is chosen, not what it does.
int fakeOpen(const char*, int) { return 42; }
int fakeIoctl(int, unsigned long, void*) { return 0; }
void* fakeMmap(std::size_t, int, int, int, off_t) { return nullptr; }
// Named "sim" so that QV_DRIVER=sim can pick it when the hook hands it out; the tests check for
// this object's address.
const QvDriverBackend kFakeSimulator{"sim", fakeOpen, fakeIoctl, fakeMmap};
const QvDriverBackend* fakeSimulator() { return &kFakeSimulator; }

// Forgets the chosen backend and the simulator hook, and puts both back afterwards.
class BackendChoice : public ::testing::Test {
 protected:
  // Setting the backend to null gives back the one in use and clears the choice, so the next
  // qvmanDriverBackend call chooses again from QV_DRIVER and the hook.
  void SetUp() override {
    previous_ = qvmanSetDriverBackend(nullptr);
    previousHook_ = qvmanSimulatorBackendHook;
    qvmanSimulatorBackendHook = nullptr;
  }
  // Restores the environment, the hook and the backend in the reverse order of SetUp.
  // resetDeviceTables clears the descriptors that Init_QVMan_API_Lib fills in, so later tests
  // start from empty tables.
  void TearDown() override {
    unsetenv("QV_DRIVER");
    qvmanSimulatorBackendHook = previousHook_;
    qvmanSetDriverBackend(previous_);
    qvman32::resetDeviceTables();
  }
  // Changing QV_DRIVER alone would not be noticed once a backend is chosen, so the choice is
  // cleared after each change.
  static void choose(const char* value) {
    if (value)
      setenv("QV_DRIVER", value, 1);
    else
      unsetenv("QV_DRIVER");
    qvmanSetDriverBackend(nullptr);
  }

 private:
  const QvDriverBackend* previous_ = nullptr;
  const QvDriverBackend* (*previousHook_)() = nullptr;
};

TEST_F(BackendChoice, FollowsQvDriver) {
  struct Case {
    const char* value;  // null: unset
    bool simulatorRegistered;
    const QvDriverBackend* expected;
    const char* message;  // part of what goes to standard error, or "" for nothing
  };
  // Unset, empty and "kernel" all give the kernel backend silently; "sim" gives the simulator only
  // when the hook is set; an unknown value falls back to the kernel backend with one message.
  const Case cases[] = {
      {nullptr, false, &qvmanKernelBackend, ""},
      {"kernel", true, &qvmanKernelBackend, ""},
      {"", false, &qvmanKernelBackend, ""},
      {"sim", true, &kFakeSimulator, ""},
      {"simulator", true, &qvmanKernelBackend, "unknown QV_DRIVER value \"simulator\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    qvmanSimulatorBackendHook = c.simulatorRegistered ? fakeSimulator : nullptr;
    choose(c.value);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qvmanDriverBackend(), c.expected);
    // The second call must return the same backend and must add nothing to the captured standard
    // error.
    EXPECT_EQ(qvmanDriverBackend(), c.expected);  // chosen once: no second message
    const std::string said = testing::internal::GetCapturedStderr();
    // An empty message means standard error must stay empty. Otherwise the first and last places
    // it is found must be the same, so it appears exactly once.
    if (*c.message) {
      const std::size_t first = said.find(c.message);
      EXPECT_NE(first, std::string::npos) << said;
      EXPECT_EQ(first, said.rfind(c.message)) << "said more than once: " << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

TEST_F(BackendChoice, SimWithoutASimulatorFailsEveryOpenAndSaysWhy) {
  choose("sim");
  testing::internal::CaptureStderr();
  // Initialisation still reports success without a simulator, but it leaves descriptor 0 at -1, so
  // the open below fails.
  EXPECT_EQ(Init_QVMan_API_Lib(), 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("QV_DRIVER=sim, but no simulated coprocessor is registered"), std::string::npos) << said;
  EXPECT_EQ(qvman32::global_file_descriptor[0], -1);

  std::uint32_t handle = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvmanDSPOpen(0, &handle), statusDeviceIoCtlFail);
  // Captured only to keep the open's message out of the test output.
  testing::internal::GetCapturedStderr();

  // A simulator registered later is found.
  qvmanSimulatorBackendHook = fakeSimulator;
  EXPECT_EQ(qvmanDriverBackend(), &kFakeSimulator);
}

TEST_F(BackendChoice, SetReturnsThePreviousBackend) {
  choose("kernel");
  EXPECT_EQ(qvmanDriverBackend(), &qvmanKernelBackend);
  EXPECT_EQ(qvmanSetDriverBackend(&kFakeSimulator), &qvmanKernelBackend);
  EXPECT_EQ(qvmanDriverBackend(), &kFakeSimulator);
}

}  // namespace
