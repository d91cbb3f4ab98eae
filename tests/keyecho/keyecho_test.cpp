// keyecho on a pseudo-terminal: the words for byte sequences, the terminal switched to raw keys
// while it runs, and the settings it found restored after "q" and after the end of input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "key_words.h"
#include "test_support.h"

namespace {

// The decoder alone, byte sequence -> words, as a table.
TEST(KeyDecoder, Words) {
  struct Case {
    std::string input;
    std::string words;
  };
  const Case cases[] = {
      {"npq", "next play "},
      {"\nbllnops", "sel back prev prev next options play stop "},
      {"\x1b[A", "up "},
      {"\x1b[B\x1b[C\x1b[D", "down right left "},
      {"xx\x1b[D", "left "},
      {"BLNOPS[A", ""},
      {"\x1b[", ""},
      {"[A\x1b", ""},
      {"\x1b[s", "stop "},           // the letter is a key of its own, not a cursor sequence
      {"\x1b[\x1b[A", "up "},
      {std::string("\xff\x1b[A", 4), "up "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    keyecho::KeyDecoder decoder;
    std::string words;
    for (char ch : c.input) {
      keyecho::KeyWords w = decoder.feed(static_cast<std::uint8_t>(ch));
      if (w.single) words += std::string(w.single) + " ";
      if (w.cursor) words += std::string(w.cursor) + " ";
    }
    EXPECT_EQ(words, c.words);
  }
}

class KeyEchoOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  }
  void TearDown() override {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    if (output[0] >= 0) close(output[0]);
  }

  termios settings() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }

  // Starts keyecho on the terminal and waits until it has switched the terminal to raw keys.
  void start() {
    original = settings();
    qvtest::ChildOptions options;
    options.stdinFd = slave;
    options.stdoutFd = output[1];
    child = qvtest::spawn(QV_KEYECHO, {QV_KEYECHO}, options);
    close(output[1]);
    output[1] = -1;
    long long deadline = qvtest::nowMs() + 10000;
    while ((settings().c_lflag & (ICANON | ECHO)) != 0 && qvtest::nowMs() < deadline) usleep(5000);
    termios running = settings();
    ASSERT_EQ(running.c_lflag & (ICANON | ECHO), 0u) << "keyecho did not switch the terminal";
    EXPECT_EQ(running.c_lflag | ICANON | ECHO, original.c_lflag | ICANON | ECHO);
    EXPECT_EQ(running.c_iflag, original.c_iflag);
    EXPECT_EQ(running.c_oflag, original.c_oflag);
    EXPECT_EQ(0, memcmp(running.c_cc, original.c_cc, sizeof running.c_cc));
  }

  void type(const std::string& bytes) {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Everything keyecho wrote until it ended, and its exit code.
  std::string finish(int* code) {
    std::string text;
    char buffer[256];
    for (;;) {
      pollfd ready{output[0], POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0) break;
      ssize_t got = read(output[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    std::optional<int> status = qvtest::waitOrKill(child, 10000);
    *code = status ? qvtest::exitCode(*status) : -1;
    return text;
  }

  void expectRestored() {
    termios now = settings();
    EXPECT_EQ(now.c_lflag, original.c_lflag);
    EXPECT_EQ(now.c_iflag, original.c_iflag);
    EXPECT_EQ(0, memcmp(now.c_cc, original.c_cc, sizeof now.c_cc));
  }

  int master = -1, slave = -1;
  int output[2] = {-1, -1};
  pid_t child = -1;
  termios original{};
};

TEST_F(KeyEchoOnTerminal, WordsUntilQuitThenRestores) {
  start();
  type("np\x1b[Axx\x1b[DBq");
  int code = 0;
  EXPECT_EQ(finish(&code), "next\nplay\nup\nleft\nquit\n");
  EXPECT_EQ(code, 0);
  expectRestored();
}

TEST_F(KeyEchoOnTerminal, NothingAfterQuitIsRead) {
  start();
  type("qn");
  int code = 0;
  EXPECT_EQ(finish(&code), "quit\n");
  EXPECT_EQ(code, 0);
  char left = 0;
  // The byte after "q" is still waiting on the terminal.
  int flags = fcntl(slave, F_GETFL);
  fcntl(slave, F_SETFL, flags | O_NONBLOCK);
  EXPECT_EQ(read(slave, &left, 1), 1);
  EXPECT_EQ(left, 'n');
}

TEST_F(KeyEchoOnTerminal, EndOfInputQuitsAndRestores) {
  // With no minimum count and a one-second time limit, a raw read that times out is the end of input.
  termios t = settings();
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 10;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
  start();
  type("s");
  int code = 0;
  EXPECT_EQ(finish(&code), "stop\nquit\n");
  EXPECT_EQ(code, 0);
  expectRestored();
}

TEST(KeyEchoOnPipe, WorksWithoutATerminal) {
  int input[2], output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  qvtest::ChildOptions options;
  options.stdinFd = input[0];
  options.stdoutFd = output[1];
  pid_t child = qvtest::spawn(QV_KEYECHO, {QV_KEYECHO}, options);
  close(input[0]);
  close(output[1]);
  ASSERT_EQ(write(input[1], "\no", 2), 2);
  close(input[1]);
  std::optional<int> status = qvtest::waitOrKill(child, 10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(qvtest::exitCode(*status), 0);
  char buffer[64];
  ssize_t got = read(output[0], buffer, sizeof buffer);
  close(output[0]);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "sel\noptions\nquit\n");
}

}  // namespace
