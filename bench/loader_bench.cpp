// Loading a large executable: tens of megabytes of sections and a million relocation records.
//
// Figures, each against a baseline measured in the same run:
// - opening the file and traversing every lifetime, relocation records streamed: against read()
//   of the whole file;
// - load + relocate + memory image: against read() of the file plus memcpy of the image;
// - the peak memory of that load, measured in a child process, against the file's size and
//   against the loaded lifetimes plus the image (the records are streamed, so the peak stays near
//   the latter).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratios.h"
#include "libOF/flatobject.h"
#include "libload/downloader.h"
#include "libstd/memspace.h"
#include "libstd/report.h"
#include "objbuilder/object.h"

namespace {

// Builds a large boot-segment executable in a temporary file, benchmarks reading and loading it
// through runWithRatios, then measures the peak memory of one load in a child process.
// makeExecutable must run first, because it sets g_path and g_fileSize, which readFile and every
// case use. main's first load then sets g_imageSize, which sizes the copy baseline's buffer.
// runWithRatios pairs each figure with its baseline by registered benchmark name. The file is
// unlinked only after the peak measurement, because that measurement loads it again.
constexpr std::uint32_t kSectionBytes = 8 << 20;  // four sections of 8 MiB
constexpr std::uint32_t kRecords = 1000000;
constexpr std::uint32_t kBase = 0x10000000, kSdram = 0x4000000;

std::string g_path;
// Both stay 0 until makeExecutable and main's first load set them.
std::uint32_t g_fileSize = 0, g_imageSize = 0;

void makeExecutable() {
  objb::Object o;
  o.header.module_type = objb::BootSegment;
  objb::SectionId sections[4];
  // Sections 0 and 1 get the DynLoad lifetime and 2 and 3 get Perm; each is filled with its own
  // index byte.
  for (int i = 0; i < 4; ++i) {
    objb::Section s{.name = ".s" + std::to_string(i), .lifetime = static_cast<std::uint8_t>(i < 2 ? objb::DynLoad : objb::Perm),
                    .alignment = 64, .contents = std::vector<std::uint8_t>(kSectionBytes, static_cast<std::uint8_t>(i))};
    sections[i] = o.addSection(std::move(s));
  }
  objb::ScatterId word = o.addScatter(objb::Load, std::vector<objb::Piece>{{0xFFFFFFFF, 0, 0}});
  objb::SymbolId symbol = o.addSymbol(objb::Load, {.name = o.addName(objb::Load, "target"), .scope = objb::GlobalScope,
                                                   .type = objb::RelativeSymbol, .section = sections[0], .offset = 16});
  o.sym_refs.reserve(kRecords / 2);
  o.marker_refs.reserve(kRecords / 2);
  // Each pass adds one symbol reference and one marker reference, 500000 of each, kRecords in all.
  for (std::uint32_t i = 0; i < kRecords / 2; ++i) {
    // Steps of 64 wrap modulo kSectionBytes - 4, so 4 bytes always fit; for example i = 131072
    // gives 8388608 % 8388604 = 4.
    const std::uint32_t location = (i * 64) % (kSectionBytes - 4);
    o.addSymRef(objb::StrLoad, {.scatter = word, .section = sections[i % 4], .location = location, .symbol = symbol,
                                .addend = i});
    // Placed in the next section but aimed at section i % 4 at the same offset, so every marker
    // crosses sections.
    o.addMarkerRef(objb::StrLoad, {.scatter = word, .section = sections[(i + 1) % 4], .location = location,
                                   .target_section = sections[i % 4], .target = location});
  }
  std::vector<std::uint8_t> bytes = o.write().bytes;
  // mkstemp rewrites the XXXXXX in place, so pattern holds the created path afterwards; a failed
  // create or short write aborts.
  char pattern[] = "/tmp/qvbench-loader.XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
  g_path = pattern;
  g_fileSize = static_cast<std::uint32_t>(bytes.size());
}

std::vector<std::uint8_t> readFile() {
  // Zero-filled up front, so bytes that a short or failed read leaves behind stay zero.
  std::vector<std::uint8_t> bytes(g_fileSize);
  int fd = open(g_path.c_str(), O_RDONLY);
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t got = read(fd, bytes.data() + at, bytes.size() - at);
    if (got <= 0) break;
    at += static_cast<std::size_t>(got);
  }
  close(fd);
  return bytes;
}

// Load, relocate and image from the file; returns the image size (0 on failure).
std::uint32_t loadRelocateImage(std::vector<std::uint8_t>& image) {
  QVDwnLdr_Object* object = nullptr;
  // A failed load returns 0 at once. A later failure still unloads the object before its error is
  // printed.
  if (QVDwnLdr_load_object_from_file(g_path.c_str(), nullptr, &object) != QVDwnLdr_OK) return 0;
  std::uint32_t size = 0, alignment = 0;
  QVDwnLdr_get_image_size(object, &size, &alignment);
  QVDwnLdr_Status status = QVDwnLdr_relocate(object, 5, 0xEFE00000, 178750000, kBase, kSdram, 2);
  if (status == QVDwnLdr_OK) {
    image.assign(size, 0);
    status = QVDwnLdr_get_memory_image(object, image.data());
  }
  QVDwnLdr_unload_object(object);
  if (status != QVDwnLdr_OK) {
    std::fprintf(stderr, "load failed: %s\n", QVDwnLdr_get_last_error(status));
    return 0;
  }
  return size;
}

