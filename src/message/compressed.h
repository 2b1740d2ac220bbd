#pragma once
// Compressed data packets (tag 0xa3, algorithm 1, a raw Deflate stream to the end of the
// file) and the table of file signatures by which data that is already compressed is
// recognised.

#include <cstddef>
#include <cstdint>

namespace qex {

// Deflate, the one compression algorithm written and accepted.
inline constexpr std::uint8_t COMPRESS_ALG_DEFLATE = 1;

// One entry of the compressed-file signature table.
struct compressed_format {
  const char* name;       // e.g. "PKZIP"
  const char* extension;  // e.g. ".zip"
};

inline constexpr int COMPRESSED_FORMAT_COUNT = 12;
// Bytes of a file's start that compressed_signature looks at.
inline constexpr std::size_t COMPRESSED_HEAD_SIZE = 8;

// The table entry of an index returned by compressed_signature (0..11).
const compressed_format& compressed_format_at(int index);

// The index (0..11) of the first table entry the 8 bytes match, or -1.
[[nodiscard]] int compressed_signature(const std::uint8_t head[COMPRESSED_HEAD_SIZE]);

// True unless the file's first 8 bytes match a table entry. A missing or short file
// counts as zeros in the missing places.
[[nodiscard]] bool is_compressible(const char* name);

// Writes a compressed data packet of the whole input into the output file. 0, or -1
// after a message (open, create or write failure).
[[nodiscard]] int squish_file(const char* infile, const char* outfile);

// Expands the compressed data packet of infile into outfile. 1 on success (the output
// holds further packets), or -1 after a message.
[[nodiscard]] int decompress_packet(const char* infile, const char* outfile);

}  // namespace qex
