// The runner end to end on the simulated coprocessor: how long qvrunfb takes from its start to the
// program's first served request, how long a whole `hello` run takes, and how much of that is the
// loading of the executable.
//
// Two executables that both run `hello`: the small sample (examples/hello-little.out) and a large
// one made here with the object builder, the same boot record plus four data sections of 8 MiB.
//
// Figures (reported, no goal; see the lines starting with "executable:"):
// - start to first request: qvrunfb spawned with QV_DRIVER=sim and QV_TRACE=1, from the spawn to
//   the first trace line on its standard error (written once the first request has been served);
// - whole run: qvrunfb spawned with QV_DRIVER=sim until it has exited (exit code 0 checked);
// - load: qvmanDSPLoad of the same file in this process, on the simulator with the same
//   configuration, and its share of the whole run;
// - a spawn of /bin/true, the cost of any process start, for comparison.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_ratios.h"
#include "objbuilder/object.h"
#include "sample_executable.h"
#include "qvman32/load.h"
#include "qvman32/qvman.h"
#include "qvsim/backend.h"

extern char** environ;

namespace {

constexpr std::uint32_t kSdramSize = 0x4000000;   // 64 MiB: room for the large image
constexpr std::uint32_t kDataSection = 8u << 20;  // four of them in the large executable
constexpr int kDataSections = 4;

std::string g_root;
std::map<std::string, std::string> g_executables;  // "small", "large" -> path
std::uint32_t g_device = 0;

void fail(const std::string& what) {
  std::fprintf(stderr, "runner_bench: %s\n", what.c_str());
  std::exit(1);
}

void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

// The sample executable of `hello` (little-endian), plus the large data sections.
std::vector<std::uint8_t> largeExecutable() {
  objb::Object o = qvexample::sampleExecutable("hello", objb::LittleEndian);
  constexpr std::uint8_t endian = objb::LittleEndian;
  for (int i = 0; i < kDataSections; ++i) {
    std::vector<std::uint8_t> contents(kDataSection);
    for (std::uint32_t at = 0; at < kDataSection; ++at) contents[at] = static_cast<std::uint8_t>(at * 7 + i);
    o.addSection({.name = ".data" + std::to_string(i), .lifetime = objb::Perm, .alignment = 64, .endian = endian,
                  .contents = std::move(contents)});
  }
  return o.write().bytes;
}

// A temporary system root with one simulated device of 64 MiB, used by this process and by the
// runners it spawns; the large executable written into it.
void setUp() {
  char pattern[] = "/tmp/qvbench-runner.XXXXXX";
  if (!mkdtemp(pattern)) fail("no temporary folder");
  g_root = pattern;
  std::filesystem::create_directories(g_root + "/etc");
  std::ofstream(g_root + "/etc/qvman.ini") << "[QVMAN]\nDefaultEndianess=1\n[Simulator]\nDevices=1\nSDRAMSize="
                                           << kSdramSize << "\n";
  setenv("QV_SYSROOT", g_root.c_str(), 1);
  setenv("QV_DRIVER", "sim", 1);
  unsetenv("QV_TRACE");

  g_executables["small"] = std::string(QV_EXAMPLES_DIR) + "/hello-little.out";
  g_executables["large"] = g_root + "/hello-large.out";
  writeBytes(g_executables["large"], largeExecutable());
  if (!std::filesystem::exists(g_executables["small"])) fail("missing " + g_executables["small"]);

  qvsimRegisterBackend();
  if (Init_QVMan_API_Lib() != 1) fail("the manager client does not start");
  if (qvmanDSPOpen(0, &g_device) != statusSuccess) fail("qvmanDSPOpen failed");
}

void tearDown() {
  qvmanDSPClose(g_device);
  std::filesystem::remove_all(g_root);
}

struct Child {
  pid_t pid = -1;
  int errRead = -1;  // the read end of its standard error, when piped
};

// Spawns program with argv; standard output (and error, unless piped) to /dev/null.
Child spawnChild(const std::vector<std::string>& argv, bool traced, bool pipeStderr, int stdoutFd = -1) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  if (traced) environment.emplace_back("QV_TRACE=1");
  std::vector<char*> envp, args;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (std::string& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);

