#pragma once
// Clear-signed messages taken apart: the readable text between the SIGNED MESSAGE line
// and the armored signature is kept in a temporary file while the signature block is
// decoded, and then follows the signature packets as a literal packet holding the text
// in canonical form, so that the signature can be checked as that of any signed message.

#include <cstdio>
#include <string>

#include "armor/line_source.h"

namespace qex {

// Result of copy_clear_text besides 0 and -1: the file ends before the signature.
inline constexpr int CLEAR_TEXT_UNENDED = 1;

struct clear_text_result {
  int status = -1;
  std::string text_name;  // with status 0: the temporary file holding the text
};

// Reads the signed text from src, which stands just after a BEGIN SIGNED MESSAGE line:
// the empty line that must follow it, then the text up to and including the BEGIN line
// of the signature block. The text goes to a new temporary file (TF_WIPE | TF_USE_TMP)
// with its "- " escapes removed, a line end between lines and none after the last; the
// rest of an over-long line is copied unchanged. After its message: -1 when a header
// line follows the BEGIN line or the file cannot be created or written,
// CLEAR_TEXT_UNENDED when the input ends first; on failure no temporary file is left.
[[nodiscard]] clear_text_result copy_clear_text(line_source& src);

// Appends the text of the file text_name to out as a literal packet: mode 't', no name,
// time stamp 0, the text in canonical form (CR LF line ends, trailing spaces dropped).
// The text is read in the character set sender_charset names (the Charset header of
// its signature) when that is not empty, else in the configured one. text_name is removed
// (rmtemp) in every case. 0 or -1.
[[nodiscard]] int append_clear_literal(const std::string& text_name, std::FILE* out,
                                       const std::string& sender_charset = {});

}  // namespace qex
