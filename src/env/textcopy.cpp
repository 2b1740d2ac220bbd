#include "env/textcopy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/process_state.h"
#include "base/translate.h"
#include "compress/formats.h"
#include "env/charset.h"
#include "env/paths.h"
#include "env/tempfiles.h"
#include "env/wipe.h"
#include "platform/hardening.h"
#include "platform/signals.h"

namespace qex {

namespace {

// The copy buffers of one copy. They may hold plaintext: they live in a wiped<> on the
// copy's stack, cleared on every path out.
constexpr std::size_t IN_BLOCK = 4096;
constexpr std::size_t OUT_BLOCK = 8192;
constexpr std::size_t STREAM_BLOCK = 512;

struct copy_buffers {
  std::uint8_t in[IN_BLOCK];
  std::uint8_t out[OUT_BLOCK];
};

bool verbose() {
  return settings.verbose_mode;
}

// ---- character conversion ---------------------------------------------------------------

// The conversion as a byte table; false when it changes nothing.
bool conversion_table(int conversion, std::array<std::uint8_t, 256>& table) {
  unsigned char (*convert)(unsigned char) = nullptr;
  if (conversion == CONV_TO_INTERNAL) {
    convert = to_internal_char;
  } else if (conversion == CONV_TO_EXTERNAL) {
    convert = to_external_char;
  } else {
    return false;
  }
  bool changes = false;
  for (unsigned c = 0; c < 256; ++c) {
    table[c] = c < 128 ? static_cast<std::uint8_t>(c) : convert(static_cast<unsigned char>(c));
    changes = changes || table[c] != c;
  }
  return changes;
}

// ---- the copy loop ----------------------------------------------------------------------

enum class copy_kind { bytes, to_canonical, from_canonical };

// Where a copy's output goes: a stream, or something else that takes bytes (the
// counting of a canonical length, the canonical text reader's queue).
struct byte_sink {
  bool (*put)(void* context, const std::uint8_t* p, std::size_t n);
  void* context;
  bool write(const std::uint8_t* p, std::size_t n) const { return put(context, p, n); }
};

bool put_to_stream(void* f, const std::uint8_t* p, std::size_t n) {
  return std::fwrite(p, 1, n, static_cast<std::FILE*>(f)) == n;
}

byte_sink stream_sink(std::FILE* f) {
  return {put_to_stream, f};
}

bool count_bytes(void* counter, const std::uint8_t*, std::size_t n) {
  *static_cast<std::uint64_t*>(counter) += n;
  return true;
}

// Output side of one copy: collects bytes in the output buffer and writes whole buffers.
class block_writer {
 public:
  block_writer(byte_sink dst, std::uint8_t (&buffer)[OUT_BLOCK]) : m_dst(dst), m_buffer(buffer) {}
  bool failed() const { return m_failed; }
  std::size_t room() const { return OUT_BLOCK - m_len; }
  void put(const std::uint8_t* p, std::size_t n) {
    while (n != 0) {
      if (m_len == OUT_BLOCK) {
        flush();
      }
      const std::size_t k = std::min(n, OUT_BLOCK - m_len);
      std::memcpy(m_buffer + m_len, p, k);
      m_len += k;
      p += k;
      n -= k;
    }
  }
  void put_crlf() {
    if (room() < 2) {
      flush();
    }
    m_buffer[m_len] = '\r';
    m_buffer[m_len + 1] = '\n';
    m_len += 2;
  }
  void put_byte(std::uint8_t c) {
    if (m_len == OUT_BLOCK) {
      flush();
    }
    m_buffer[m_len++] = c;
  }
  // Writes count spaces in pieces, however many there are.
  void put_spaces(std::uint32_t count) {
    while (count != 0) {
      if (m_len == OUT_BLOCK) {
        flush();
      }
      const std::size_t k = std::min<std::size_t>(count, OUT_BLOCK - m_len);
      std::memset(m_buffer + m_len, ' ', k);
      m_len += k;
      count -= static_cast<std::uint32_t>(k);
    }
  }
  void flush() {
    if (m_len != 0 && !m_failed) {
      if (!m_dst.write(m_buffer, m_len)) {
        m_failed = true;
      }
    }
    m_len = 0;
  }

