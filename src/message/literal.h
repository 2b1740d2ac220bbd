#pragma once
// Literal data packets: the user's data with its mode (binary or canonical text) and the
// name of the file it came from. Written as type 11; types 10 and 11 are read.

#include <cstddef>
#include <string>

namespace qex {

// Longest literal name stored by make_literal.
inline constexpr std::size_t LITERAL_NAME_MAX = 87;
// Stored names of this length or more are skipped on reading and treated as absent.
inline constexpr std::size_t STORED_NAME_LIMIT = 64;
// The stored name that marks data meant for display only.
inline constexpr const char* CONSOLE_NAME = "_CONSOLE";

// Wraps infile into a literal packet in outfile. mode 'b' copies bytes (length known up
// front, shortest length form); 't' stores canonical text (CR LF, internal character
// set) behind a 4-byte length rewritten afterwards. literal_name may be null for none.
// 0, or -1 after a message.
[[nodiscard]] int make_literal(const char* infile, const char* outfile, char mode,
                               const char* literal_name);

// Unwraps the literal packet of infile into outfile (text turned back into local form).
// *mode is set to the stored mode ('b' when unknown); stored_name, when given, to the
// stored file name (empty when absent or too long). 0, or -1 after a message.
[[nodiscard]] int strip_literal(const char* infile, const char* outfile, std::string* stored_name,
                                char* mode);

}  // namespace qex
