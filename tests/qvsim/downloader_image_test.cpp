// A real load image: an executable made with the object builder whose boot code holds the boot
// record, relocated by the downloader (which fills the record's words and shuffles the boot code)
// and written into the simulator's SDRAM as the runner writes it; the core must find the record and
// run the program it names.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libload/downloader.h"
#include "objbuilder/object.h"
#include "objbuilder/words.h"
#include "qvsim/boot_record.h"
#include "sim_support.h"
#include "test_server.h"

namespace {

using namespace simtest;

// Passed to the relocation as the clock frequency and expected back unchanged in the program's
// clock_freq line, so the test holds for any value as long as both uses share this constant.
constexpr std::uint32_t kClock = 178750000;

// A plain word of the code byte order, as a scatter of four byte pieces.
std::vector<objb::Piece> wordPieces(std::uint8_t endian) {
  // Each piece takes the bits under its mask and shifts them by its shift into one byte offset. In
  // little-endian order 0x12345678 puts 0x78 at offset 0 and 0x12 at offset 3.
  if (endian == objb::LittleEndian)
    return {{0x000000FF, 0, 0}, {0x0000FF00, 1, -8}, {0x00FF0000, 2, -16}, {0xFF000000, 3, -24}};
  // In big-endian order the most significant byte goes to offset 0, so 0x12345678 is stored as 12
  // 34 56 78.
  return {{0xFF000000, 0, -24}, {0x00FF0000, 1, -16}, {0x0000FF00, 2, -8}, {0x000000FF, 3, 0}};
}

// A boot executable whose boot code starts with the boot record; its words are filled by relocation
// from the system symbols, the program name's address by a marker reference to nameSection.
objb::Object executable(std::uint8_t endian, bool shuffle512, bool nameInBootCode, std::uint32_t parameter) {
  objb::Object o;
  o.header.module_type = objb::BootSegment;
  o.header.file_endian = endian;
  o.header.code_endian = endian;
  // The second argument picks the 512-bit boot code shuffle. The test then expects readBootRecord
  // to report Shuffled512, or Shuffled256 when it is 0.
  o.header.machine = objb::machineWord(0, shuffle512 ? 1 : 0);

  // Words 0 and 1 are laid out in the code byte order. The magic then overwrites word 0, so bytes
  // 4 to 7 still hold the value 1 in that order.
  std::vector<std::uint8_t> boot = objb::wordBytes(endian, {0, 1});
  std::memcpy(boot.data(), "QVSM", 4);
  // Zero fill to 128 bytes covers the record words at offsets 8 to 48 and the name at 64.
  // Relocation slots therefore start at zero.
  boot.resize(128, 0);
  // The program reports this word back as its parameter, so 0x5EED must come out as "0x00005eed".
  objb::putWord(boot, 48, parameter, endian);
  // Eight bytes copies the seven letters and their terminating NUL, so the name ends inside the
  // section.
  std::memcpy(boot.data() + 64, "sysinfo", 8);  // used when the name lies in the boot code
  const objb::SectionId bootSection = o.addSection({.name = ".boot",
                                                    .lifetime = objb::DynLoad,
                                                    .flags = objb::kAttr0 | objb::kAttr1 | objb::kAttr7,
                                                    .alignment = 64,
                                                    .endian = endian,
                                                    .is_code = 1,
                                                    .contents = boot});
  std::vector<std::uint8_t> data(32, 0);
  // This is the second copy of the name, used when nameInBootCode is false.
  std::memcpy(data.data() + 8, "sysinfo", 8);
  const objb::SectionId dataSection =
      o.addSection({.name = ".data", .lifetime = objb::Perm, .alignment = 8, .endian = endian, .contents = data});
  o.header.default_section = dataSection;

  // Every relocation below writes one full code-order word through this single scatter.
  const objb::ScatterId word = o.addScatter(objb::Load, wordPieces(endian));
  // The word at boot offset 8 receives the address of the program name. That is offset 64 of the
  // boot code itself, or offset 8 of the data section.
  o.addMarkerRef(objb::StrLoad, {.scatter = word,
                                 .section = bootSection,
                                 .location = 8,
                                 .target_section = nameInBootCode ? bootSection : dataSection,
                                 .target = nameInBootCode ? 64u : 8u});
  // These record words sit at offsets 12 to 44, four bytes apart. Each is left unresolved here and
  // filled at relocation from the system symbol of that name; the program's printed values show
  // what was written.
  const std::pair<const char*, std::uint32_t> systemWords[] = {
      {"__begin_heap_init", 12},  {"__begin_stack_init", 16},     {"__begin_mem", 20},
      {"__end_mem", 24},          {"__clock_freq_init", 28},      {"__MMIO_base_init", 32},
      {"__node_number_init", 36}, {"__number_of_nodes_init", 40}, {"__host_type_init", 44},
  };
  // Each name gets its own symbol, and its reference writes through the shared word scatter.
  for (const auto& [name, location] : systemWords) {
    const objb::SymbolId symbol = o.addSymbol(objb::Perm, {.name = o.addName(objb::Perm, name),
                                                           .scope = objb::GlobalScope,
                                                           .type = objb::UnresolvedSymbol,
                                                           .download_parameter = 1});
    o.addSymRef(objb::StrLoad, {.scatter = word, .section = bootSection, .location = location, .symbol = symbol});
  }
  return o;
}

// The image as the runner puts it into SDRAM (load at the SDRAM base).
std::vector<std::uint8_t> loadImage(const objb::Object& o, const qvsim::Config& c) {
  const std::vector<std::uint8_t> file = o.write().bytes;
  QVDwnLdr_Object* object = nullptr;
  // Loads the serialized object from memory. A failure leaves object null, and the test later
  // prints the downloader's last error.
  EXPECT_EQ(QVDwnLdr_load_object_from_mem(file.data(), static_cast<std::uint32_t>(file.size()), nullptr, &object),
            QVDwnLdr_OK);
  if (object == nullptr) return {};
  std::uint32_t size = 0, alignment = 0;
  std::vector<std::uint8_t> image;
  // Host type 5 is expected back as host_type "5", and kClock as clock_freq. The image is only
  // filled when both the size query and the relocation succeed; otherwise it stays empty.
  if (QVDwnLdr_get_image_size(object, &size, &alignment) == QVDwnLdr_OK &&
      QVDwnLdr_relocate(object, 5, c.mmioBase, kClock, c.sdramBase, c.sdramSize, 2) == QVDwnLdr_OK) {
    image.assign(size, 0);
    EXPECT_EQ(QVDwnLdr_get_memory_image(object, image.data()), QVDwnLdr_OK);
  }
  // Every object that loaded is released here, whether or not relocation succeeded.
  QVDwnLdr_unload_object(object);
  return image;
}

// Reads whitespace-separated key and value pairs such as "end_mem 0x10100000". A repeated key
// keeps its last value, and an unpaired trailing token is dropped.
std::map<std::string, std::string> linesOf(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string key, value;
  while (in >> key >> value) values[key] = value;
  return values;
}

TEST(DownloaderImage, TheCoreRunsTheProgramItsRelocatedBootRecordNames) {
  // Runs 2 × 2 × 2 = 8 combinations, with endian 1 meaning little-endian and 0 big-endian.
  for (std::uint32_t endian : {1u, 0u})
    for (bool shuffle512 : {false, true})
      for (bool nameInBootCode : {false, true}) {
        SCOPED_TRACE(testing::Message() << (endian == 1 ? "little" : "big") << "-endian, "
                                        << (shuffle512 ? "512" : "256") << "-bit shuffle, name in "
                                        << (nameInBootCode ? "boot code" : "data"));
        // Each combination needs a fresh Sim, because Sim configures the simulator globally and
        // shuts it down in its destructor.
        Sim sim(smallConfig(1, endian));
        const qvsim::Config& c = sim.driver().config();
        const std::vector<std::uint8_t> image =
            loadImage(executable(std::uint8_t(endian), shuffle512, nameInBootCode, 0x5EED), c);
        ASSERT_FALSE(image.empty()) << QVDwnLdr_get_last_error(0);
        // The image is copied to the start of SDRAM, so it must fit within sdramSize.
        ASSERT_LE(image.size(), c.sdramSize);
        // Reads the record from the image as the core would, before anything runs, to check that
        // its layout follows the shuffle flag.
        const qvsim::BootReading reading = qvsim::readBootRecord(image, c.sdramBase, endian);
        ASSERT_TRUE(reading.record) << reading.error;
        EXPECT_EQ(reading.record->layout, shuffle512 ? qvsim::BootLayout::Shuffled512 : qvsim::BootLayout::Shuffled256);
        // Offset 0 of the host mapping is sdramBase, the address the downloader relocated for.
        std::memcpy(sim.hostSdram(), image.data(), image.size());

        // The server opens the device and creates the "CRunTime" channel before the start, so the
        // program's first request finds it.
        TestServer server(sim);
        const std::uint32_t dev = sim.openDevice();
        ASSERT_EQ(sim.simple(kReqDSPStart, dev), statusSuccess);
        // A timeout yields an empty optional, which fails this comparison just as a nonzero exit
        // code does.
        ASSERT_EQ(server.waitExit(), 0);
        std::map<std::string, std::string> v = linesOf(server.out());
        // end_mem minus begin_mem is 0x100000, which is smallConfig's sdramSize.
        EXPECT_EQ(v["begin_mem"], "0x10000000");
        EXPECT_EQ(v["end_mem"], "0x10100000");
        EXPECT_EQ(v["clock_freq"], std::to_string(kClock));
        EXPECT_EQ(v["mmio_base"], "0xefe00000");
        EXPECT_EQ(v["node_number"], "0");
        EXPECT_EQ(v["number_of_nodes"], "1");
        EXPECT_EQ(v["host_type"], "5");
        EXPECT_EQ(v["parameter"], "0x00005eed");
        // Both values are printed in hex. They must lie inside SDRAM, with the heap below the
        // stack.
        const std::uint32_t heap = std::stoul(v["heap_start"], nullptr, 16),
                            stack = std::stoul(v["stack_start"], nullptr, 16);
        EXPECT_GE(heap, c.sdramBase);
        EXPECT_LT(heap, stack);
        EXPECT_LE(stack, c.sdramBase + c.sdramSize);
        // The device is stopped before Sim's destructor shuts the simulator down at the end of the
        // iteration.
        EXPECT_EQ(sim.simple(kReqDSPStop, dev), statusSuccess);
      }
}

}  // namespace
