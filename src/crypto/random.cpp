#include "crypto/random.h"

#include <cstdio>
#include <cstring>

namespace qex {

// Provisional line input until the random pool lands: a plain line from standard input.
int read_keyboard_line(char* buffer, int max_len, bool) {
  std::fflush(stdout);
  buffer[0] = '\0';
  int n = 0;
  int ch;
  while (n < max_len && (ch = std::getchar()) != EOF && ch != '\n') {
    if (ch != '\r') {
      buffer[n++] = static_cast<char>(ch);
    }
  }
  buffer[n] = '\0';
  return n;
}

}  // namespace qex