 private:
  byte_sink m_dst;
  std::uint8_t (&m_buffer)[OUT_BLOCK];
  std::size_t m_len = 0;
  bool m_failed = false;
};

// Canonical text state carried from one block to the next.
struct canon_state {
  bool pending_cr = false;   // a CR whose next byte is not yet known
  std::uint32_t spaces = 0;  // held-back spaces (stripping only)
};

// Canonical text without stripping: spans between line ends are copied whole.
void canon_block(block_writer& out, const std::uint8_t* p, std::size_t n, canon_state& st) {
  const std::uint8_t* end = p + n;
  if (st.pending_cr) {
    st.pending_cr = false;
    if (*p != '\n') {
      out.put_byte('\r');
    }
  }
  while (p != end) {
    const auto* lf =
        static_cast<const std::uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) {
      std::size_t len = static_cast<std::size_t>(end - p);
      if (end[-1] == '\r') {
        st.pending_cr = true;
        --len;
      }
      out.put(p, len);
      return;
    }
    std::size_t len = static_cast<std::size_t>(lf - p);
    if (len != 0 && lf[-1] == '\r') {
      --len;  // CR LF reads as one line end
    }
    out.put(p, len);
    out.put_crlf();
    p = lf + 1;
  }
}

// Length of p[0..n) without its trailing spaces.
std::size_t without_trailing_spaces(const std::uint8_t* p, std::size_t n) {
  while (n != 0 && p[n - 1] == ' ') {
    --n;
  }
  return n;
}

// Canonical text with trailing blanks dropped. Spaces at the end of what has been seen
// are held back (st.spaces) until the next byte shows whether a line end follows; a
// line's other bytes are copied as one span.
void canon_strip_block(block_writer& out, const std::uint8_t* p, std::size_t n, canon_state& st) {
  const std::uint8_t* end = p + n;
  if (st.pending_cr) {
    st.pending_cr = false;
    if (*p == '\n') {
      st.spaces = 0;
      out.put_crlf();
      ++p;
    } else {
      out.put_spaces(st.spaces);
      st.spaces = 0;
      out.put_byte('\r');
    }
  }
  while (p != end) {
    const auto* lf =
        static_cast<const std::uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf != nullptr) {
      std::size_t len = static_cast<std::size_t>(lf - p);
      if (len != 0 && lf[-1] == '\r') {
        --len;  // CR LF reads as one line end
      }
      len = without_trailing_spaces(p, len);
      if (len != 0) {
        out.put_spaces(st.spaces);
        out.put(p, len);
      }
      st.spaces = 0;
      out.put_crlf();
      p = lf + 1;
      continue;
    }
    // The rest of the block holds no line end: keep back its trailing spaces, and a
    // final CR together with the spaces before it.
    std::size_t len = static_cast<std::size_t>(end - p);
    if (end[-1] == '\r') {
      st.pending_cr = true;
      --len;
    }
    const std::size_t core = without_trailing_spaces(p, len);
    if (core != 0) {
      out.put_spaces(st.spaces);
      out.put(p, core);
      st.spaces = 0;
    }
    st.spaces += static_cast<std::uint32_t>(len - core);
    return;
  }
}

// Canonical text back to local text: CRs dropped.
void decanon_block(block_writer& out, const std::uint8_t* p, std::size_t n) {
  const std::uint8_t* end = p + n;
  while (p != end) {
    const auto* cr =
        static_cast<const std::uint8_t*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
    if (cr == nullptr) {
      out.put(p, static_cast<std::size_t>(end - p));
      return;
    }
    out.put(p, static_cast<std::size_t>(cr - p));
    p = cr + 1;
  }
}

// Whether a copy may be cut short by the user's break.
enum class break_policy { stop, finish };

// Ends canonical text the way the block loop does at the end of its data: a CR that ends
// the data is a lone CR; held-back spaces before it still count.
void end_canonical(block_writer& out, const canon_state& st) {
  if (st.pending_cr) {
    out.put_spaces(st.spaces);
    out.put_byte('\r');
    out.flush();
  }
}

