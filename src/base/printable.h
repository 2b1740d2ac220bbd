#pragma once
// Text that came from outside the program (file names stored in messages, user IDs,
// armor header lines) as it is printed: bytes 0x00-0x1F other than tab, and 0x7F,
// print as '?', so that a message cannot send control sequences to the user's
// terminal. Only the printed copy changes; what is stored, matched and digested keeps
// its own bytes.

#include <string>
#include <string_view>

namespace qex {

[[nodiscard]] inline std::string printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      c = '?';
    }
  }
  return shown;
}

}  // namespace qex
