#pragma once
// Transport armor writer: a packet file as printable radix-64 text between BEGIN and END
// lines with a CRC-24 checksum line, optionally split into numbered part files, and the
// clear-signed form (readable text, then the armored signature).

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "message/stage_files.h"

namespace qex {

// The armor line labels of a BEGIN/END pair.
inline constexpr const char* ARMOR_BEGIN = "-----BEGIN QEX ";
inline constexpr const char* ARMOR_END = "-----END QEX ";
inline constexpr const char* ARMOR_SIGNED_BEGIN = "-----BEGIN QEX SIGNED MESSAGE-----";

// Size of a clear-text line piece, its terminator included.
inline constexpr std::size_t CLEAR_LINE_SIZE = 80;

// Writes infile as armor. outfile null: to standard output as one part, without the
// closing message. clearname non-null: a clear-signed message, the text of clearname
// followed by the signature packets of infile. key_listing: for a key block in one part,
// a listing of its keys precedes the BEGIN line. filename only appears in the verbose
// trace. 0; 1 when infile or clearname cannot be opened (nothing written); -1 on a write
// error (after its message; no armor file of the call is left). A break request ends the
// run between blocks of lines (on_break), likewise leaving no armor file of the call.
[[nodiscard]] int armor_file(const char* infile, const char* outfile, const char* filename,
                             const char* clearname, bool key_listing);

// Writes the packets of s.in (from its position to its end; it need not be able to seek
// far: only its first byte is read twice) as armor in one part onto s.out: the BEGIN
// line with the label of the first byte, the header lines, the data lines, the checksum
// and the END line, without the closing message. The names are for the verbose trace
// line. 0, or -1 after a write error's message; on a worker thread whose work was given
// up, -1 between blocks of lines (stop_requested), else a break request ends the run
// there.
[[nodiscard]] int armor_stream(const stage_streams& s);

// The name of part k of n: the decimal digits of k, as many as n has, overwrite the last
// characters of name ("report.asc", 2 of 5 gives "report.as2").
[[nodiscard]] std::string part_file_name(std::string_view name, int k, int n);

// Writes "=" and the 4 radix-64 characters of the 24-bit checksum, then a line end.
void write_checksum_line(std::uint32_t crc, std::FILE* out);

// Reads one line of clear text into buf (at most CLEAR_LINE_SIZE - 1 characters, always
// terminated). A line end is LF, CR or CR LF and is not stored. 1: a whole line was
// read; 0: the piece filled the buffer (the rest of the line follows) or the text ended
// without a line end; -1: the text had ended.
[[nodiscard]] int read_clear_line(char (&buf)[CLEAR_LINE_SIZE], std::FILE* in);

// Copies the rest of a line from in to out, without its line end. 1: a line end was
// reached; 0: the text ended.
[[nodiscard]] int copy_rest_of_line(std::FILE* in, std::FILE* out);

}  // namespace qex