// The block loop shared by the copy routines: read up to 4096 bytes of the remaining
// count, digest them when asked, convert, transform, write; stop at the end of the source
// or of the count. A stage's copy looks at the break request before every block, so that
// a large file does not keep the run going after the user asked it to stop; the final
// move of a result (move_file) finishes what it started. A copy that digests what it
// reads goes on reading and digesting after a failed write (the digest is of the source,
// whatever became of the copy); the result is still -1.
int copy_loop(std::FILE* src, byte_sink dst, std::uint64_t count, copy_kind kind,
              const text_copy_options& options, break_policy when_asked = break_policy::stop) {
  wiped<copy_buffers> buffers;
  std::uint8_t* const in_buffer = buffers->in;
  std::array<std::uint8_t, 256> table;
  const bool convert = conversion_table(options.conversion, table);
  block_writer out(dst, buffers->out);
  canon_state st;
  const bool strip = options.strip_trailing_spaces;
  bool write_failed = false;
  for (;;) {
    if (when_asked == break_policy::stop && stop_requested()) {
      return -1;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, IN_BLOCK));
    const std::size_t got = want == 0 ? 0 : std::fread(in_buffer, 1, want, src);
    if (got == 0) {
      break;
    }
    if (options.digest != nullptr) {
      md5_update(*options.digest, in_buffer, got);
    }
    if (!write_failed) {
      if (convert) {
        for (std::size_t i = 0; i < got; ++i) {
          in_buffer[i] = table[in_buffer[i]];
        }
      }
      switch (kind) {
        case copy_kind::bytes:
          if (!dst.write(in_buffer, got)) {
            write_failed = true;
          }
          break;
        case copy_kind::to_canonical:
          if (strip) {
            canon_strip_block(out, in_buffer, got, st);
          } else {
            canon_block(out, in_buffer, got, st);
          }
          out.flush();
          break;
        case copy_kind::from_canonical:
          decanon_block(out, in_buffer, got);
          out.flush();
          break;
      }
      write_failed = write_failed || out.failed();
      if (write_failed && options.digest == nullptr) {
        return -1;
      }
    }
    count -= got;
    if (got < IN_BLOCK) {
      break;
    }
  }
  if (write_failed) {
    return -1;
  }
  if (kind == copy_kind::to_canonical) {
    end_canonical(out, st);
  }
  return out.failed() ? -1 : 0;
}

int copy_loop(std::FILE* src, std::FILE* dst, std::uint64_t count, copy_kind kind,
              const text_copy_options& options, break_policy when_asked = break_policy::stop) {
  return copy_loop(src, stream_sink(dst), count, kind, options, when_asked);
}

// The length of a stream opened at its start, found by seeking to its end.
std::uint64_t stream_length(std::FILE* f) {
  if (::fseeko(f, 0, SEEK_END) != 0) {
    return 0;
  }
  const off_t len = ::ftello(f);
  ::fseeko(f, 0, SEEK_SET);
  return len > 0 ? static_cast<std::uint64_t>(len) : 0;
}

// Opens a file by name without following a symbolic link in its place; with a mode, a
// file it creates or empties gets exactly that mode.
file_ptr open_no_follow(const std::string& name, int flags, const char* stdio_mode,
                        const mode_t* mode) {
  const int fd =
      ::open(name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode != nullptr ? *mode : 0666);
  if (fd < 0) {
    return nullptr;
  }
  if (mode != nullptr && ::fchmod(fd, *mode) != 0) {
    ::close(fd);
    return nullptr;
  }
  file_ptr f(::fdopen(fd, stdio_mode));
  if (!f) {
    ::close(fd);
  }
  return f;
}

}  // namespace

file_ptr open_in_place(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  file_ptr f(::fdopen(fd, "wb"));
  if (!f) {
    ::close(fd);
  }
  return f;
}

