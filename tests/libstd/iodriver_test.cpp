// I/O drivers: the memory driver's reads and seeks (a table of seeks from a fixed position, each
// checked for its result and for the position it leaves), the file driver over a real file, and the
// dispatch of a driver made from the caller's own functions.
#include "libstd/iodriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

const char kTen[] = "0123456789";

// A negative result becomes "<error>", so a failed read can't be taken for an empty one. Otherwise
// the buffer is cut to the bytes actually read.
std::string readString(Lib_IODriver driver, long count) {
  std::string buffer(static_cast<std::size_t>(count) + 1, '\0');
  long got = Lib_IOD_read(driver, buffer.data(), count);
  return got < 0 ? "<error>" : buffer.substr(0, static_cast<std::size_t>(got));
}

// Seeking 0 from the current position (whence 1) returns the position without moving.
long positionOf(Lib_IODriver driver) { return Lib_IOD_seek(driver, 0, 1); }

TEST(MemoryDriver, ReadsUpToTheEndAndNoFurther) {
  Lib_IODriver driver = Lib_IOD_open_mem_for_read(kTen, 10);
  EXPECT_EQ(readString(driver, 4), "0123");
  // From position 4, +10 would be 14, past the 10-byte end.
  EXPECT_EQ(Lib_IOD_seek(driver, 10, 1), -1);
  EXPECT_EQ(positionOf(driver), 4) << "a failed seek leaves the position";
  EXPECT_EQ(readString(driver, 100), "456789");
  EXPECT_EQ(readString(driver, 100), "");
  // A zero-length read with a null buffer returns 0.
  EXPECT_EQ(Lib_IOD_read(driver, nullptr, 0), 0);
  char byte = 'x';
  EXPECT_EQ(Lib_IOD_write(driver, &byte, 1), -1) << "no write operation";
  EXPECT_EQ(Lib_IOD_close(driver), 0);

  Lib_IODriver empty = Lib_IOD_open_mem_for_read(nullptr, 0);
  EXPECT_EQ(Lib_IOD_read(empty, &byte, 1), 0);
  EXPECT_EQ(Lib_IOD_close(empty), 0);
}

TEST(MemoryDriver, SeeksFromPosition3) {
  struct Case {
    long offset;
    int whence;
    long result;
    long position;  // afterwards
  };
  // Whence 0 counts from the start, 1 from the current position (3), and 2 means the end. The end
  // (10) can be reached but not passed: {7, 1} gives 10, and {8, 1} is refused. With whence 2 the
  // offset makes no difference, since -4, 0 and 100 all give 10.
  const Case cases[] = {
      {0, 0, 0, 0},     {10, 0, 10, 10},  {11, 0, -1, 3},  {-1, 0, -1, 3},
      {-3, 1, 0, 0},    {-4, 1, -1, 3},   {7, 1, 10, 10},  {8, 1, -1, 3},
      {-4, 2, 10, 10},  {100, 2, 10, 10}, {0, 2, 10, 10},
      {5, 3, 3, 3},     {5, -1, -1, 3},   // other whence values: the whence itself, nothing moves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " whence " + std::to_string(c.whence));
    Lib_IODriver driver = Lib_IOD_open_mem_for_read(kTen, 10);
    ASSERT_EQ(Lib_IOD_seek(driver, 3, 0), 3);
    EXPECT_EQ(Lib_IOD_seek(driver, c.offset, c.whence), c.result);
    EXPECT_EQ(positionOf(driver), c.position);
    Lib_IOD_close(driver);
  }
}

class FileDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the XXXXXX and opens the file. The file then holds the ten digits.
    char pattern[] = "/tmp/libstd_iod.XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kTen, 10), 10);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

TEST_F(FileDriver, ReadsAndSeeksThroughTheHostCalls) {
  Lib_IODriver driver = Lib_IOD_open_file_for_read(path_.c_str());
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(readString(driver, 4), "0123");
  // Unlike the memory driver, an offset from the end counts.
  EXPECT_EQ(Lib_IOD_seek(driver, -4, 2), 6);
  EXPECT_EQ(readString(driver, 100), "6789");
  EXPECT_EQ(readString(driver, 100), "");
  EXPECT_EQ(Lib_IOD_seek(driver, 2, 0), 2);
  EXPECT_EQ(Lib_IOD_seek(driver, 3, 1), 5);
  EXPECT_EQ(Lib_IOD_seek(driver, -1, 0), -1);
  // As with the memory driver, an unknown whence returns the whence itself, and the position stays
  // at 5.
  EXPECT_EQ(Lib_IOD_seek(driver, 1, 7), 7);
  EXPECT_EQ(positionOf(driver), 5);
  char byte = 'x';
  EXPECT_EQ(Lib_IOD_write(driver, &byte, 1), -1) << "the descriptor is read-only";
  // The failure and EBADF come from the host write call on a descriptor opened for reading only.
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(Lib_IOD_close(driver), 0);
}

TEST_F(FileDriver, CloseReturnsTheResultOfClosingTheDescriptor) {
  Lib_IODriver driver = Lib_IOD_open_file_for_read(path_.c_str());
  ASSERT_NE(driver, nullptr);
  // The driver's data word holds the descriptor. Closing it here makes the driver's own close
  // fail, and that failure reaches the caller as -1 with errno EBADF.
  ASSERT_EQ(close(pointerToInt(driver->data)), 0);
  errno = 0;
  EXPECT_EQ(Lib_IOD_close(driver), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FileDriverOpen, AMissingFileGivesNullAndLeavesTheErrorCode) {
  errno = 0;
  EXPECT_EQ(Lib_IOD_open_file_for_read("/nonexistent/libstd/file"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// A driver from the caller's functions: every operation gets the data word and the arguments.
struct Log {
  std::string calls;
};
int logClose(Pointer data) {
  static_cast<Log*>(data)->calls += "close;";
  return 42;
}
long logRead(Pointer data, void*, long count) {
  static_cast<Log*>(data)->calls += "read " + std::to_string(count) + ";";
  // Returns one less than the count so the test can see that the driver's return value is passed
  // back unchanged.
  return count - 1;
}
long logWrite(Pointer data, const void* buffer, long count) {
  static_cast<Log*>(data)->calls +=
      "write " + std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(count)) + ";";
  return count;
}
long logSeek(Pointer data, long offset, int whence) {
  static_cast<Log*>(data)->calls += "seek " + std::to_string(offset) + " " + std::to_string(whence) + ";";
  return 99;
}

TEST(CustomDriver, DispatchesEveryOperation) {
  Log log;
  // &log is the data word handed to every operation, and the log records the calls in the order
  // they were made.
  Lib_IODriver driver = Lib_IOD_create_driver(logClose, logRead, logWrite, logSeek, &log);
  char buffer[8];
  EXPECT_EQ(Lib_IOD_read(driver, buffer, 8), 7);
  EXPECT_EQ(Lib_IOD_write(driver, "ab", 2), 2);
  EXPECT_EQ(Lib_IOD_seek(driver, -5, 2), 99);
  EXPECT_EQ(Lib_IOD_close(driver), 42);
  EXPECT_EQ(log.calls, "read 8;write ab;seek -5 2;close;");
}

}  // namespace
