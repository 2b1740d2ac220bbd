#pragma once
// Character set conversion between the local code page named by CHARSET and the internal
// set of text inside messages (Latin-1 for the Western code pages, Latin-2 for cp852 and
// keybcs2, KOI8-R for cp866 and alt_codes). Characters 0 to 127 are never changed.
//
//   CHARSET             to external        to internal
//   latin1, koi8,       none               none
//   noconv (or empty)
//   cp850               CP850 table        its inverse
//   cp852               CP852 table        CP852 table
//   cp860               CP860 table        CP860 table
//   cp866, alt_codes    CP866 table        its inverse
//   keybcs2, next, mac  own table          own table
//   ascii               ASCII table        none (reading converts nothing)

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

namespace qex {

// Chooses the tables for the CHARSET setting and stores the setting as the name it
// chose: lower case (C locale), "noconv" when empty; an unknown name is reported
// ("Unsupported character set") and becomes "noconv". Called at start-up after the
// configuration file and again after a command-line CHARSET setting.
void init_charset();

// The character in the local set.
[[nodiscard]] unsigned char to_external_char(unsigned char c);
// The character in the internal set.
[[nodiscard]] unsigned char to_internal_char(unsigned char c);

// True when text written for the user is converted (the local set has a table).
[[nodiscard]] bool external_conversion_active();

// Counts init_charset calls, so that a holder of converted text knows when to convert
// again.
[[nodiscard]] unsigned charset_generation();

// The whole text in the local set.
[[nodiscard]] std::string to_external_text(std::string_view text);

// Copies a whole stream converted to the local set; 0, or -1 on a read or write error.
[[nodiscard]] int copy_to_external_set(std::FILE* in, std::FILE* out);

// For its lifetime, text read in is converted to the internal set as from the named
// local set (the Charset header of a received clear-signed text) instead of the
// configured one; an unknown name is reported and converts nothing. The conversion for
// text written out is not touched.
class received_charset {
 public:
  explicit received_charset(std::string_view name);
  ~received_charset();
  received_charset(const received_charset&) = delete;
  received_charset& operator=(const received_charset&) = delete;

 private:
  const std::array<unsigned char, 128>* m_saved;  // the configured table, or null
};

}  // namespace qex
