#pragma once
// Transport armor reader: finds an armored block in a text file (with other text around
// it), checks its header lines, decodes the radix-64 lines and verifies the CRC-24 of
// every section, follows a multi-part message across its part files, and rebuilds a
// clear-signed message as the signature packets followed by a literal packet holding the
// signed text in canonical form.

#include <cstdint>
#include <string>

namespace qex {

// Results of de_armor_file besides 0 (success) and -1 (an error, already reported).
inline constexpr int DEARMOR_NO_INPUT = 10;    // the input cannot be opened
inline constexpr int DEARMOR_NO_BEGIN = 12;    // no BEGIN line, or clear text without signature
inline constexpr int DEARMOR_HEADER_EOF = 13;  // the file ends inside the header lines
// A clear-signed message whose signature block is not one signature packet alone.
inline constexpr int DEARMOR_BAD_SIGNATURE = 14;

// A place in an armored file to go on from: after its first `line` physical lines, which
// end at the byte `offset`. Resuming there costs nothing, where skipping the lines again
// would read the file from its start for every block.
struct armor_resume {
  std::uint32_t line = 0;
  long offset = 0;
};

struct dearmor_result {
  int status = -1;                // 0, -1 or one of the DEARMOR_ results
  std::uint32_t line_number = 0;  // lines of infile read (lines of other part files do not count)
  long offset = 0;                // the byte of infile just after those lines
  std::string charset;            // the block's Charset header (at most 16 characters), or empty

  // Where the search for the next block starts.
  [[nodiscard]] armor_resume next() const { return {line_number, offset}; }
};

// Decodes the next armored block of infile into the packet file outfile. The search
// starts after the first start_line physical lines of infile; the line number handed
// back lets a further call find the block after this one. A checksum that does not
// match fails the block, though its data is complete in outfile. A multi-part message
// goes on in the files named by counting on the number at the end of infile's name; a
// registered temporary file (a copy of standard input) has no part files. The signature
// block of a clear-signed message must decode to exactly one signature packet, whole,
// with nothing after it (else DEARMOR_BAD_SIGNATURE, after the badly-formed signature
// messages, and no literal is appended): whatever else it carried would be taken apart
// as signed while the text shown is another. A break request ends the run between
// blocks of decoded data (on_break); outfile is then incomplete. The clear text of a
// signed message is read in the set its Charset header names, unless use_charset_header
// is off (it is then taken in the configured set).
[[nodiscard]] dearmor_result de_armor_file(const char* infile, const char* outfile,
                                           std::uint32_t start_line,
                                           bool use_charset_header = true);
// The same from a place handed back by an earlier call (dearmor_result::next()).
[[nodiscard]] dearmor_result de_armor_file(const char* infile, const char* outfile,
                                           armor_resume start, bool use_charset_header = true);

// True when an armored block begins after the first armor_line_number lines of infile.
// Prints nothing, unless report is set: then a BEGIN line that starts no valid block is
// explained in the reader's words (an invalid header line, the end of the file in the
// headers, a first data line that does not decode).
[[nodiscard]] bool is_armor_file(const char* infile, std::uint32_t armor_line_number,
                                 bool report = false);
// The same from a place handed back by de_armor_file.
[[nodiscard]] bool is_armor_file(const char* infile, armor_resume start, bool report = false);

}  // namespace qex
