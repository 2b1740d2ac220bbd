#pragma once
// The Deflate codec behind compressed data packets: raw streams (no zlib or gzip
// wrapper), written with an 8192-byte window at level 5, read with bounded memory.

#include <cstdio>

namespace qex {

// What went wrong inside the codec, for compression_error_exit.
enum class compression_error { OUT_OF_MEMORY, CODEC };

// Compresses the whole of in (from offset 0, whatever its position) onto out at its
// current position. An empty input writes nothing. 0; every failure ends the run through
// compression_error_exit.
[[nodiscard]] int deflate_file(std::FILE* in, std::FILE* out);

// Inflate result for an empty or unwritable stream; any other nonzero result means the
// stream is corrupt or truncated.
inline constexpr int INFLATE_EMPTY_OR_SHORT_WRITE = -1;
inline constexpr int INFLATE_NO_BUFFERS = 4;
inline constexpr int INFLATE_CORRUPT = 1;

// Expands the raw Deflate stream that starts at in's current position into out. 0 when
// the final block was decoded and written; -1 when in holds nothing or the last write is
// short; 4 when the buffers cannot be had; another nonzero value for a corrupt or
// truncated stream. Bytes after the final block are left alone. Also accepts streams
// with a 32 KiB window. A short intermediate write ends the run with exit code 1; memory
// for the window ends it with exit code 7.
[[nodiscard]] int inflate_file(std::FILE* in, std::FILE* out);

// Prints the codec failure and ends the run: out of memory with exit code 7, any other
// codec error with exit code 23.
[[noreturn]] void compression_error_exit(compression_error kind);

}  // namespace qex
