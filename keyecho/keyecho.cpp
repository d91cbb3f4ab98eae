// keyecho: turns raw key presses on the terminal into command words, one a line.
//
// Line editing and echo are switched off while it runs; it ends on "q" or at the end of input,
// printing "quit" and restoring the terminal settings it found.
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "key_words.h"

int main() {
  termios old_tio{};
  // Standard input may be no terminal (a pipe, a file): then there is nothing to switch or restore.
  const bool terminal = tcgetattr(STDIN_FILENO, &old_tio) == 0;
  if (terminal) {
    termios new_tio = old_tio;
    new_tio.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &new_tio);
  }

  // One byte per read: whatever follows the "q" stays on the terminal for the next reader.
  setvbuf(stdin, nullptr, _IONBF, 0);

  keyecho::KeyDecoder decoder;
  for (;;) {
    int got = getchar();
    if (got == EOF) break;
    auto byte = static_cast<unsigned char>(got);
    keyecho::KeyWords words = decoder.feed(byte);
    if (words.single) printf("%s\n", words.single);
    if (words.cursor) printf("%s\n", words.cursor);
    fflush(nullptr);
    if (byte == keyecho::kQuitKey) break;
  }

  printf("quit\n");
  fflush(nullptr);
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &old_tio);
  return 0;
}