  Child child;
  int errPipe[2] = {-1, -1};
  if (pipeStderr && pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (pipeStderr)
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) fail("spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  if (pipeStderr) {
    close(errPipe[1]);
    child.errRead = errPipe[0];
  }
  return child;
}

int reap(Child& child) {
  if (child.errRead >= 0) {
    char sink[4096];
    while (read(child.errRead, sink, sizeof sink) > 0) {
    }
    close(child.errRead);
  }
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using Clock = std::chrono::steady_clock;

void BM_StartToFirstRequest(benchmark::State& state, const std::string& which) {
  const std::string path = g_executables[which];
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child = spawnChild({QV_RUNNER_PATH, path}, true, true);
    char first = 0;
    const bool traced = read(child.errRead, &first, 1) == 1;
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (reap(child) != 0 || !traced) {
      state.SkipWithError("the run failed or served no request");
      break;
    }
  }
}

void BM_WholeRun(benchmark::State& state, const std::string& which) {
  const std::string path = g_executables[which];
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child = spawnChild({QV_RUNNER_PATH, path}, false, false);
    const int code = reap(child);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (code != 0) {
      state.SkipWithError("the run failed");
      break;
    }
  }
}

void BM_LoadInProcess(benchmark::State& state, const std::string& which) {
  const std::string path = g_executables[which];
  for (auto _ : state) {
    const auto start = Clock::now();
    const StatusCode status = qvmanDSPLoad(g_device, kQvLoadAtSdramBase, path.c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (status != statusSuccess) {
      state.SkipWithError("qvmanDSPLoad failed");
      break;
    }
  }
}

void BM_SpawnTrue(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child = spawnChild({"/bin/true"}, false, false);
    reap(child);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// The whole run's output, checked once: the large executable must run `hello` too.
void checkOutput(const std::string& which) {
  char pattern[] = "/tmp/qvbench-out.XXXXXX";
  int fd = mkstemp(pattern);
  Child child = spawnChild({QV_RUNNER_PATH, g_executables[which]}, false, false, fd);
  const int code = reap(child);
  close(fd);
  std::ifstream in(pattern);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(pattern);
  if (code != 0 || text.find("Hello from the simulated coprocessor") == std::string::npos)
    fail("the " + which + " executable does not run hello (exit " + std::to_string(code) + "): " + text);
}

std::string caseName(const char* figure, const std::string& which) { return std::string(figure) + "/" + which; }

}  // namespace

int main(int argc, char** argv) {
  setUp();
  checkOutput("small");
  checkOutput("large");
  for (const char* which : {"small", "large"}) {
    const std::string w = which;
    benchmark::RegisterBenchmark(caseName("BM_StartToFirstRequest", w).c_str(), BM_StartToFirstRequest, w)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(w == "small" ? 100 : 20);
    benchmark::RegisterBenchmark(caseName("BM_WholeRun", w).c_str(), BM_WholeRun, w)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(w == "small" ? 100 : 20);
    benchmark::RegisterBenchmark(caseName("BM_LoadInProcess", w).c_str(), BM_LoadInProcess, w)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(w == "small" ? 200 : 20);
  }
  benchmark::RegisterBenchmark("BM_SpawnTrue", BM_SpawnTrue)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

  benchmark::Initialize(&argc, argv);
  qvbench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  std::printf("\n");
  const auto& times = reporter.times();
  // Milliseconds of a case (its name as registered, plus the suffixes the library adds).
  auto timeOf = [&](const char* figure, const std::string& which, double* ms) {
    const std::string prefix = caseName(figure, which) + "/";
    for (const auto& [name, time] : times)
      if (name.rfind(prefix, 0) == 0) {
        *ms = time;
        return true;
      }
    return false;
  };
  for (const std::string which : {"small", "large"}) {
    double first = 0, whole = 0, load = 0;
    if (!timeOf("BM_StartToFirstRequest", which, &first) || !timeOf("BM_WholeRun", which, &whole) ||
        !timeOf("BM_LoadInProcess", which, &load))
      continue;
    std::printf("executable: %s (%ju bytes): start to first request %.2f ms, whole run %.2f ms, load %.2f ms = %.0f%% "
                "of the run\n",
                which.c_str(), static_cast<std::uintmax_t>(std::filesystem::file_size(g_executables[which])), first,
                whole, load, 100.0 * load / whole);
  }
  benchmark::Shutdown();
  tearDown();
  return 0;
}