namespace {

file_ptr open_for_writing(const std::string& name, const mode_t* mode) {
  return open_no_follow(name, O_WRONLY | O_CREAT | O_TRUNC, "wb", mode);
}

// A copy gets exactly *mode when it is given, else the mode of a new file. On failure
// errno tells the first reason.
int move_or_copy(const std::string& src, const std::string& dst, const mode_t* mode,
                 bool through_link) {
  // A FIFO or device is always written into; a link to a file only when the caller says
  // that this output, link and all, was agreed to.
  const output_target target = output_target_of(dst);
  const bool in_place =
      target == output_target::DEVICE || (through_link && target == output_target::LINKED);
  if (!in_place && std::rename(src.c_str(), dst.c_str()) == 0) {
    return 0;
  }
  stream_buffers buffers;
  file_ptr in = open_stage_stream(src, "rb");
  if (!in) {
    return -1;
  }
  // A target written in place (agreed to as such) is written through what stands there;
  // any other is created, never written through a link in its place.
  file_ptr out = in_place ? open_in_place(dst) : open_for_writing(dst, mode);
  if (!out) {
    return -1;
  }
  buffers.attach(in.get(), out.get());
  int status = copy_loop(in.get(), out.get(), stream_length(in.get()), copy_kind::bytes, {},
                         break_policy::finish);
  int err = errno;
  if (check_write_error(out.get()) != 0) {
    status = -1;
    err = errno;
  }
  if (status == 0) {
    // The copy is complete on disk before the source is destroyed.
    if (out.close() != 0) {
      status = -1;
      err = errno;
    }
  }
  in.reset();
  if (status == 0) {
    if (file_ptr old = open_stage_stream(src, "r+b")) {
      (void)overwrite_stream(old.get());
    }
    std::remove(src.c_str());
    return 0;
  }
  if (in_place) {
    // In a file behind a link the partial copy is overwritten and cut to nothing, the
    // link left as it was; a device or FIFO keeps what it was given.
    if (output_target_of(dst) == output_target::LINKED) {
      out.reset();
      if (file_ptr partial{std::fopen(dst.c_str(), "r+b")}) {
        (void)overwrite_stream(partial.get());
      }
      (void)::truncate(dst.c_str(), 0);
    }
  } else {
    // The partial copy is the file made above: overwritten through its own stream, or,
    // when closing that failed, reopened without following a link.
    if (!out) {
      out = open_no_follow(dst, O_RDWR, "r+b", nullptr);
    }
    if (out) {
      (void)overwrite_stream(out.get());
      out.reset();
      std::remove(dst.c_str());
    }
  }
  errno = err;
  return -1;
}

int copy_by_name(const std::string& src, const std::string& dst, copy_kind kind,
                 const text_copy_options& options) {
  stream_buffers buffers;
  file_ptr in = open_stage_stream(src, "rb");
  if (!in) {
    return -1;
  }
  file_ptr out = open_stage_stream(dst, "wb");
  if (!out) {
    return -1;
  }
  buffers.attach(in.get(), out.get());
  int status = copy_loop(in.get(), out.get(), stream_length(in.get()), kind, options);
  if (check_write_error(out.get()) != 0) {
    status = -1;
  }
  if (out.close() != 0) {
    status = -1;
  }
  return status;
}

// The standard streams are copied in small reads to their end; -1 on a short write or
// when reading fails (a read error is no end of the data). The break request is looked
// at before every block, and once more when a read came back short: a read cut short
// by the break signal ends the run rather than the data.
int copy_to_end_in_small_blocks(std::FILE* in, std::FILE* out) {
  wiped<std::uint8_t[STREAM_BLOCK]> buffer;
  std::size_t n;
  for (;;) {
    check_break();
    n = std::fread(*buffer, 1, STREAM_BLOCK, in);
    if (n == 0) {
      break;
    }
    if (std::fwrite(*buffer, 1, n, out) != n) {
      check_break();
      return -1;
    }
  }
  check_break();
  return std::ferror(in) != 0 ? -1 : 0;
}

}  // namespace

int copy_bytes(std::FILE* src, std::FILE* dst, std::uint32_t count) {
  return copy_loop(src, dst, count, copy_kind::bytes, {});
}

int copy_bytes_digested(std::FILE* src, std::FILE* dst, std::uint64_t count, md5_context* digest) {
  return copy_loop(src, dst, count, copy_kind::bytes, {.digest = digest});
}

