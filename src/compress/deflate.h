#pragma once
// The Deflate codec behind compressed data packets: raw streams (no zlib or gzip
// wrapper), written with an 8192-byte window at level 5, read with bounded memory. Both
// directions end the run on a break request between input chunks (on_break).

#include <cstdio>

namespace qex {

// Failures of deflate_file. The codec prints nothing: the caller reports the failure.
inline constexpr int DEFLATE_CODEC_ERROR = -1;   // a codec error, a read or write failure
inline constexpr int DEFLATE_NO_MEMORY = -2;     // the codec's memory could not be had

// Compresses the whole of in (from offset 0, whatever its position) onto out at its
// current position. An empty input writes nothing. 0, DEFLATE_CODEC_ERROR or
// DEFLATE_NO_MEMORY.
[[nodiscard]] int deflate_file(std::FILE* in, std::FILE* out);

// Inflate result for an empty or unwritable stream; any other nonzero result means the
// stream is corrupt or truncated.
inline constexpr int INFLATE_EMPTY_OR_SHORT_WRITE = -1;
inline constexpr int INFLATE_NO_BUFFERS = 4;
inline constexpr int INFLATE_CORRUPT = 1;
inline constexpr int INFLATE_NO_MEMORY = 7;    // memory for the window could not be had
inline constexpr int INFLATE_WRITE_ERROR = 8;  // an intermediate write fell short

// Expands the raw Deflate stream that starts at in's current position into out. 0 when
// the final block was decoded and written; -1 when in holds nothing or the last write is
// short; 4 when the buffers cannot be had; INFLATE_WRITE_ERROR when an intermediate write
// falls short; INFLATE_NO_MEMORY when the window's memory cannot be had; another nonzero
// value for a corrupt or truncated stream. Bytes after the final block are left alone.
// Also accepts streams with a 32 KiB window.
[[nodiscard]] int inflate_file(std::FILE* in, std::FILE* out);

}  // namespace qex
