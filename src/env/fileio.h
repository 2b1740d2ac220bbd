#pragma once
// File utilities: the registry of temporary files that every stage writes into, output
// naming and the overwrite question, ".bak" backups, file name handling, copies with
// text canonicalisation and character conversion, the standard streams, wiping, the
// text test and the home directory (QEXPATH).
//
// Names are returned as std::string; an empty string means "none". Messages go to the
// message stream unless stated otherwise.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/exit_codes.h"
#include "base/raii.h"

namespace qex {

// ---- temporary files ----------------------------------------------------------------

// Flags of tempfile. Callers pass 0 or a combination of TF_WIPE, TF_USE_TMP and
// TF_PRIVATE; TF_BUSY is set by the registry itself.
inline constexpr unsigned TF_WIPE = 1;     // held sensitive data: overwritten before removal
inline constexpr unsigned TF_BUSY = 2;     // slot in use
inline constexpr unsigned TF_USE_TMP = 4;  // create in the TMP directory, not the output's
// The file will become the secret ring or the random seed file: savetemp keeps it
// readable by the owner only (0600) instead of giving it the umask's mode.
inline constexpr unsigned TF_PRIVATE = 8;

inline constexpr std::size_t MAX_TEMP_FILES = 8;
inline constexpr std::size_t TEMP_BASE_NAME_MAX = 10;  // base of temporary names
inline constexpr std::size_t QEXPATH_MAX = 50;         // a longer QEXPATH is ignored
inline constexpr std::size_t FILE_NAME_MAX = 63;       // a file name typed at a prompt

// Creates a new empty file named <dir><base>.$NN (readable by the owner only, never
// through a symbolic link) and registers it. Returns its name, or none after a message
// when the registry is full, no number is free, or the file cannot be created even in
// the TMP directory.
[[nodiscard]] std::string tempfile(unsigned flags);
// The exit code of the last tempfile call that gave no name: FILE_USE when the file
// could not be created, FILE_ERROR when the registry was full or no number was free.
[[nodiscard]] exit_code tempfile_failure();

// Removes a registered temporary file (wiping it first under TF_WIPE) and frees its
// slot. A name that is not registered, or no longer has the temporary form, is left.
void rmtemp(const std::string& name);

// Gives the data of a temporary file its final name: the wanted name through
// resolve_output_name (which may ask), then a rename or a copy. The file gets the mode
// a newly created file gets under the umask (0600 under TF_PRIVATE). Returns the name
// the data now has, or none (the temporary file then stays registered).
[[nodiscard]] std::string savetemp(const std::string& name, const std::string& wanted);

// Replaces dest by the temporary file, keeping the old dest as the ".bak" file of its
// name. 0, or -1 (dest then still holds the old file).
[[nodiscard]] int save_with_backup(const std::string& temp_name, const std::string& dest);

// rmtemp of every registered file; called on every exit path.
void remove_all_temps();

// The TMP directory; an empty text means the current directory. A separator is added
// when the text does not end in one.
void set_temp_dir(std::string_view dir);

// Temporary files follow the output file: its directory and (up to 10 characters of)
// its base name. An empty name makes the output directory the TMP directory.
void set_output_dir(std::string_view output_name);

// The current directory texts (each empty or ending in a separator) and base name.
[[nodiscard]] const std::string& temp_dir();
[[nodiscard]] const std::string& output_dir();
[[nodiscard]] const std::string& temp_base_name();

// ---- output names and questions -----------------------------------------------------

// The name to write, or none: asks before an existing file is overwritten (in batch
// mode without FORCE: refused; with FORCE: replaced without a question) and lets the
// user type another name. return_at_once gives back a typed name without checking it
// again; delete_existing removes the existing file once overwriting is agreed.
[[nodiscard]] std::string resolve_output_name(const std::string& name, bool return_at_once,
                                              bool delete_existing);

// When the name lacks the extension and no file of the new name exists, asks whether
// it should be renamed; the new name on yes, else none. The caller renames.
[[nodiscard]] std::string offer_extension_rename(const std::string& name, std::string_view ext);

// Reads a yes/no answer from the console; default_answer ('y' or 'n') for an empty or
// unclear answer and in batch mode.
[[nodiscard]] bool ask_yes_no(char default_answer);

// ---- file names ---------------------------------------------------------------------

// True if something of that name exists (a symbolic link counts, dangling or not).
[[nodiscard]] bool path_exists(const std::string& path);
// True if the path is (or leads to) a regular file.
[[nodiscard]] bool is_plain_file(const std::string& path);
// The part after the last '\', then after the last '/', then after the last ':'.
[[nodiscard]] std::string path_tail(std::string_view name);
// Offset of path_tail within the name.
[[nodiscard]] std::size_t path_tail_offset(std::string_view name);
// ext strictly shorter than name and name ends with it (case-sensitive).
[[nodiscard]] bool ends_with_extension(std::string_view name, std::string_view ext);
// path_tail of the name holds no '.'.
[[nodiscard]] bool lacks_extension(std::string_view name);
// Unless the name lacks an extension, cuts it at its last '.'.
void strip_extension(std::string& name);
// Appends ext when the name lacks an extension.
void add_default_extension(std::string& name, std::string_view ext);
// strip_extension, then appends ext.
void replace_extension(std::string& name, std::string_view ext);
// The last '.' is followed by '$', two decimal digits and the end.
[[nodiscard]] bool looks_like_temp_name(std::string_view name);
// Every '\' becomes '/'.
void slashes_to_forward(std::string& name);
// file_name in the home directory: QEXPATH (ignored when over 50 characters) joined
// with '/', or file_name alone.
[[nodiscard]] std::string home_file_path(std::string_view file_name);

// ---- copying (0, or -1) -------------------------------------------------------------
//
// Every copy below except move_file looks at the user's break request before each block
// and ends the run there (on_break); the stages copy into registered temporary files,
// which the way out removes. move_file, the last step of handing over a result, finishes
// what it started.

// Character conversion of the copy routines (run.text_conversion); any other value
// converts nothing.
inline constexpr int CONV_NONE = 0;
inline constexpr int CONV_TO_INTERNAL = 1;
inline constexpr int CONV_TO_EXTERNAL = 2;

// Copies up to count bytes (fewer when the source ends first) with run.text_conversion.
// -1 on a short write.
[[nodiscard]] int copy_bytes(std::FILE* src, std::FILE* dst, std::uint32_t count);
// Seeks the source to position, then copy_bytes.
[[nodiscard]] int copy_bytes_from(std::FILE* src, std::FILE* dst, std::uint32_t count,
                                  long position);
// Up to count bytes of text into canonical form: CR LF in the source reads as LF, and
// every LF is written as CR LF (a lone CR is kept). With run.strip_trailing_spaces,
// spaces before a line end and at the end of the data are dropped.
[[nodiscard]] int copy_to_canonical_text(std::FILE* src, std::FILE* dst, std::uint32_t count);
// Up to count bytes of canonical text back to local text: every CR is dropped.
[[nodiscard]] int copy_from_canonical_text(std::FILE* src, std::FILE* dst, std::uint32_t count);
// Whole-file copy in binary.
[[nodiscard]] int copy_file_by_name(const std::string& src, const std::string& dst);
// Whole text file into canonical text, converted to the internal character set.
[[nodiscard]] int canonicalize_text_file(const std::string& src, const std::string& dst);
// Rename, or copy and wipe the source where a rename is impossible.
[[nodiscard]] int move_file(const std::string& src, const std::string& dst);
// Standard input into a new file; -1 also when reading standard input fails.
[[nodiscard]] int stdin_to_file(const std::string& dst);
// A file onto standard output; "Write error on stdout." when that fails.
[[nodiscard]] int file_to_stdout(const std::string& src);
// Flushes; after a write error prints "Disk full." (no space or quota) or "File write
// error." and returns -1; else 0.
[[nodiscard]] int check_write_error(std::FILE* stream);

// ---- other --------------------------------------------------------------------------

// Bytes from the current position to the end (at most 2^32 - 1); the position is kept.
[[nodiscard]] std::uint32_t bytes_remaining(std::FILE* stream);

// True when the first 512 bytes of the file look like text: not empty, not a known
// compressed format, and no control bytes other than 7..13, 26 and 27.
[[nodiscard]] bool looks_like_text_file(const std::string& name);

struct free_deleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using alloc_ptr = std::unique_ptr<std::uint8_t[], free_deleter>;

// Larger stream buffers (64 KiB each) for whole-file copies, owned by the caller so that
// the plaintext they held is cleared once the streams are closed. Declare before the
// streams, attach each right after opening it (either may be null).
class stream_buffers {
 public:
  stream_buffers() = default;
  stream_buffers(const stream_buffers&) = delete;
  stream_buffers& operator=(const stream_buffers&) = delete;
  ~stream_buffers() { wipe(m_bytes.get(), 2 * SIZE); }
  void attach(std::FILE* in, std::FILE* out) {
    if (!m_bytes) {
      m_bytes.reset(static_cast<char*>(std::malloc(2 * SIZE)));
    }
    if (m_bytes && in != nullptr) {
      std::setvbuf(in, m_bytes.get(), _IOFBF, SIZE);
    }
    if (m_bytes && out != nullptr) {
      std::setvbuf(out, m_bytes.get() + SIZE, _IOFBF, SIZE);
    }
  }

 private:
  static constexpr std::size_t SIZE = 64 * 1024;
  std::unique_ptr<char, free_deleter> m_bytes;
};

// size zeroed bytes (a size of 0 taken as 1); null after "Out of memory." on standard
// error.
[[nodiscard]] alloc_ptr alloc_zeroed(std::size_t size);

// Overwrites the named file in place over its whole length. -1 if it cannot be opened.
[[nodiscard]] int wipe_file(const std::string& name);

// Overwrites the whole file behind the stream with generated filler, from the start;
// leaves the stream at the end of what was written.
void overwrite_stream(std::FILE* stream);

}  // namespace qex