std::uint64_t canonical_text_length(std::FILE* src, std::uint64_t count,
                                    const text_copy_options& options) {
  std::uint64_t length = 0;
  text_copy_options counted = options;
  counted.digest = nullptr;
  (void)copy_loop(src, byte_sink{count_bytes, &length}, count, copy_kind::to_canonical, counted);
  return length;
}

int copy_bytes_from(std::FILE* src, std::FILE* dst, std::uint32_t count, long position) {
  if (std::fseek(src, position, SEEK_SET) != 0) {
    return -1;
  }
  return copy_bytes(src, dst, count);
}

int copy_to_canonical_text(std::FILE* src, std::FILE* dst, std::uint32_t count,
                           const text_copy_options& options) {
  return copy_loop(src, dst, count, copy_kind::to_canonical, options);
}

int copy_from_canonical_text(std::FILE* src, std::FILE* dst, std::uint32_t count,
                             const text_copy_options& options) {
  return copy_loop(src, dst, count, copy_kind::from_canonical, options);
}

int copy_file_by_name(const std::string& src, const std::string& dst) {
  return copy_by_name(src, dst, copy_kind::bytes, {});
}

int canonicalize_text_file(const std::string& src, const std::string& dst,
                           bool strip_trailing_spaces) {
  const text_copy_options options{.conversion = CONV_TO_INTERNAL,
                                  .strip_trailing_spaces = strip_trailing_spaces};
  return copy_by_name(src, dst, copy_kind::to_canonical, options);
}

int move_file(const std::string& src, const std::string& dst, bool through_link) {
  return move_or_copy(src, dst, nullptr, through_link);
}

int move_file_with_mode(const std::string& src, const std::string& dst, mode_t mode,
                        bool through_link) {
  return move_or_copy(src, dst, &mode, through_link);
}

file_ptr create_output_stream(const std::string& name) {
  return open_for_writing(name, nullptr);
}

int stdin_to_file(const std::string& dst) {
  if (verbose()) {
    std::fprintf(run.message_stream, "writing stdin to file %s\n", dst.c_str());
  }
  file_ptr out = open_stage_stream(dst, "wb");
  if (!out) {
    return -1;
  }
  int status = copy_to_end_in_small_blocks(stdin, out.get());
  wipe_standard_buffer(stdin);
  if (check_write_error(out.get()) != 0) {
    status = -1;
  }
  if (out.close() != 0) {
    status = -1;
  }
  return status;
}

int read_once_to_file(const std::string& src, const std::string& dst) {
  if (verbose()) {
    std::fprintf(run.message_stream, "writing %s to file %s\n", src.c_str(), dst.c_str());
  }
  stream_buffers buffers;  // cleared once the streams are closed: they held plaintext
  file_ptr in(std::fopen(src.c_str(), "rb"));
  if (!in) {
    return -1;
  }
  file_ptr out(std::fopen(dst.c_str(), "wb"));
  if (!out) {
    return -1;
  }
  buffers.attach(in.get(), out.get());
  int status = copy_to_end_in_small_blocks(in.get(), out.get());
  int err = errno;
  if (std::ferror(in.get()) != 0) {
    status = -1;
  }
  if (check_write_error(out.get()) != 0) {
    status = -1;
    err = errno;
  }
  if (out.close() != 0 && status == 0) {
    status = -1;
    err = errno;
  }
  errno = err;
  return status;
}

int file_to_stdout(const std::string& src) {
  if (verbose()) {
    std::fprintf(run.message_stream, "writing file %s to stdout\n", src.c_str());
  }
  file_ptr in = open_stage_stream(src, "rb");
  if (!in) {
    return -1;
  }
  int status = copy_to_end_in_small_blocks(in.get(), stdout);
  in.reset();
  std::fflush(stdout);
  wipe_standard_buffer(stdout);
  if (std::ferror(stdout)) {
    msgf("\aWrite error on stdout.\n");
    status = -1;
  }
  return status;
}

int check_write_error(std::FILE* stream) {
  std::fflush(stream);
  if (!std::ferror(stream)) {
    return 0;
  }
  if (errno == ENOSPC || errno == EDQUOT) {
    msgf("\nDisk full.\n");
  } else {
    msgf("\nFile write error.\n");
  }
  return -1;
}

