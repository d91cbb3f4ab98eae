// A small host side of the remote call protocol, for the simulator's tests: the independent peer of
// the target runtime.
//
// It creates a synchronisation object and the device's "CRunTime" channel bound to it, and serves on
// a thread: wait on the object, take the channel's messages, read each request block through the
// host's SDRAM mapping (word 0 of the message is the block's coprocessor address, in the
// coprocessor's byte order), mark it as being served (status 2 in the host's byte order), answer,
// and send the message back. It answers open ("/dev/stdout" and "/dev/stderr" are the handles 1 and
// 2, other paths are opened for reading), read, write (handles 1 and 2 are kept as text), close,
// the two argument requests and exit (recorded; the channel is destroyed, as the host's service
// does, so the exit gets no reply); any other code is not supported (status 0, error 89).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_support.h"

namespace simtest {

class TestServer {
 public:
  // Serves device 0 of sim with the given program arguments.
  TestServer(Sim& sim, std::vector<std::string> arguments = {})
      : sim_(sim),
        arguments_(std::move(arguments)),
        endian_(sim.driver().config().endian),
        base_(sim.driver().config().sdramBase),
        size_(sim.driver().config().sdramSize),
        sdram_(sim.hostSdram()) {
    device_ = sim.openDevice();
    sync_ = sim.createSync();
    EXPECT_EQ(sim.create(kReqMessageCreate, device_, "CRunTime", sync_, &channel_), statusSuccess);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stopping_ = true;
    sim_.simple(kReqSyncObjSignal, sync_);
    thread_.join();
    sim_.simple(kReqMessageDestroy, channel_);  // refused when the exit request destroyed it
    sim_.simple(kReqSyncObjDelete, sync_);
    for (int fd : opened_) ::close(fd);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The exit code, once the program has made its exit request within timeout.
  std::optional<std::int32_t> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return exitCode_.has_value(); });
    return exitCode_;
  }
  // Waits until the program's standard output holds text (or timeout); returns what it holds.
  std::string waitOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
    return out_;
  }
  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  std::uint32_t requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::uint32_t channel() const { return channel_; }

  // The last block served and the message that carried it, as they arrived.
  struct Seen {
    qvsim::Packet message{};
    std::vector<std::uint8_t> block;
  };
  Seen lastSeen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  static constexpr std::uint32_t kBlockSize = 84;

  void serve() {
    while (!stopping_) {
      if (sim_.simple(kReqSyncObjWait, sync_) != statusSuccess) return;
      qvsim::Packet message{};
      while (!stopping_ && sim_.receive(channel_, &message) == statusSuccess)
        if (serveOne(message)) sim_.send(channel_, message);
    }
  }

  // The host's view of a coprocessor address range, or null outside SDRAM.
  std::uint8_t* host(std::uint32_t address, std::uint32_t length) {
    if (address < base_ || address - base_ > size_ || length > size_ - (address - base_)) return nullptr;
    return sdram_ + (address - base_);
  }
  std::uint32_t word(const std::uint8_t* block, std::uint32_t offset) { return getWord(block + offset, endian_); }
  void setWord(std::uint8_t* block, std::uint32_t offset, std::uint32_t value) {
    putWord(block + offset, value, endian_);
  }

  // Serves one request; false when no reply is due.
  bool serveOne(const qvsim::Packet& message) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, message.data(), 4);
    const bool sameOrder = (endian_ == 1) == (std::endian::native == std::endian::little);
    const std::uint32_t address = sameOrder ? raw : __builtin_bswap32(raw);
    std::uint8_t* block = host(address, kBlockSize);
    if (block == nullptr) return true;
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      seen_.message = message;
      seen_.block.assign(block, block + kBlockSize);
    }
    const std::uint32_t serving = 2;
    std::memcpy(block + 8, &serving, 4);  // in the host's byte order, as the service marks it

    const std::uint32_t code = word(block, 12);
    std::uint32_t a[7];
    for (int i = 0; i < 7; ++i) a[i] = word(block, 56 + 4 * i);
    std::int32_t result = -1;
    std::int32_t error = 0;
    switch (code) {
      case 0: {  // open
        const char* path = reinterpret_cast<const char*>(host(a[1], 1));
        const std::uint8_t* end =
            path ? static_cast<const std::uint8_t*>(std::memchr(path, 0, size_ - (a[1] - base_))) : nullptr;
        if (end == nullptr) {
          error = EFAULT;
        } else if (std::strcmp(path, "/dev/stdout") == 0) {
          result = 1;
        } else if (std::strcmp(path, "/dev/stderr") == 0) {
          result = 2;
        } else if (a[2] != 0) {
          error = EACCES;  // this server only reads files
        } else {
          result = ::open(path, O_RDONLY);
          error = result < 0 ? errno : 0;
          if (result >= 0) {
            std::lock_guard lock(mutex_);
            opened_.push_back(result);
          }
        }
        break;
      }
      case 3: {  // read
        std::uint8_t* buffer = host(a[2], a[3]);
        if (buffer == nullptr || !isOpened(std::int32_t(a[1]))) {
          error = buffer ? EBADF : EFAULT;
          break;
        }
        result = static_cast<std::int32_t>(::read(std::int32_t(a[1]), buffer, a[3]));
        error = result < 0 ? errno : 0;
        break;
      }
      case 5: {  // write
        const std::uint8_t* buffer = host(a[2], a[3]);
        std::lock_guard lock(mutex_);
        if (buffer == nullptr || (a[1] != 1 && a[1] != 2)) {
          error = buffer ? EBADF : EFAULT;
          break;
        }
        (a[1] == 1 ? out_ : err_).append(reinterpret_cast<const char*>(buffer), a[3]);
        result = static_cast<std::int32_t>(a[3]);
        changed_.notify_all();
        break;
      }
      case 6:  // close
        if (a[1] == 1 || a[1] == 2) {
          result = 0;
        } else if (isOpened(std::int32_t(a[1]))) {
          result = ::close(std::int32_t(a[1]));
          std::lock_guard lock(mutex_);
          opened_.erase(std::find(opened_.begin(), opened_.end(), std::int32_t(a[1])));
        } else {
          error = EBADF;
        }
        break;
      case 16: {  // argument sizes
        std::uint32_t total = 0;
        for (const std::string& s : arguments_) total += static_cast<std::uint32_t>(s.size() + 1);
        result = static_cast<std::int32_t>(arguments_.size());
        setWord(block, 60, total);
        break;
      }
      case 17: {  // argument strings
        std::string all;
        for (const std::string& s : arguments_) all.append(s.c_str(), s.size() + 1);
        std::uint8_t* to = host(a[0], static_cast<std::uint32_t>(all.size()));
        if (to) std::memcpy(to, all.data(), all.size());
        setWord(block, 16, 0);
        setWord(block, 8, 1);
        return true;
      }
      case 18: {  // exit: leave service, then record the code; the reply cannot be sent
        sim_.simple(kReqMessageDestroy, channel_);
        std::lock_guard lock(mutex_);
        exitCode_ = static_cast<std::int32_t>(a[0]);
        changed_.notify_all();
        return false;
      }
      default:
        setWord(block, 16, 89);
        setWord(block, 8, 0);
        return true;
    }
    setWord(block, 56, static_cast<std::uint32_t>(result));
    setWord(block, 16, static_cast<std::uint32_t>(error));
    setWord(block, 8, 1);
    return true;
  }

  bool isOpened(std::int32_t fd) {
    std::lock_guard lock(mutex_);
    return std::find(opened_.begin(), opened_.end(), fd) != opened_.end();
  }

  Sim& sim_;
  const std::vector<std::string> arguments_;
  const std::uint32_t endian_, base_, size_;
  std::uint8_t* const sdram_;
  std::uint32_t device_ = 0, sync_ = 0, channel_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  std::optional<std::int32_t> exitCode_;
  std::uint32_t requests_ = 0;
  std::vector<int> opened_;
  Seen seen_;
};

}  // namespace simtest
