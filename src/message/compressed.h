#pragma once
// Compressed data packets (tag 0xa3, algorithm 1, a raw Deflate stream to the end of the
// file).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "message/stage_files.h"

#include "base/exit_codes.h"
#include "compress/formats.h"

namespace qex {

// Deflate, the one compression algorithm written and accepted.
inline constexpr std::uint8_t COMPRESS_ALG_DEFLATE = 1;

// Failures of the compression code that carry an exit code of their own, returned after
// their message; the stages above pass them up unchanged.
inline constexpr int COMPRESSION_NO_MEMORY = -7;       // exit code 7
inline constexpr int COMPRESSION_CODEC_FAILED = -23;   // exit code 23
inline constexpr int DECOMPRESSION_WRITE_FAILED = -3;  // exit code 1

// The exit code of a stage that failed with status: the compression code's own for the
// three codes above, else otherwise.
[[nodiscard]] exit_code stage_exit_code(int status, exit_code otherwise);

// Writes the compressed data packet (tag, algorithm, the Deflate stream) of the whole of
// in onto out at its position. 0, COMPRESSION_NO_MEMORY or COMPRESSION_CODEC_FAILED.
[[nodiscard]] int write_compressed_packet(std::FILE* in, std::FILE* out);

// True unless the file's first 8 bytes match a table entry. A missing or short file
// counts as zeros in the missing places.
[[nodiscard]] bool is_compressible(const char* name);

// Writes a compressed data packet of in (from its position) onto out at its position.
// 0, -1 after a message (a write failure), or a compression failure code.
[[nodiscard]] int squish_file(std::FILE* in, std::FILE* out);
// squish_file from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int squish_file(const std::string& infile, const std::string& outfile);
[[nodiscard]] int squish_file(const stage_streams& s);

// Expands the compressed data packet at in's position into out. 1 on success (the output
// holds further packets), -1 after a message, or COMPRESSION_NO_MEMORY /
// DECOMPRESSION_WRITE_FAILED.
[[nodiscard]] int decompress_packet(std::FILE* in, std::FILE* out);
// decompress_packet from the file infile into the file outfile (see message/stage_files.h).
[[nodiscard]] int decompress_packet(const std::string& infile, const std::string& outfile);
[[nodiscard]] int decompress_packet(const stage_streams& s);

}  // namespace qex
