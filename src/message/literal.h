#pragma once
// Literal data packets: the user's data with its mode (binary or canonical text) and the
// name of the file it came from. Written as type 11; types 10 and 11 are read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "message/stage_files.h"

namespace qex {

// Longest literal name stored by make_literal.
inline constexpr std::size_t LITERAL_NAME_MAX = 87;
// Stored names of this length or more are skipped on reading and treated as absent.
inline constexpr std::size_t STORED_NAME_LIMIT = 64;
// The stored name that marks data meant for display only.
inline constexpr const char* CONSOLE_NAME = "_CONSOLE";

// The most data bytes a literal packet with a stored name of that length can describe
// (its length field has 32 bits).
[[nodiscard]] std::uint32_t literal_data_limit(std::size_t name_length);

// Wraps the rest of in (from its position) into a literal packet written to out at its
// position. mode 'b' copies bytes (length known up front, shortest length form); 't'
// stores canonical text (CR LF, internal character set) behind a 4-byte length
// rewritten afterwards. literal_name may be null for none. More data than the length
// field can hold is refused ("File too large: ..."), before anything is written. 0, or
// -1 after a message.
[[nodiscard]] int make_literal(std::FILE* in, std::FILE* out, char mode, const char* literal_name);
// make_literal from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int make_literal(const std::string& infile, const std::string& outfile, char mode,
                               const char* literal_name);
[[nodiscard]] int make_literal(const stage_streams& s, char mode, const char* literal_name);

// Unwraps the literal packet at in's position into out (text turned back into local
// form); in_name names the input in messages. *mode is set to the stored mode ('b' when
// unknown); stored_name, when given, to the stored file name (empty when absent or too
// long). 0, or -1 after a message.
[[nodiscard]] int strip_literal(std::FILE* in, std::FILE* out, const char* in_name,
                                std::string* stored_name, char* mode);
// strip_literal from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int strip_literal(const std::string& infile, const std::string& outfile,
                                std::string* stored_name, char* mode);
[[nodiscard]] int strip_literal(const stage_streams& s, std::string* stored_name, char* mode);

}  // namespace qex