std::uint64_t bytes_to_end(std::FILE* stream) {
  const off_t here = ::ftello(stream);
  if (here < 0 || ::fseeko(stream, 0, SEEK_END) != 0) {
    return 0;
  }
  const off_t end = ::ftello(stream);
  ::fseeko(stream, here, SEEK_SET);
  return end > here ? static_cast<std::uint64_t>(end - here) : 0;
}

std::optional<std::uint64_t> bytes_to_end_if_known(std::FILE* stream) {
  const off_t here = ::ftello(stream);
  if (here < 0 || ::fseeko(stream, 0, SEEK_END) != 0) {
    std::clearerr(stream);
    return std::nullopt;
  }
  const off_t end = ::ftello(stream);
  ::fseeko(stream, here, SEEK_SET);
  return end > here ? static_cast<std::uint64_t>(end - here) : 0;
}

std::uint32_t bytes_remaining(std::FILE* stream) {
  const std::uint64_t left = bytes_to_end(stream);
  return left > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(left);
}

bool looks_like_text_file(const std::string& name) {
  std::uint8_t head[512];
  std::size_t n;
  {
    file_ptr f = open_stage_stream(name, "rb");
    if (!f) {
      return false;
    }
    n = std::fread(head, 1, sizeof head, f.get());
  }
  if (n == 0) {
    return false;
  }
  // An archive may start with bytes that pass the byte test below.
  std::uint8_t sig[COMPRESSED_HEAD_SIZE] = {};
  std::memcpy(sig, head, std::min(n, sizeof sig));
  if (compressed_signature(sig) >= 0) {
    wipe(head, sizeof head);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t c = head[i];
    if (c < 7 || (c > 13 && c < 32 && c != 26 && c != 27)) {
      wipe(head, sizeof head);
      return false;
    }
  }
  wipe(head, sizeof head);
  return true;
}

// ---- canonical text made as it is read -----------------------------------------------

namespace {

class canonical_reader {
 public:
  canonical_reader(file_ptr src, const text_copy_options& options)
      : m_src(std::move(src)), m_options(options) {
    m_options.digest = nullptr;
    m_convert = conversion_table(m_options.conversion, m_table);
  }

  ssize_t read(char* buf, std::size_t size) {
    if (m_target != m_position && !move_to(m_target)) {
      return -1;
    }
    while (m_at == m_pending.size()) {
      m_pending.clear();
      m_at = 0;
      if (!produce()) {
        return std::ferror(m_src.get()) != 0 ? -1 : 0;
      }
    }
    const std::size_t n = std::min(size, m_pending.size() - m_at);
    std::memcpy(buf, m_pending.data() + m_at, n);
    m_at += n;
    m_position += n;
    m_target = m_position;
    return static_cast<ssize_t>(n);
  }

  // A seek only notes where the next read starts; the stream moves there (reading from
  // the start when it has to go back) when that read comes. So telling the length of
  // what is left (to the end and back) costs one pass the first time and none after.
  int seek(off64_t* offset, int whence) {
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) {
      base = m_target;
    } else if (whence == SEEK_END) {
      if (!m_total && (!move_to(UINT64_MAX) || !m_total)) {
        return -1;
      }
      base = *m_total;
    } else if (whence != SEEK_SET) {
      errno = EINVAL;
      return -1;
    }
    const std::int64_t target = static_cast<std::int64_t>(base) + *offset;
    if (target < 0 || (m_total && static_cast<std::uint64_t>(target) > *m_total)) {
      errno = EINVAL;
      return -1;
    }
    m_target = static_cast<std::uint64_t>(target);
    *offset = target;
    return 0;
  }