void BM_ReadFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readFile().data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * g_fileSize);
}

void BM_ReadFileAndCopyImage(benchmark::State& state) {
  std::vector<std::uint8_t> image(g_imageSize);
  for (auto _ : state) {
    std::vector<std::uint8_t> file = readFile();
    // Allocated and zeroed inside every iteration, so the baseline pays for a fresh image buffer
    // too.
    std::vector<std::uint8_t> fresh(g_imageSize);
    // Copies no more than the file holds; any remainder of the image stays zero.
    std::memcpy(fresh.data(), file.data(), std::min<std::size_t>(file.size(), g_imageSize));
    benchmark::DoNotOptimize(fresh.data());
  }
}

void BM_OpenAndTraverse(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration uses its own memory space as the default for the reader. The previous default
    // is restored before the space is deleted, so the reader's allocations end with the space.
    Lib_Memspace space = memspCreate("bench reader", 10000);
    Lib_Memspace previous = memspSetDefault(space);
    Lib_IODriver stream = Lib_IOD_open_file_for_read(g_path.c_str());
    FlatObject* object = FlatObject_open_object(stream, nullptr, 0, 0, nullptr, nullptr, 10000);
    // The stream is still closed and the space still freed after a failed open.
    if (!object) state.SkipWithError(repGetLastFatalReport());
    std::uint64_t records = 0;
    if (object)
      FlatObject_traverse_sections(
          object, [](ObjRepr_Section* s, Pointer n) { *static_cast<std::uint64_t*>(n) += s->size.get(); }, 0, 9,
          &records);
    benchmark::DoNotOptimize(records);
    if (object) FlatObject_close_object(object);
    Lib_IOD_close(stream);
    memspSetDefault(previous);
    memspDelete(space);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * g_fileSize);
}

void BM_LoadRelocateImage(benchmark::State& state) {
  std::vector<std::uint8_t> image;
  for (auto _ : state) {
    if (loadRelocateImage(image) == 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(image.data());
  }
}

BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndTraverse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileAndCopyImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRelocateImage)->Unit(benchmark::kMillisecond);

// The peak resident size a load adds, measured in a child so that nothing else counts.
long peakGrowthKiB() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  // Only the child loads, so the parent's memory never includes that load.
  pid_t child = fork();
  if (child == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::vector<std::uint8_t> image;
    loadRelocateImage(image);
    getrusage(RUSAGE_SELF, &after);
    // The rise of the child's maximum resident size across the load, in KiB as getrusage reports
    // it, sent as raw bytes.
    long growth = after.ru_maxrss - before.ru_maxrss;
    ssize_t ignored = write(pipeFds[1], &growth, sizeof growth);
    (void)ignored;
    // _exit skips the atexit handlers, static destructors and stdio flushing that the child
    // inherited.
    _exit(0);
  }
  // Closing the parent's write end lets a child that sends nothing produce EOF, so the short read
  // gives -1 instead of blocking.
  close(pipeFds[1]);
  long growth = -1;
  if (read(pipeFds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  return growth;
}

}  // namespace

int main(int argc, char** argv) {
  makeExecutable();
  std::vector<std::uint8_t> image;
  // This load has to come before runWithRatios: it proves the file loads and gives the copy
  // baseline its size.
  g_imageSize = loadRelocateImage(image);
  if (g_imageSize == 0) return 1;
  std::printf("executable: %u bytes, %u relocation records, image %u bytes\n", g_fileSize, kRecords, g_imageSize);
  // Traversal must reach half the speed of read(); the load may take at most 3 times as long as
  // read plus copy.
  int result = qvbench::runWithRatios(argc, argv,
                                      {{"BM_OpenAndTraverse", "BM_ReadFile", 0.5},
                                       {"BM_LoadRelocateImage", "BM_ReadFileAndCopyImage", 1.0 / 3.0}});
  const long peak = peakGrowthKiB();
  // 4.0 * 8 MiB = 33554432 bytes plus the image; peak * 1024 turns KiB into bytes for both ratios.
  const double loaded = 4.0 * kSectionBytes + g_imageSize;  // placed lifetimes plus the image
  std::printf("peak memory of a load: %ld KiB = %.2fx the file, %.2fx the loaded sections plus the image\n", peak,
              peak * 1024.0 / g_fileSize, peak * 1024.0 / loaded);
  unlink(g_path.c_str());
  return result;
}
