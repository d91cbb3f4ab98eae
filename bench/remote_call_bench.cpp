// Remote calls from the simulated coprocessor, served by the real host runtime service.
//
// The process sets the service up as the runner does (message servers, dispatcher and handlers,
// one program registered per simulated device) and issues requests through the simulator's target
// runtime: request blocks in the device's SDRAM, a message on its "CRunTime" channel, the reply
// awaited. The target runtimes run on the benchmark's own threads (the cores are not started), so
// every figure is the request path alone.
//
// Figures, each against a baseline measured in the same run:
// - a null remote call (code 12, which the service answers as not supported) and a time call
//   (code 11), round trip: against a two-thread semaphore ping-pong; goal at most 3x its time;
// - reading a 64 MiB cached file with read requests of 64 KiB into SDRAM: against the same read()
//   calls made directly on the host into a buffer; goal at least 0.7x its speed (the same with
//   requests of 1 MiB is reported beside it, without a goal);
// - the same number of time calls made by one program, and by four programs on four devices at
//   once (each call checked as answered): calls/s of four devices against one device; goal at
//   least 1.0x (the servers serve devices at once, but this machine has two cores).
#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratios.h"
#include "qvcrt/cruntime.h"
#include "qvman32/qvman.h"
#include "qvsim/backend.h"
#include "qvsim/device.h"
#include "qvsim/target_runtime.h"

namespace {

constexpr unsigned kDevices = 4;
constexpr std::uint32_t kSdramSize = 0x400000;               // 4 MiB per device
constexpr std::uint32_t kHeap = 0x10000, kStack = 0x200000;  // the program's heap area, from the SDRAM base
constexpr std::uint32_t kFileSize = 64u << 20;
constexpr std::uint32_t kChunk = 64u << 10;
constexpr std::uint32_t kBigChunk = 1u << 20;
constexpr std::uint32_t kNullCode = 12;  // not served: the dispatcher answers "not supported"
constexpr int kCallsPerIteration = 4000;  // (c): the same total for one device and for four

std::string g_root, g_file;
std::vector<CRunTimeContext*> g_contexts;
std::vector<std::uint32_t> g_deviceHandles;
std::vector<std::unique_ptr<qvsim::TargetRuntime>> g_runtimes;
std::uint32_t g_buffer = 0;  // 1 MiB in device 0's heap area

void fail(const char* what) {
  std::fprintf(stderr, "remote_call_bench: %s\n", what);
  std::exit(1);
}

void writeText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("cannot write a file");
  close(fd);
}

// A temporary system root with four simulated devices, the service up and one program registered
// on each device, and a target runtime per device.
void setUp() {
  char pattern[] = "/tmp/qvbench-rpc.XXXXXX";
  if (!mkdtemp(pattern)) fail("no temporary folder");
  g_root = pattern;
  std::filesystem::create_directories(g_root + "/etc");
  writeText(g_root + "/etc/qvman.ini", "[QVMAN]\nDefaultEndianess=1\n[Simulator]\nDevices=" + std::to_string(kDevices) +
                                           "\nSDRAMSize=" + std::to_string(kSdramSize) + "\nMMIOSize=0x10000\n");
  setenv("QV_SYSROOT", g_root.c_str(), 1);
  setenv("QV_DRIVER", "sim", 1);
  qvsimRegisterBackend();
  if (Init_QVMan_API_Lib() != 1) fail("the manager client does not start");
  if (cruntimeInit() != 1) fail("cruntimeInit failed");
  static const char* const argv[] = {"bench", nullptr};
  for (unsigned n = 0; n < kDevices; ++n) {
    std::uint32_t handle = 0;
    if (qvmanDSPOpen(n, &handle) != statusSuccess) fail("qvmanDSPOpen failed");
    g_deviceHandles.push_back(handle);
    const CRunTimeParams params{0, nullptr, 1, 2, nullptr, static_cast<std::int32_t>(n)};
    CRunTimeContext* context = nullptr;
    if (cruntimeCreate(static_cast<std::int32_t>(n), 1, argv, &params, &context) != 1) fail("cruntimeCreate failed");
    g_contexts.push_back(context);

    qvsim::Device& device = qvsim::currentDriver()->device(n);
    qvsim::BootRecord boot;
    boot.heapStart = device.sdramBase() + kHeap;
    boot.stackStart = device.sdramBase() + kStack;
    boot.beginMem = device.sdramBase();
    boot.endMem = device.sdramBase() + device.sdramSize();
    boot.nodeNumber = n;
    boot.numberOfNodes = kDevices;
    boot.programName = "bench";
    g_runtimes.push_back(std::make_unique<qvsim::TargetRuntime>(device, boot));
  }
  g_buffer = g_runtimes[0]->allocate(kBigChunk, 64);

  // The file, read once so that it is in the page cache.
  g_file = g_root + "/data.bin";
  std::vector<std::uint8_t> piece(kChunk);
  int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::uint32_t at = 0; at < kFileSize; at += kChunk) {
    for (std::uint32_t i = 0; i < kChunk; i += 4096) piece[i] = static_cast<std::uint8_t>(at >> 16);
    if (write(fd, piece.data(), kChunk) != static_cast<ssize_t>(kChunk)) fail("cannot write the data file");
  }
  close(fd);
  fd = open(g_file.c_str(), O_RDONLY);
  while (read(fd, piece.data(), kChunk) > 0) {
  }
  close(fd);
}

