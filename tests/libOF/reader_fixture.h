// Opening objects made with the object builder, inside a memory space of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libOF/flatobject.h"
#include "libstd/memspace.h"
#include "libstd/report.h"
#include "objbuilder/object.h"

namespace readertest {

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    space = memspCreate("reader test", 10000);
    ASSERT_NE(space, nullptr);
    previous = memspSetDefault(space);
  }
  void TearDown() override {
    closeObject();
    memspSetDefault(previous);
    memspDelete(space);
  }

  // Opens bytes; null when the reader refuses them (the reason is the last fatal report).
  FlatObject* openBytes(std::vector<std::uint8_t> file, int encode = 0, int unshuffle = 0,
                        std::int32_t bufferSize = 10000, FlatObject_LoadedCallback callback = nullptr,
                        Pointer data = nullptr) {
    closeObject();
    bytes = std::move(file);
    stream = Lib_IOD_open_mem_for_read(bytes.data(), static_cast<UInt>(bytes.size()));
    repClearLastFatalReport();
    object = FlatObject_open_object(stream, nullptr, encode, unshuffle, callback, data, bufferSize);
    return object;
  }
  FlatObject* open(const objb::Object& description, int encode = 0, int unshuffle = 0,
                   std::int32_t bufferSize = 10000, FlatObject_LoadedCallback callback = nullptr,
                   Pointer data = nullptr) {
    return openBytes(description.write().bytes, encode, unshuffle, bufferSize, callback, data);
  }

  void closeObject() {
    if (object) FlatObject_close_object(object);
    if (stream) Lib_IOD_close(stream);
    object = nullptr;
    stream = nullptr;
  }

  // Runs body in a protected block; returns the last fatal report when something was raised,
  // else "".
  template <typename Body>
  std::string raised(Body body) {
    repClearLastFatalReport();
    if (expProtect(body)) return "";
    return repGetLastFatalReport();
  }

  Lib_Memspace space = nullptr;
  Lib_Memspace previous = nullptr;
  std::vector<std::uint8_t> bytes;
  Lib_IODriver stream = nullptr;
  FlatObject* object = nullptr;
};

}  // namespace readertest
