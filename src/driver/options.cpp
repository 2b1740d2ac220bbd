#include "driver/options.h"

#include <cstdio>
#include <cstring>

namespace qex {

namespace {

// Moves to the next letter, or to the next argument after the last letter.
void step_letter(option_parser& p, char* const* argv) {
  ++p.opt_pos;
  if (argv[p.opt_index][p.opt_pos] == '\0') {
    ++p.opt_index;
    p.opt_pos = 1;
  }
}

void report(const option_parser& p, char* const* argv, const char* what, int letter) {
  if (p.opt_report != 0) {
    std::fprintf(stderr, "%s%s%c\n", argv[0], what, letter);
  }
}

}  // namespace

int next_option(option_parser& p, int argc, char* const* argv, const char* description) {
  if (p.opt_pos == 1) {
    if (p.opt_index >= argc) {
      return -1;
    }
    const char* a = argv[p.opt_index];
    if ((a[0] != '-' && a[0] != '+') || a[1] == '\0') {
      return -1;
    }
    if (std::strcmp(a, "--") == 0) {
      ++p.opt_index;
      return -1;
    }
    if (a[0] == '+') {
      p.opt_arg = a + 1;
      ++p.opt_index;
      return '+';
    }
  }
  const char* a = argv[p.opt_index];
  const int letter = static_cast<unsigned char>(a[p.opt_pos]);
  p.opt_letter = letter;
  const char* at = letter == ':' ? nullptr : std::strchr(description, letter);
  if (at == nullptr) {
    report(p, argv, ": illegal option -- ", letter);
    step_letter(p, argv);
    return 0;
  }
  if (at[1] == ':') {
    if (a[p.opt_pos + 1] != '\0') {
      p.opt_arg = a + p.opt_pos + 1;
      ++p.opt_index;
      p.opt_pos = 1;
      return letter;
    }
    ++p.opt_index;
    p.opt_pos = 1;
    if (p.opt_index >= argc) {
      report(p, argv, ": option requires an argument -- ", letter);
      return 0;
    }
    p.opt_arg = argv[p.opt_index];
    ++p.opt_index;
    return letter;
  }
  step_letter(p, argv);
  p.opt_arg = nullptr;
  return letter;
}

}  // namespace qex
