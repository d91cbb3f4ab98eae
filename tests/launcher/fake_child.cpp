// A stand-in for the runner and the emulator in the launcher's tests.
//
// Installed under a test's QV_SYSROOT as dos/mips/qvrunfb and dos/mips/fceu, it takes its role from
// the name it was started by. It writes to <sysroot>/log/<role>.log: its start time, its arguments,
// (as the emulator) the contents of the game file it was handed, every signal it receives, and its
// end. It ends after FAKE_<ROLE>_MS milliseconds (default 30000) or on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int logFd = -1;
volatile sig_atomic_t terminated = 0;

long long nowMs() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Formats "<word> <a> <b>\n" without stdio, so that the signal handler may use it.
void logLine(const char* word, long long a, long long b) {
  char line[96];
  std::size_t n = 0;
  for (const char* p = word; *p && n < 40; ++p) line[n++] = *p;
  for (long long value : {a, b}) {
    line[n++] = ' ';
    char digits[24];
    int count = 0;
    bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) line[n++] = '-';
    while (count > 0) line[n++] = digits[--count];
  }
  line[n++] = '\n';
  ssize_t ignored = write(logFd, line, n);
  (void)ignored;
}

void onSignal(int signo) {
  logLine("signal", signo, nowMs());
  if (signo == SIGTERM) terminated = 1;
}

void logText(const std::string& text) {
  ssize_t ignored = write(logFd, text.data(), text.size());
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  std::string role = slash ? slash + 1 : argv[0];
  const char* root = getenv("QV_SYSROOT");
  std::string logPath = std::string(root ? root : "") + "/log/" + role + ".log";
  logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (logFd < 0) return 3;

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGINT, SIGTERM, SIGUSR1}) sigaction(signo, &action, nullptr);

  logLine("start", getpid(), nowMs());
  for (int i = 0; i < argc; ++i) logText("arg " + std::to_string(i) + " " + argv[i] + "\n");
  if (role == "fceu" && argc > 1) {
    int game = open(argv[1], O_RDONLY);
    char buffer[256];
    ssize_t got = game >= 0 ? read(game, buffer, sizeof buffer) : -1;
    logText("saw " + (got >= 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "-") + "\n");
    if (game >= 0) close(game);
  }

  std::string variable = "FAKE_" + role + "_MS";
  for (char& c : variable) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const char* lifetime = getenv(variable.c_str());
  long long end = nowMs() + (lifetime ? atoll(lifetime) : 30000);
  while (!terminated && nowMs() < end) usleep(5000);
  logLine("end", terminated, nowMs());
  return 0;
}
