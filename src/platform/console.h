#pragma once
// The console: keys and lines typed by the user, read from the controlling terminal.
//
// Input comes from standard input, or from /dev/tty once console_select_input(true) says
// that standard input carries the data of the run (filter mode). On a terminal, single
// keys and unechoed lines are read through termios; the terminal's modes are restored
// before every read returns and again by console_restore(), which the exit path calls.
// Without a terminal (a pipe, a file, no /dev/tty) reads are plain byte reads: no key is
// ever "waiting", end of input ends a line, and nothing blocks or spins after the end.

#include <cstddef>

namespace qex {

// Code returned by console_getkey at end of input (or when there is no console at all).
inline constexpr int CONSOLE_EOF = -1;
// The key code of Ctrl-C as a single key read delivers it (the terminal's interrupt key
// does not raise a signal while a key is being read). Callers treat it as the user's
// request to stop (on_break).
inline constexpr int CONSOLE_CTRL_C = 3;

// Chooses where console input comes from: /dev/tty when standard input holds the data of
// the run, else standard input. May be called again; the previous source is closed.
void console_select_input(bool stdin_is_data);

// True when console input comes from a terminal.
[[nodiscard]] bool console_is_terminal();

// Reads one key without echo and without waiting for a line end. Returns the byte
// (0..255), or CONSOLE_EOF at end of input. A pending break request (SIGINT) ends the run
// from inside the read.
[[nodiscard]] int console_getkey();

// True when a key has been typed and not yet read (never true without a terminal).
[[nodiscard]] bool console_key_waiting();

// Throws away keys typed but not yet read (nothing without a terminal).
void console_discard_keys();

// Reads one line of at most max_len characters into buffer (which holds max_len + 1
// bytes), echoed by the terminal or not. The line end is not stored; a CR before it is
// dropped; characters past max_len are read and dropped up to the line end. Returns the
// number of characters stored, or CONSOLE_EOF when input ended before any character.
int console_read_line(char* buffer, std::size_t max_len, bool echo);

// Rings the bell on the error console.
void console_bell();

// Holds the terminal in single-key mode (no echo, no line editing, Ctrl-C delivered as
// the key CONSOLE_CTRL_C) for its lifetime, so that keys typed between two reads are
// neither echoed nor lost. Without it each console_getkey switches the mode for one key.
// Nests; the outermost guard puts the previous modes back.
class console_key_mode {
 public:
  console_key_mode();
  ~console_key_mode();
  console_key_mode(const console_key_mode&) = delete;
  console_key_mode& operator=(const console_key_mode&) = delete;
};

// Puts the terminal back into the modes it had before the program changed them. Safe to
// call at any time and more than once; the exit path calls it.
void console_restore() noexcept;

}  // namespace qex