 private:
  // Makes the next piece of canonical text; false at the end of the file.
  bool produce() {
    if (m_ended) {
      return false;
    }
    const byte_sink sink{append, this};
    block_writer out(sink, m_buffers->out);
    const std::size_t got = std::fread(m_buffers->in, 1, IN_BLOCK, m_src.get());
    if (got == 0) {
      end_canonical(out, m_state);
      m_ended = true;
      if (std::ferror(m_src.get()) == 0) {
        m_total = m_position + m_pending.size();
      }
      return !m_pending.empty();
    }
    if (m_convert) {
      for (std::size_t i = 0; i < got; ++i) {
        m_buffers->in[i] = m_table[m_buffers->in[i]];
      }
    }
    if (m_options.strip_trailing_spaces) {
      canon_strip_block(out, m_buffers->in, got, m_state);
    } else {
      canon_block(out, m_buffers->in, got, m_state);
    }
    out.flush();
    return true;
  }
  static bool append(void* self, const std::uint8_t* p, std::size_t n) {
    auto& pending = static_cast<canonical_reader*>(self)->m_pending;
    pending.insert(pending.end(), p, p + n);
    return true;
  }
  // Goes to position to (reading from the start when it lies behind), or to the end
  // when that comes first; false on a read error.
  bool move_to(std::uint64_t to) {
    if (to < m_position) {
      restart();
    }
    while (m_position < to) {
      if (m_at == m_pending.size()) {
        m_pending.clear();
        m_at = 0;
        if (!produce()) {
          break;
        }
        continue;
      }
      const auto n = static_cast<std::size_t>(
          std::min<std::uint64_t>(to - m_position, m_pending.size() - m_at));
      m_at += n;
      m_position += n;
    }
    m_target = m_position;
    return std::ferror(m_src.get()) == 0;
  }
  void restart() {
    std::rewind(m_src.get());
    m_state = canon_state{};
    wipe(m_pending.data(), m_pending.size());
    m_pending.clear();
    m_at = 0;
    m_position = 0;
    m_ended = false;
  }

  file_ptr m_src;
  text_copy_options m_options;
  std::array<std::uint8_t, 256> m_table{};
  bool m_convert = false;
  canon_state m_state;
  wiped<copy_buffers> m_buffers;
  secure_vector<std::uint8_t> m_pending;  // made, not yet read
  std::size_t m_at = 0;
  std::uint64_t m_position = 0;          // bytes of canonical text made and passed
  std::uint64_t m_target = 0;            // where the next read starts
  std::optional<std::uint64_t> m_total;  // the whole length, once the end was reached
  bool m_ended = false;
};

ssize_t canonical_read(void* cookie, char* buf, std::size_t size) {
  return static_cast<canonical_reader*>(cookie)->read(buf, size);
}

int canonical_seek(void* cookie, off64_t* offset, int whence) {
  return static_cast<canonical_reader*>(cookie)->seek(offset, whence);
}

int canonical_close(void* cookie) {
  const std::unique_ptr<canonical_reader> owned(static_cast<canonical_reader*>(cookie));
  return 0;
}

}  // namespace

file_ptr open_canonical_text(const std::string& name, const text_copy_options& options) {
  file_ptr src = open_stage_stream(name, "rb");
  if (!src) {
    return nullptr;
  }
  auto reader = std::make_unique<canonical_reader>(std::move(src), options);
  cookie_io_functions_t io{};
  io.read = canonical_read;
  io.seek = canonical_seek;
  io.close = canonical_close;
  std::FILE* f = ::fopencookie(reader.get(), "rb", io);
  if (f == nullptr) {
    return nullptr;
  }
  (void)reader.release();  // the stream owns it now
  return file_ptr(f);
}

stream_buffers::~stream_buffers() {
  if (m_bytes != nullptr) {
    wipe_touched_pages(m_bytes, 2 * SIZE);
    ::munmap(m_bytes, 2 * SIZE);
  }
}

void stream_buffers::attach(std::FILE* in, std::FILE* out) {
  if (m_bytes == nullptr) {
    void* p = ::mmap(nullptr, 2 * SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      return;  // the streams keep the buffers the C library gave them
    }
    m_bytes = static_cast<char*>(p);
  }
  if (in != nullptr) {
    std::setvbuf(in, m_bytes, _IOFBF, SIZE);
  }
  if (out != nullptr) {
    std::setvbuf(out, m_bytes + SIZE, _IOFBF, SIZE);
  }
}

}  // namespace qex