void tearDown() {
  g_runtimes.clear();
  for (CRunTimeContext* context : g_contexts) cruntimeDestroy(context, nullptr);
  cruntimeExit();
  for (std::uint32_t handle : g_deviceHandles) qvmanDSPClose(handle);
  std::filesystem::remove_all(g_root);
}

// ---- (a) round trip of one call ----

// Baseline: one thread posts a semaphore, the other answers on a second one.
void BM_SemaphorePingPong(benchmark::State& state) {
  sem_t ping, pong;
  sem_init(&ping, 0, 0);
  sem_init(&pong, 0, 0);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      while (sem_wait(&ping) != 0) {
      }
      if (stop.load()) break;
      sem_post(&pong);
    }
  });
  for (auto _ : state) {
    sem_post(&ping);
    while (sem_wait(&pong) != 0) {
    }
  }
  stop.store(true);
  sem_post(&ping);
  partner.join();
  sem_destroy(&ping);
  sem_destroy(&pong);
}

void remoteCalls(benchmark::State& state, std::uint32_t code, std::uint32_t expectedStatus) {
  qvsim::TargetRuntime& runtime = *g_runtimes[0];
  for (auto _ : state) {
    const qvsim::TargetRuntime::Reply reply = runtime.call(code, {});
    if (reply.status != expectedStatus) {
      state.SkipWithError("a call was not answered as expected");
      break;
    }
  }
}

void BM_NullRemoteCall(benchmark::State& state) { remoteCalls(state, kNullCode, qvsim::rpcblock::kUnsupported); }
void BM_TimeRemoteCall(benchmark::State& state) { remoteCalls(state, qvsim::rpc::kTime, qvsim::rpcblock::kServed); }

BENCHMARK(BM_SemaphorePingPong)->UseRealTime();
BENCHMARK(BM_NullRemoteCall)->UseRealTime();
BENCHMARK(BM_TimeRemoteCall)->UseRealTime();

// ---- (b) reading a cached file in 64 KiB pieces ----

// range(0) is the size of each read: 64 KiB is the figure; 1 MiB shows what the per-request cost
// leaves when requests are fewer (reported, no goal).
void BM_HostRead64MiB(benchmark::State& state) {
  const auto chunk = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> buffer(chunk);
  for (auto _ : state) {
    int fd = open(g_file.c_str(), O_RDONLY);
    std::uint64_t total = 0;
    for (ssize_t got; (got = read(fd, buffer.data(), chunk)) > 0;) total += static_cast<std::uint64_t>(got);
    close(fd);
    benchmark::DoNotOptimize(buffer.data());
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileSize);
}

void BM_ServiceRead64MiB(benchmark::State& state) {
  const auto chunk = static_cast<std::uint32_t>(state.range(0));
  qvsim::TargetRuntime& runtime = *g_runtimes[0];
  for (auto _ : state) {
    const std::int32_t handle = runtime.open(g_file, qvsim::oflags::kReadOnly);
    if (handle < 0) {
      state.SkipWithError("the program cannot open the file");
      break;
    }
    std::uint64_t total = 0;
    for (std::int32_t got; (got = runtime.read(handle, g_buffer, chunk)) > 0;) total += static_cast<std::uint32_t>(got);
    runtime.close(handle);
    benchmark::DoNotOptimize(runtime.at(g_buffer, chunk));
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileSize);
}

BENCHMARK(BM_HostRead64MiB)->Arg(kChunk)->Arg(kBigChunk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServiceRead64MiB)->Arg(kChunk)->Arg(kBigChunk)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- (c) programs on several devices at once ----

// kCallsPerIteration time calls in all, shared by range(0) programs, one per device, all at once.
void BM_CallsOnDevices(benchmark::State& state) {
  const auto programs = static_cast<unsigned>(state.range(0));
  const int perProgram = kCallsPerIteration / static_cast<int>(programs);
  std::uint64_t answered = 0, issued = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> counts(programs, 0);
    std::vector<std::thread> threads;
    for (unsigned p = 0; p < programs; ++p)
      threads.emplace_back([&, p] {
        qvsim::TargetRuntime& runtime = *g_runtimes[p];
        std::uint64_t ok = 0;
        for (int i = 0; i < perProgram; ++i)
          if (runtime.call(qvsim::rpc::kTime, {}).status == qvsim::rpcblock::kServed) ++ok;
        counts[p] = ok;
      });
    for (std::thread& t : threads) t.join();
    for (std::uint64_t c : counts) answered += c;
    issued += static_cast<std::uint64_t>(perProgram) * programs;
  }
  if (answered != issued) state.SkipWithError("a call was not answered");
  state.SetItemsProcessed(static_cast<std::int64_t>(issued));
  state.counters["lost"] = static_cast<double>(issued - answered);
}

BENCHMARK(BM_CallsOnDevices)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setUp();
  int result = qvbench::runWithRatios(
      argc, argv,
      {{"BM_NullRemoteCall/real_time", "BM_SemaphorePingPong/real_time", 1.0 / 3.0},
       {"BM_TimeRemoteCall/real_time", "BM_SemaphorePingPong/real_time", 1.0 / 3.0},
       {"BM_ServiceRead64MiB/65536/real_time", "BM_HostRead64MiB/65536/real_time", 0.7},
       {"BM_CallsOnDevices/4/real_time", "BM_CallsOnDevices/1/real_time", 1.0}});
  tearDown();
  return result;
}
