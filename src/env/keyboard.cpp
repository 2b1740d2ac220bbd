#include "env/keyboard.h"

#include <algorithm>
#include <cstdio>

#include "base/interrupt.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/primes.h"
#include "crypto/random.h"
#include "env/stage_chain.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/main_thread.h"
#include "platform/signals.h"

namespace qex {

namespace {

// Keystroke collection cannot go on: no terminal to read from, or its input has ended.
[[noreturn]] void no_keyboard() {
  tprintf(stderr,
          "\n\aCannot collect random keystrokes: the console is not a terminal or its "
          "input has ended.\n");
  throw run_interrupted{};
}

// The prime search's marks, each shown at once on standard output.
void show_progress(char mark) {
  std::fputc(mark, stdout);
  std::fflush(stdout);
}

// Keys that arrive during the prime search are thrown away; a break typed meanwhile ends
// the search there rather than after the rings have been written.
void discard_keys_during_search() {
  console_discard_keys();
  check_break();
}

const prime_random_source KEYSTROKE_SOURCE{
    collect_keystrokes, consume_true_bits,          [] { return true_rand_byte(); },
    random_flush,       discard_keys_during_search, show_progress};

}  // namespace

void collect_keystrokes(unsigned count) {
  if (!on_main_thread()) {
    // A stage of a chain: the main thread asks for the keys.
    (void)stage_chain::run_question([count] { collect_keystrokes(count); });
    return;
  }
  const unsigned target = std::min(count + take_pending_true_bits(), MAX_TRUE_BITS);
  if (true_rand_bits() >= target) {
    return;
  }
  const bool terminal = console_is_terminal();
  // Without a terminal (a script, a pipe, a container) no keystrokes can be timed: the
  // system's random source gives the bits instead.
  if (!terminal && pool_add_system_bits(target - true_rand_bits()) == 0) {
    tprintf(stderr, "\nRandom bits taken from the system's random source.\n");
    return;
  }
  tprintf(stderr,
          "\nWe need to generate %u random bits.  This is done by measuring the\ntime "
          "intervals between your keystrokes.  Please enter some random text\non your "
          "keyboard until you hear the beep:\n",
          target - true_rand_bits());
  if (!terminal) {
    no_keyboard();
  }
  {
    const console_key_mode keys;
    while (true_rand_bits() < target) {
      std::fprintf(stderr, "\r%4d ", static_cast<int>(target - true_rand_bits()));
      std::fflush(stderr);
      // Keys typed ahead were not timed one by one: they earn nothing.
      console_discard_keys();
      int c = console_getkey();
      if (c == CONSOLE_CTRL_C) {
        on_break();
      }
      if (c == 0) {
        c = console_getkey();
        if (c != CONSOLE_EOF) {
          c += 256;
        }
      }
      if (c == CONSOLE_EOF) {
        no_keyboard();
      }
      const unsigned bits = key_event(static_cast<std::uint16_t>(c));
      std::fputc(bits > 0 ? '.' : '?', stderr);
    }
    std::fputs("\r   0 *", stderr);
    tprintf(stderr, "\a -Enough, thank you.\n");
    std::fflush(stderr);
    // Wait until the user has stopped typing, so that the next prompt is not answered
    // by random text.
    do {
      console_discard_keys();
      sleep_seconds(1);
    } while (console_key_waiting());
  }
}

std::uint8_t true_rand_byte() {
  if (pending_true_bits() > 0) {
    collect_keystrokes(0);
  }
  return pool_get_byte();
}

int read_keyboard_line(char* buffer, int max_len, bool echo) {
  if (!on_main_thread()) {
    // A stage of a chain: the main thread reads the line. A line not read to its end
    // (the chain was given up) leaves nothing behind.
    int n = 0;
    if (!stage_chain::run_question([&] { n = read_keyboard_line(buffer, max_len, echo); })) {
      wipe(buffer, static_cast<std::size_t>(max_len > 0 ? max_len : 0) + 1);
      return 0;
    }
    return n;
  }
  std::fflush(stdout);
  buffer[0] = '\0';
  if (max_len <= 0) {
    return 0;
  }
  const console_key_mode keys;
  int n = 0;
  bool swallow = false;
  for (;;) {
    std::fflush(stderr);
    const int c = console_getkey();
    if (c == CONSOLE_EOF) {
      break;
    }
    static_cast<void>(key_event(static_cast<std::uint16_t>(c)));
    if (c == CONSOLE_CTRL_C) {
      on_break();
    }
    if (swallow) {
      swallow = false;  // the second code of an extended key
      continue;
    }
    if (c == 8 || c == 127) {
      if (n > 0) {
        --n;
        if (echo) {
          std::fputs("\b \b", stderr);
        }
      } else {
        std::fputc('\a', stderr);
      }
    } else if (c == '\n') {
      if (echo) {
        std::fputc('\n', stderr);
      }
      break;
    } else if (c == '\r') {
      if (echo) {
        std::fputs("\r\n", stderr);
      }
      break;
    } else if (c >= 32 && c != 127) {
      if (echo) {
        std::fputc(c, stderr);
      }
      buffer[n++] = static_cast<char>(c);
      if (n >= max_len) {
        std::fputs("\a*\n", stderr);
        break;
      }
    } else {
      std::fputc('\a', stderr);
      swallow = c == 0;
    }
  }
  std::fflush(stderr);
  buffer[n] = '\0';
  return n;
}

std::string prompt_line(std::size_t max_len) {
  secure_vector<char> buf(max_len + 1);
  const int n = read_keyboard_line(buf.data(), static_cast<int>(max_len), true);
  check_break();
  return std::string(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

const prime_random_source* keystroke_prime_source() {
  return &KEYSTROKE_SOURCE;
}

}  // namespace qex
