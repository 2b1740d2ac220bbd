#pragma once
// Copies between files and streams: bytes as they are, text into and out of canonical
// form with character conversion, whole files by name, the standard streams; the write
// check after a copy, the text test, and the larger stream buffers of whole-file copies.
//
// The copy routines return 0, or -1. Messages go to the message stream unless stated
// otherwise. Every copy except move_file looks at the user's break request before each
// block and ends the run there (on_break), or, on a worker thread, ends the copy with -1
// (stop_requested); what the stages write goes into pipes and registered temporary
// files, which the way out removes. move_file, the last step of handing over a result,
// finishes what it started.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <optional>

#include "base/raii.h"
#include "crypto/md5.h"
#include "env/memory.h"

namespace qex {

// Character conversions of the text copies; any other value converts nothing.
inline constexpr int CONV_NONE = 0;
inline constexpr int CONV_TO_INTERNAL = 1;  // local character set to the internal one
inline constexpr int CONV_TO_EXTERNAL = 2;  // internal character set to the local one

// How one text copy treats the bytes it moves.
struct text_copy_options {
  int conversion = CONV_NONE;
  // copy_to_canonical_text only: spaces before a line end and at the end of the data
  // are dropped.
  bool strip_trailing_spaces = false;
  // When given, every byte read from the source goes into it as read (before any
  // conversion). A write that fails does not end the digest: the rest of the count is
  // still read and digested (not written), and the copy's result is -1.
  md5_context* digest = nullptr;
};

// Copies up to count bytes as they are (fewer when the source ends first). -1 on a short
// write.
[[nodiscard]] int copy_bytes(std::FILE* src, std::FILE* dst, std::uint32_t count);
// The same for any count, each byte also digested when digest is given (as in
// text_copy_options).
[[nodiscard]] int copy_bytes_digested(std::FILE* src, std::FILE* dst, std::uint64_t count,
                                      md5_context* digest);
// Seeks the source to position, then copy_bytes.
[[nodiscard]] int copy_bytes_from(std::FILE* src, std::FILE* dst, std::uint32_t count,
                                  long position);
// Up to count bytes of text into canonical form, after the options' conversion: CR LF in
// the source reads as LF, and every LF is written as CR LF (a lone CR is kept).
[[nodiscard]] int copy_to_canonical_text(std::FILE* src, std::FILE* dst, std::uint32_t count,
                                         const text_copy_options& options);
// Up to count bytes of canonical text back to local text, after the options' conversion:
// every CR is dropped.
[[nodiscard]] int copy_from_canonical_text(std::FILE* src, std::FILE* dst, std::uint32_t count,
                                           const text_copy_options& options);
// The length copy_to_canonical_text would write for up to count bytes of src (read
// through to find it).
[[nodiscard]] std::uint64_t canonical_text_length(std::FILE* src, std::uint64_t count,
                                                  const text_copy_options& options);
// The canonical form of a whole text file (copy_to_canonical_text with the options,
// which take no digest), made as it is read: a read-only stream over the file that goes
// back to its start and to any other position (by reading again from the start, so a
// seek may cost a pass over the file; the length is known once it has been read to its
// end). The file holds plaintext and never goes to disk in this form. Null when the file
// cannot be opened (errno says why).
[[nodiscard]] file_ptr open_canonical_text(const std::string& name,
                                           const text_copy_options& options);
// Whole-file copy in binary.
[[nodiscard]] int copy_file_by_name(const std::string& src, const std::string& dst);
// Whole text file into canonical text, converted to the internal character set, with or
// without trailing spaces.
[[nodiscard]] int canonicalize_text_file(const std::string& src, const std::string& dst,
                                         bool strip_trailing_spaces);
// Rename, or copy and wipe the source where a rename is impossible (the copy is made
// without following a symbolic link in the target's place); a failed copy leaves no
// partial copy behind. A FIFO or device at dst is copied into and never renamed over or
// removed; so is a link to a regular file when through_link says that this output, link
// and all, was agreed to (resolve_output_name asked). On failure errno holds the first
// reason.
[[nodiscard]] int move_file(const std::string& src, const std::string& dst,
                            bool through_link = false);
// move_file, and a copy gets exactly the given mode (a rename keeps the file's own).
[[nodiscard]] int move_file_with_mode(const std::string& src, const std::string& dst, mode_t mode,
                                      bool through_link = false);
// Opens an output that is written in place (output_target LINKED or DEVICE): what is
// there is written into (through a link), never created, renamed over or removed. Null
// when it cannot be opened.
[[nodiscard]] file_ptr open_in_place(const std::string& name);
// Creates (or empties) an output file the user asked for, in binary, never through a
// symbolic link in its place (ask resolve_output_name first). Null when it cannot.
[[nodiscard]] file_ptr create_output_stream(const std::string& name);
// Standard input into a new file; -1 also when reading standard input fails.
[[nodiscard]] int stdin_to_file(const std::string& dst);
// A file that can be read only once (a FIFO, a character device) from its start to its
// end into a new file. On failure errno holds the reason.
[[nodiscard]] int read_once_to_file(const std::string& src, const std::string& dst);
// A file onto standard output; "Write error on stdout." when that fails.
[[nodiscard]] int file_to_stdout(const std::string& src);
// Flushes; after a write error prints "Disk full." (no space or quota) or "File write
// error." and returns -1; else 0.
[[nodiscard]] int check_write_error(std::FILE* stream);

// Bytes from the current position to the end (at most 2^32 - 1); the position is kept.
[[nodiscard]] std::uint32_t bytes_remaining(std::FILE* stream);
// The same, however many there are: for telling whether data fits a 32-bit length.
[[nodiscard]] std::uint64_t bytes_to_end(std::FILE* stream);
// The same when the stream can tell (a file); none for one that cannot (a pipe).
[[nodiscard]] std::optional<std::uint64_t> bytes_to_end_if_known(std::FILE* stream);

// True when the first 512 bytes of the file look like text: not empty, not a known
// compressed format, and no control bytes other than 7..13, 26 and 27.
[[nodiscard]] bool looks_like_text_file(const std::string& name);

// Larger stream buffers (64 KiB each) for whole-file copies, owned by the caller so that
// the plaintext they held is cleared once the streams are closed. Declare before the
// streams, attach each right after opening it (either may be null). The buffers are a
// mapping of their own, of which only the pages ever used are cleared and given back: a
// small file costs a page or two, not the whole 128 KiB.
class stream_buffers {
 public:
  stream_buffers() = default;
  stream_buffers(const stream_buffers&) = delete;
  stream_buffers& operator=(const stream_buffers&) = delete;
  ~stream_buffers();
  void attach(std::FILE* in, std::FILE* out);

 private:
  static constexpr std::size_t SIZE = 64 * 1024;
  char* m_bytes = nullptr;
};

}  // namespace qex
