#pragma once
// The Deflate codec behind compressed data packets: raw streams (no zlib or gzip
// wrapper), written with an 8192-byte window at level 5, read with bounded memory. Both
// directions end the run on a break request between input chunks (on_break). The
// codec's own memory, which holds plaintext, is wiped before it is released.

#include <cstddef>
#include <cstdio>

namespace qex {

// Failures of deflate_file. The codec prints nothing: the caller reports the failure.
inline constexpr int DEFLATE_CODEC_ERROR = -1;  // a codec error, a read or write failure
inline constexpr int DEFLATE_NO_MEMORY = -2;    // the codec's memory could not be had

// Large inputs are compressed in independent chunks of DEFLATE_CHUNK bytes on several
// threads, each chunk primed with the 8192 bytes of input before it (so that it loses
// little against one stream) and ended on a byte boundary, the pieces written in order
// as one stream. At most two chunks per worker are in memory at once. Inputs of at most
// DEFLATE_PARALLEL_MIN bytes, and machines with one core, use one stream on the calling
// thread. The workers never end the run: they look at the break request and stop, and
// the calling thread then throws run_interrupted once they have all finished.
inline constexpr std::size_t DEFLATE_CHUNK = 128 * 1024;
inline constexpr std::size_t DEFLATE_PARALLEL_MIN = 2 * DEFLATE_CHUNK;
inline constexpr unsigned DEFLATE_MAX_WORKERS = 16;  // bounds the memory on large machines

// Compresses the whole of in (from offset 0, whatever its position) onto out at its
// current position, on as many threads as the size and the machine allow. An empty input
// writes nothing. A stream that cannot seek (a pipe) is compressed from its position on,
// its size judged from what a read ahead finds. 0, DEFLATE_CODEC_ERROR or
// DEFLATE_NO_MEMORY.
[[nodiscard]] int deflate_file(std::FILE* in, std::FILE* out);

// The same with the number of threads given: 1 writes the single stream zlib makes in one
// pass at the fixed settings; more compress in chunks on that many workers whatever the
// input's size, but on no more than DEFLATE_MAX_WORKERS and one per chunk (an input of
// one chunk is one stream).
[[nodiscard]] int deflate_file(std::FILE* in, std::FILE* out, unsigned threads);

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
