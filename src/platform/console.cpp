#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/signals.h"

namespace qex {

namespace {

struct console_state {
  int fd = STDIN_FILENO;
  bool own_fd = false;  // fd is our own /dev/tty descriptor
  bool is_tty = false;
  bool probed = false;  // is_tty has been looked up for fd
  bool modes_saved = false;
  termios saved{};         // the modes to put back
  int key_mode_depth = 0;  // live console_key_mode guards
};

console_state con;

void probe() {
  if (!con.probed) {
    con.is_tty = con.fd >= 0 && isatty(con.fd) == 1;
    con.probed = true;
  }
}

// Sets the terminal's local modes from the saved ones with the given flags cleared.
void set_modes(tcflag_t clear_lflags) {
  if (!con.modes_saved) {
    if (tcgetattr(con.fd, &con.saved) != 0) {
      return;
    }
    con.modes_saved = true;
  }
  termios t = con.saved;
  t.c_lflag &= ~clear_lflags;
  if ((clear_lflags & ICANON) != 0) {
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  tcsetattr(con.fd, TCSANOW, &t);
}

void put_back_modes() noexcept {
  if (con.modes_saved) {
    tcsetattr(con.fd, TCSANOW, &con.saved);
    con.modes_saved = false;
  }
}

// One byte from the console: the byte, or CONSOLE_EOF at end of input or on an error.
// A read cut short by the break signal ends the run when the request is pending.
int read_byte() {
  if (con.fd < 0) {
    return CONSOLE_EOF;
  }
  for (;;) {
    // Wait for a key or a break request, whichever comes first.
    pollfd p[2] = {{con.fd, POLLIN, 0}, {break_wakeup_fd(), POLLIN, 0}};
    const int ready = poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    if ((ready < 0 && errno == EINTR) || (ready > 0 && (p[1].revents & POLLIN) != 0)) {
      if (break_requested()) {
        put_back_modes();
        on_break();
      }
      continue;
    }
    unsigned char c = 0;
    const ssize_t n = read(con.fd, &c, 1);
    if (n == 1) {
      return c;
    }
    if (n < 0 && errno == EINTR) {
      if (break_requested()) {
        put_back_modes();
        on_break();
      }
      continue;
    }
    return CONSOLE_EOF;
  }
}

constexpr tcflag_t KEY_MODE_FLAGS = ICANON | ECHO | ISIG | IEXTEN;

}  // namespace

void console_select_input(bool stdin_is_data) {
  put_back_modes();
  if (con.own_fd) {
    close(con.fd);
    con.own_fd = false;
  }
  con.fd = STDIN_FILENO;
  if (stdin_is_data) {
    con.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    con.own_fd = con.fd >= 0;
  }
  con.probed = false;
  probe();
}

bool console_is_terminal() {
  probe();
  return con.is_tty;
}

console_key_mode::console_key_mode() {
  probe();
  if (con.is_tty && con.key_mode_depth++ == 0) {
    set_modes(KEY_MODE_FLAGS);
  }
}

console_key_mode::~console_key_mode() {
  if (con.is_tty && --con.key_mode_depth == 0) {
    put_back_modes();
  }
}

int console_getkey() {
  check_break();
  probe();
  if (!con.is_tty || con.key_mode_depth > 0) {
    return read_byte();
  }
  set_modes(KEY_MODE_FLAGS);
  const int c = read_byte();
  put_back_modes();
  return c;
}

bool console_key_waiting() {
  probe();
  if (!con.is_tty) {
    return false;
  }
  pollfd p{con.fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void console_discard_keys() {
  probe();
  if (con.is_tty) {
    tcflush(con.fd, TCIFLUSH);
  }
}

int console_read_line(char* buffer, std::size_t max_len, bool echo) {
  check_break();
  probe();
  std::fflush(stdout);
  std::fflush(stderr);
  const bool change = con.is_tty && !echo && con.key_mode_depth == 0;
  if (change) {
    set_modes(ECHO);
  }
  std::size_t n = 0;
  bool any = false;
  int c;
  while ((c = read_byte()) != CONSOLE_EOF && c != '\n') {
    any = true;
    if (n < max_len) {
      buffer[n++] = static_cast<char>(c);
    }
  }
  if (change) {
    put_back_modes();
    // The unechoed line end did not move the cursor.
    std::fputc('\n', stderr);
  }
  if (n > 0 && buffer[n - 1] == '\r') {
    --n;
  }
  buffer[n] = '\0';
  if (c == CONSOLE_EOF && !any) {
    return CONSOLE_EOF;
  }
  return static_cast<int>(n);
}

void console_bell() {
  std::fputc('\a', stderr);
  std::fflush(stderr);
}

void console_restore() noexcept {
  put_back_modes();
  con.key_mode_depth = 0;
}

}  // namespace qex
