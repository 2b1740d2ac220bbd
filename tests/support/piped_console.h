#pragma once
// Console input from a string, for unit tests of the line input and the prompts built on
// it: standard input becomes a pipe holding the keys (then its end), so the console reads
// them as plain bytes, without a terminal.
//
//   qex::test::piped_console keys("abc\r");
//   int n = qex::read_keyboard_line(buf, 10, true);

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/console.h"

namespace qex::test {

class piped_console {
 public:
  explicit piped_console(const std::string& keys) : m_saved(::dup(STDIN_FILENO)) {
    int p[2];
    if (::pipe(p) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    if (::write(p[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      ADD_FAILURE() << "write to pipe";
    }
    ::close(p[1]);
    ::dup2(p[0], STDIN_FILENO);
    ::close(p[0]);
    console_select_input(false);
  }
  ~piped_console() {
    ::dup2(m_saved, STDIN_FILENO);
    ::close(m_saved);
    console_select_input(false);
  }
  piped_console(const piped_console&) = delete;
  piped_console& operator=(const piped_console&) = delete;

 private:
  int m_saved;
};

}  // namespace qex::test
