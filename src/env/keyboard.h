#pragma once
// Keyboard input that feeds the random pool: the line input of every prompt, which times
// each key, and the collection of true random bits from the intervals between keys.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qex {

struct prime_random_source;

// Makes sure the pool holds count (plus any requested) true bits, asking the user to
// type at the console until it does. Ctrl-C is the user's break. Without a terminal the
// bits come from the system's random source ("Random bits taken from the system's random
// source."). When that source fails too, or a terminal's input ends, the run cannot go
// on: the message says why and the run ends as interrupted.
void collect_keystrokes(unsigned count);

// A pool byte, after a pending collection.
[[nodiscard]] std::uint8_t true_rand_byte();

// Reads a line of at most max_len characters into buffer (which holds max_len + 1),
// echoing on the error console when echo is set, timing each key for the pool.
// Backspace and delete drop the last character (the bell when there is none); the
// max_len-th character ends the line with "\a*". Ctrl-C is the user's break; the end of
// the input ends the line. Returns the number of characters read; the buffer ends with a
// zero byte.
int read_keyboard_line(char* buffer, int max_len, bool echo);

// One echoed line typed at a prompt, of at most max_len characters (read_keyboard_line).
[[nodiscard]] std::string prompt_line(std::size_t max_len);

// Key generation's randomness: the keystroke-fed pool and the console of the running
// program, which shows the search's progress marks on standard output; a break typed
// during the prime search ends the run there.
[[nodiscard]] const prime_random_source* keystroke_prime_source();

}  // namespace qex
