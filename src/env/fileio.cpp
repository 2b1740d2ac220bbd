#include "env/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "crypto/random.h"
#include "env/keyboard.h"

#include "env/charset.h"
#include "base/raii.h"
#include "base/translate.h"
#include "compress/formats.h"
#include "base/process_state.h"
#include "platform/signals.h"

namespace qex {

namespace {

// ---- state ----------------------------------------------------------------------------

struct temp_slot {
  std::string path;
  unsigned flags = 0;  // 0: free
  int number = 0;
};

std::array<temp_slot, MAX_TEMP_FILES> registry;
std::string g_temp_dir;
std::string g_output_dir;
std::string g_temp_base_name = "qextemp";
exit_code g_temp_failure = exit_code::FILE_ERROR;

// The copy buffers. They may hold plaintext, so every copy clears them at its end.
constexpr std::size_t IN_BLOCK = 4096;
constexpr std::size_t OUT_BLOCK = 8192;
constexpr std::size_t STREAM_BLOCK = 512;
std::uint8_t in_buffer[IN_BLOCK];
std::uint8_t out_buffer[OUT_BLOCK];

struct buffer_wiper {
  ~buffer_wiper() {
    wipe(in_buffer, sizeof in_buffer);
    wipe(out_buffer, sizeof out_buffer);
  }
};

bool verbose() { return settings.verbose_mode; }

temp_slot* find_busy_slot(const std::string& name) {
  for (auto& slot : registry) {
    if (slot.flags != 0 && slot.path == name) {
      return &slot;
    }
  }
  return nullptr;
}

void free_slot(temp_slot& slot) {
  slot.flags = 0;
  slot.path.clear();
}

bool has_temp_form(const std::string& name) {
  return name.size() > 3 && name[name.size() - 3] == '$';
}

// The mode a newly created file gets from the user's umask.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Overwrites a registered temporary file. It was created by us, so a symbolic link in
// its place is not followed.
void wipe_temp(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  file_ptr f(::fdopen(fd, "r+b"));
  if (!f) {
    ::close(fd);
    return;
  }
  overwrite_stream(f.get());
}

// ---- character conversion ---------------------------------------------------------------

// The conversion of run.text_conversion as a byte table; false when it changes nothing.
bool conversion_table(std::array<std::uint8_t, 256>& table) {
  unsigned char (*convert)(unsigned char) = nullptr;
  if (run.text_conversion == CONV_TO_INTERNAL) {
    convert = to_internal_char;
  } else if (run.text_conversion == CONV_TO_EXTERNAL) {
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

// Output side of one copy: collects bytes in out_buffer and writes whole buffers.
class block_writer {
 public:
  explicit block_writer(std::FILE* dst) : m_dst(dst) {}
  bool failed() const { return m_failed; }
  std::size_t room() const { return OUT_BLOCK - m_len; }
  void put(const std::uint8_t* p, std::size_t n) {
    while (n != 0) {
      if (m_len == OUT_BLOCK) {
        flush();
      }
      const std::size_t k = std::min(n, OUT_BLOCK - m_len);
      std::memcpy(out_buffer + m_len, p, k);
      m_len += k;
      p += k;
      n -= k;
    }
  }
  void put_crlf() {
    if (room() < 2) {
      flush();
    }
    out_buffer[m_len] = '\r';
    out_buffer[m_len + 1] = '\n';
    m_len += 2;
  }
  void put_byte(std::uint8_t c) {
    if (m_len == OUT_BLOCK) {
      flush();
    }
    out_buffer[m_len++] = c;
  }
  // Writes count spaces in pieces, however many there are.
  void put_spaces(std::uint32_t count) {
    while (count != 0) {
      if (m_len == OUT_BLOCK) {
        flush();
      }
      const std::size_t k = std::min<std::size_t>(count, OUT_BLOCK - m_len);
      std::memset(out_buffer + m_len, ' ', k);
      m_len += k;
      count -= static_cast<std::uint32_t>(k);
    }
  }
  void flush() {
    if (m_len != 0 && !m_failed) {
      if (std::fwrite(out_buffer, 1, m_len, m_dst) != m_len) {
        m_failed = true;
      }
    }
    m_len = 0;
  }

 private:
  std::FILE* m_dst;
  std::size_t m_len = 0;
  bool m_failed = false;
};

// Canonical text state carried from one block to the next.
struct canon_state {
  bool pending_cr = false;     // a CR whose next byte is not yet known
  std::uint32_t spaces = 0;    // held-back spaces (stripping only)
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
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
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
void canon_strip_block(block_writer& out, const std::uint8_t* p, std::size_t n,
                       canon_state& st) {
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
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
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
    const auto* cr = static_cast<const std::uint8_t*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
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

// The block loop shared by the copy routines: read up to 4096 bytes of the remaining
// count, convert, transform, write; stop at the end of the source or of the count. A
// stage's copy looks at the break request before every block, so that a large file does
// not keep the run going after the user asked it to stop; the final move of a result
// (move_file) finishes what it started.
int copy_loop(std::FILE* src, std::FILE* dst, std::uint64_t count, copy_kind kind,
              break_policy when_asked = break_policy::stop) {
  buffer_wiper wiper;
  std::array<std::uint8_t, 256> table;
  const bool convert = conversion_table(table);
  block_writer out(dst);
  canon_state st;
  const bool strip = run.strip_trailing_spaces;
  for (;;) {
    if (when_asked == break_policy::stop) {
      check_break();
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, IN_BLOCK));
    const std::size_t got = want == 0 ? 0 : std::fread(in_buffer, 1, want, src);
    if (got == 0) {
      break;
    }
    if (convert) {
      for (std::size_t i = 0; i < got; ++i) {
        in_buffer[i] = table[in_buffer[i]];
      }
    }
    switch (kind) {
      case copy_kind::bytes:
        if (std::fwrite(in_buffer, 1, got, dst) != got) {
          return -1;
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
    if (out.failed()) {
      return -1;
    }
    count -= got;
    if (got < IN_BLOCK) {
      break;
    }
  }
  if (kind == copy_kind::to_canonical && st.pending_cr) {
    // A CR that ends the data is a lone CR; held-back spaces before it still count.
    out.put_spaces(st.spaces);
    out.put_byte('\r');
    out.flush();
  }
  return out.failed() ? -1 : 0;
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

// Opens a file for writing in binary; with a mode, the file gets exactly that mode.
file_ptr open_for_writing(const std::string& name, const mode_t* mode) {
  if (mode == nullptr) {
    return file_ptr(std::fopen(name.c_str(), "wb"));
  }
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, *mode);
  if (fd < 0) {
    return nullptr;
  }
  if (::fchmod(fd, *mode) != 0) {
    ::close(fd);
    return nullptr;
  }
  file_ptr f(::fdopen(fd, "wb"));
  if (!f) {
    ::close(fd);
  }
  return f;
}

int move_file_with_mode(const std::string& src, const std::string& dst, const mode_t* mode) {
  if (std::rename(src.c_str(), dst.c_str()) == 0) {
    return 0;
  }
  stream_buffers buffers;
  file_ptr in(std::fopen(src.c_str(), "rb"));
  if (!in) {
    return -1;
  }
  file_ptr out = open_for_writing(dst, mode);
  if (!out) {
    return -1;
  }
  buffers.attach(in.get(), out.get());
  const int saved_conversion = run.text_conversion;
  run.text_conversion = CONV_NONE;
  int status = copy_loop(in.get(), out.get(), stream_length(in.get()), copy_kind::bytes,
                         break_policy::finish);
  run.text_conversion = saved_conversion;
  if (check_write_error(out.get()) != 0) {
    status = -1;
  }
  if (status == 0) {
    // The copy is complete on disk before the source is destroyed.
    if (std::fclose(out.release()) != 0) {
      status = -1;
    }
  }
  in.reset();
  if (status == 0) {
    if (file_ptr old{std::fopen(src.c_str(), "r+b")}) {
      overwrite_stream(old.get());
    }
    std::remove(src.c_str());
    return 0;
  }
  if (is_plain_file(dst)) {
    if (!out) {
      out.reset(std::fopen(dst.c_str(), "r+b"));
    }
    if (out) {
      overwrite_stream(out.get());
      out.reset();
    }
    std::remove(dst.c_str());
  }
  return -1;
}

bool is_separator_end(char c) { return c == '/' || c == ':' || c == '\\' || c == ']'; }

// The yes-word and no-word, fetched once per run.
struct answer_words {
  std::string yes;
  std::string no;
};

const answer_words& get_answer_words() {
  static const answer_words words = [] {
    answer_words w;
    w.yes = std::string(translate("y")).substr(0, 7);
    w.no = std::string(translate("n")).substr(0, 7);
    return w;
  }();
  return words;
}

std::string read_line(int max_len) {
  std::string buf(static_cast<std::size_t>(max_len) + 1, '\0');
  const int n = read_keyboard_line(buf.data(), max_len, true);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

}  // namespace

// ---- temporary files --------------------------------------------------------------------

exit_code tempfile_failure() { return g_temp_failure; }

std::string tempfile(unsigned flags) {
  g_temp_failure = exit_code::FILE_ERROR;
  temp_slot* slot = nullptr;
  for (auto& s : registry) {
    if (s.flags == 0) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    std::fputs("\n\aOut of temporary files\n", stderr);
    return {};
  }
  for (;;) {
    const std::string& dir =
        (flags & TF_USE_TMP) != 0 && !g_temp_dir.empty() ? g_temp_dir : g_output_dir;
    std::string failed_name;
    for (int number = 0; number < 100; ++number) {
      const bool taken = std::any_of(registry.begin(), registry.end(), [number](const temp_slot& s) {
        return s.flags != 0 && s.number == number;
      });
      if (taken) {
        continue;
      }
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, ".%c%02d", '$', number);
      std::string name = dir + g_temp_base_name + suffix;
      struct stat st;
      if (::lstat(name.c_str(), &st) == 0) {
        continue;
      }
      const int fd =
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        slot->path = std::move(name);
        slot->number = number;
        slot->flags = flags | TF_BUSY;
        if (verbose()) {
          std::fprintf(run.message_stream, "tempfile: created '%s'\n", slot->path.c_str());
        }
        return slot->path;
      }
      if (errno == EEXIST) {
        continue;  // made by someone else since the test: try the next number
      }
      failed_name = std::move(name);
      break;
    }
    if (failed_name.empty()) {
      std::fputs("\n\atempfile: cannot find unique name\n", run.message_stream);
      return {};
    }
    if ((flags & TF_USE_TMP) == 0) {
      flags |= TF_USE_TMP;
      continue;
    }
    msgf("\n\aCannot create temporary file '%s'\n", failed_name.c_str());
    g_temp_failure = exit_code::FILE_USE;
    return {};
  }
}

void rmtemp(const std::string& name_in) {
  temp_slot* slot = find_busy_slot(name_in);
  if (slot == nullptr) {
    return;
  }
  const std::string name = name_in;  // the argument may be the slot's own path
  if (!has_temp_form(name)) {
    if (verbose()) {
      std::fprintf(run.message_stream, "rmtemp: not removing '%s'\n", name.c_str());
    }
    return;
  }
  if (verbose()) {
    std::fprintf(run.message_stream, "rmtemp: removing '%s'\n", name.c_str());
  }
  if ((slot->flags & TF_WIPE) != 0) {
    wipe_temp(name);
  }
  // A file that is already gone needs no slot any more.
  if (::unlink(name.c_str()) == 0 || errno == ENOENT) {
    free_slot(*slot);
    return;
  }
  if (verbose()) {
    const int err = errno;
    std::fprintf(stderr, "\nrmtemp: Failed to remove %s", name.c_str());
    std::fprintf(stderr, "\nError: %s\n", std::strerror(err));
  }
}

void remove_all_temps() {
  for (auto& slot : registry) {
    if (slot.flags != 0) {
      rmtemp(std::string(slot.path));
    }
  }
}

std::string savetemp(const std::string& name_in, const std::string& wanted) {
  if (name_in == wanted) {
    return name_in;
  }
  const std::string name = name_in;
  temp_slot* slot = find_busy_slot(name);
  if (slot != nullptr && (name.size() < 4 || name[name.size() - 3] != '$')) {
    if (verbose()) {
      std::fprintf(run.message_stream, "savetemp: not renaming '%s' to '%s'\n", name.c_str(),
                   wanted.c_str());
    }
    return name;
  }
  std::string resolved = resolve_output_name(wanted, false, true);
  if (resolved.empty()) {
    return {};
  }
  if (verbose()) {
    std::fprintf(run.message_stream, "savetemp: renaming '%s' to '%s'\n", name.c_str(),
                 resolved.c_str());
  }
  int status;
  if (slot != nullptr) {
    // The temporary file was made for the owner alone; as the output it gets the mode
    // of a new file, unless it is to stay private.
    const mode_t mode = (slot->flags & TF_PRIVATE) != 0 ? mode_t{0600} : new_file_mode();
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, mode);
      ::close(fd);
    }
    status = move_file_with_mode(name, resolved, &mode);
  } else {
    status = move_file(name, resolved);
  }
  if (status != 0) {
    msgf("Can't create output file '%s'\n", resolved.c_str());
    return {};
  }
  if (slot != nullptr) {
    free_slot(*slot);
  }
  return resolved;
}

int save_with_backup(const std::string& temp_name, const std::string& dest) {
  std::string backup;
  if (looks_like_temp_name(dest)) {
    std::remove(dest.c_str());
  } else if (path_exists(dest)) {
    backup = dest;
    replace_extension(backup, ".bak");
    std::remove(backup.c_str());
    if (std::rename(dest.c_str(), backup.c_str()) != 0) {
      return -1;
    }
  }
  if (savetemp(temp_name, dest).empty()) {
    // The new file did not take the old one's place: put the old one back, so that a
    // failed replacement never leaves a ring missing under its own name.
    if (!backup.empty() && !path_exists(dest)) {
      (void)std::rename(backup.c_str(), dest.c_str());
    }
    return -1;
  }
  return 0;
}

void set_temp_dir(std::string_view dir) {
  g_temp_dir.assign(dir);
  if (!g_temp_dir.empty() && !is_separator_end(g_temp_dir.back())) {
    g_temp_dir += '/';
  }
}

void set_output_dir(std::string_view output_name) {
  if (output_name.empty()) {
    g_output_dir = g_temp_dir;
    return;
  }
  const std::size_t tail = path_tail_offset(output_name);
  g_output_dir.assign(output_name.substr(0, tail));
  std::string base(output_name.substr(tail));
  strip_extension(base);
  if (base.size() > TEMP_BASE_NAME_MAX) {
    base.resize(TEMP_BASE_NAME_MAX);
  }
  g_temp_base_name = std::move(base);
}

const std::string& temp_dir() { return g_temp_dir; }
const std::string& output_dir() { return g_output_dir; }
const std::string& temp_base_name() { return g_temp_base_name; }

// ---- output names and questions -----------------------------------------------------------

std::string resolve_output_name(const std::string& name_in, bool return_at_once,
                                bool delete_existing) {
  std::string name = name_in;
  for (;;) {
    if (!path_exists(name)) {
      return name;
    }
    bool ask_name = false;
    if (settings.batchmode && !settings.force) {
      msgf("\n\aOutput file '%s' already exists.\n", name.c_str());
      return {};
    }
    if (!is_plain_file(name)) {
      msgf("\n\aOutput file '%s' already exists.\n", name.c_str());
      if (settings.force) {
        return {};
      }
      ask_name = true;
    } else if (settings.force) {
      if (delete_existing) {
        std::remove(name.c_str());
      }
      return name;
    } else {
      msgf("\n\aOutput file '%s' already exists.  Overwrite (y/N)? ", name.c_str());
      if (ask_yes_no('n')) {
        if (!delete_existing) {
          return name;
        }
        std::remove(name.c_str());
        if (return_at_once) {
          return name;
        }
        continue;
      }
      ask_name = true;
    }
    if (ask_name) {
      std::fputs("\n", run.message_stream);
      msgf("Enter new file name:");
      std::fputs(" ", run.message_stream);
      std::fflush(run.message_stream);
      name = read_line(static_cast<int>(FILE_NAME_MAX));
      if (name.empty()) {
        return {};
      }
      if (return_at_once) {
        return name;
      }
    }
  }
}

std::string offer_extension_rename(const std::string& name, std::string_view ext) {
  if (ends_with_extension(name, ext)) {
    return {};
  }
  std::string renamed = name;
  replace_extension(renamed, ext);
  if (path_exists(renamed)) {
    return {};
  }
  msgf("\nShould '%s' be renamed to '%s' (Y/n)? ", name.c_str(), renamed.c_str());
  return ask_yes_no('y') ? renamed : std::string{};
}

bool ask_yes_no(char default_answer) {
  const answer_words& words = get_answer_words();
  if (settings.batchmode) {
    return default_answer == 'y';
  }
  std::string answer = read_line(6);
  for (char& c : answer) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!words.no.empty() && answer.starts_with(words.no)) {
    return false;
  }
  if (!words.yes.empty() && answer.starts_with(words.yes)) {
    return true;
  }
  if (!answer.empty() && answer[0] == 'n') {
    return false;
  }
  if (!answer.empty() && answer[0] == 'y') {
    return true;
  }
  return default_answer == 'y';
}

// ---- file names -----------------------------------------------------------------------------

bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_plain_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::size_t path_tail_offset(std::string_view name) {
  const std::size_t pos = name.find_last_of("\\/:");
  return pos == std::string_view::npos ? 0 : pos + 1;
}

std::string path_tail(std::string_view name) { return std::string(name.substr(path_tail_offset(name))); }

bool ends_with_extension(std::string_view name, std::string_view ext) {
  return ext.size() < name.size() && name.ends_with(ext);
}

bool lacks_extension(std::string_view name) {
  return name.substr(path_tail_offset(name)).find('.') == std::string_view::npos;
}

void strip_extension(std::string& name) {
  if (!lacks_extension(name)) {
    name.resize(name.rfind('.'));
  }
}

void add_default_extension(std::string& name, std::string_view ext) {
  if (lacks_extension(name)) {
    name += ext;
  }
}

void replace_extension(std::string& name, std::string_view ext) {
  strip_extension(name);
  name += ext;
}

bool looks_like_temp_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) {
    return false;
  }
  return name[dot + 1] == '$' && std::isdigit(static_cast<unsigned char>(name[dot + 2])) &&
         std::isdigit(static_cast<unsigned char>(name[dot + 3]));
}

void slashes_to_forward(std::string& name) { std::replace(name.begin(), name.end(), '\\', '/'); }

std::string home_file_path(std::string_view file_name) {
  std::string result;
  if (const char* home = std::getenv("QEXPATH"); home != nullptr && std::strlen(home) <= QEXPATH_MAX) {
    result = home;
  }
  if (!result.empty() && result.back() != '\\' && result.back() != '/' && result.back() != ':') {
    result += '/';
  }
  result += file_name;
  return result;
}

// ---- copying ----------------------------------------------------------------------------------

int copy_bytes(std::FILE* src, std::FILE* dst, std::uint32_t count) {
  return copy_loop(src, dst, count, copy_kind::bytes);
}

int copy_bytes_from(std::FILE* src, std::FILE* dst, std::uint32_t count, long position) {
  if (std::fseek(src, position, SEEK_SET) != 0) {
    return -1;
  }
  return copy_bytes(src, dst, count);
}

int copy_to_canonical_text(std::FILE* src, std::FILE* dst, std::uint32_t count) {
  return copy_loop(src, dst, count, copy_kind::to_canonical);
}

int copy_from_canonical_text(std::FILE* src, std::FILE* dst, std::uint32_t count) {
  return copy_loop(src, dst, count, copy_kind::from_canonical);
}

namespace {

int copy_by_name(const std::string& src, const std::string& dst, copy_kind kind) {
  stream_buffers buffers;
  file_ptr in(std::fopen(src.c_str(), "rb"));
  if (!in) {
    return -1;
  }
  file_ptr out(std::fopen(dst.c_str(), "wb"));
  if (!out) {
    return -1;
  }
  buffers.attach(in.get(), out.get());
  int status = copy_loop(in.get(), out.get(), stream_length(in.get()), kind);
  if (check_write_error(out.get()) != 0) {
    status = -1;
  }
  if (std::fclose(out.release()) != 0) {
    status = -1;
  }
  return status;
}

}  // namespace

int copy_file_by_name(const std::string& src, const std::string& dst) {
  return copy_by_name(src, dst, copy_kind::bytes);
}

int canonicalize_text_file(const std::string& src, const std::string& dst) {
  run.text_conversion = CONV_TO_INTERNAL;
  const int status = copy_by_name(src, dst, copy_kind::to_canonical);
  run.text_conversion = CONV_NONE;
  return status;
}

int move_file(const std::string& src, const std::string& dst) {
  return move_file_with_mode(src, dst, nullptr);
}

namespace {

// The standard streams are copied in small reads to their end; -1 on a short write or
// when reading fails (a read error is no end of the data). The break request is looked
// at before every block, and once more when a read came back short: a read cut short
// by the break signal ends the run rather than the data.
int copy_to_end_in_small_blocks(std::FILE* in, std::FILE* out) {
  buffer_wiper wiper;
  std::size_t n;
  for (;;) {
    check_break();
    n = std::fread(in_buffer, 1, STREAM_BLOCK, in);
    if (n == 0) {
      break;
    }
    if (std::fwrite(in_buffer, 1, n, out) != n) {
      check_break();
      return -1;
    }
  }
  check_break();
  return std::ferror(in) != 0 ? -1 : 0;
}

}  // namespace

int stdin_to_file(const std::string& dst) {
  if (verbose()) {
    std::fprintf(run.message_stream, "writing stdin to file %s\n", dst.c_str());
  }
  file_ptr out(std::fopen(dst.c_str(), "wb"));
  if (!out) {
    return -1;
  }
  int status = copy_to_end_in_small_blocks(stdin, out.get());
  if (check_write_error(out.get()) != 0) {
    status = -1;
  }
  if (std::fclose(out.release()) != 0) {
    status = -1;
  }
  return status;
}

int file_to_stdout(const std::string& src) {
  if (verbose()) {
    std::fprintf(run.message_stream, "writing file %s to stdout\n", src.c_str());
  }
  file_ptr in(std::fopen(src.c_str(), "rb"));
  if (!in) {
    return -1;
  }
  int status = copy_to_end_in_small_blocks(in.get(), stdout);
  in.reset();
  std::fflush(stdout);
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

// ---- other --------------------------------------------------------------------------------------

std::uint32_t bytes_remaining(std::FILE* stream) {
  const off_t here = ::ftello(stream);
  if (here < 0 || ::fseeko(stream, 0, SEEK_END) != 0) {
    return 0;
  }
  const off_t end = ::ftello(stream);
  ::fseeko(stream, here, SEEK_SET);
  if (end <= here) {
    return 0;
  }
  const auto left = static_cast<std::uint64_t>(end - here);
  return left > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(left);
}

bool looks_like_text_file(const std::string& name) {
  std::uint8_t head[512];
  std::size_t n;
  {
    file_ptr f(std::fopen(name.c_str(), "rb"));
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

alloc_ptr alloc_zeroed(std::size_t size) {
  alloc_ptr p(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
  if (!p) {
    std::fputs(translate("\n\aOut of memory.\n"), stderr);
  }
  return p;
}

int wipe_file(const std::string& name) {
  file_ptr f(std::fopen(name.c_str(), "r+b"));
  if (!f) {
    return -1;
  }
  overwrite_stream(f.get());
  return 0;
}

void overwrite_stream(std::FILE* stream) {
  static std::uint16_t table[4096];
  std::fseek(stream, 0, SEEK_END);
  auto length = static_cast<std::uint32_t>(std::ftell(stream));
  std::rewind(stream);

  std::uint32_t s = ~length;
  for (int p = 54; p >= 0; --p) {
    for (int bit = 0; bit < 32; ++bit) {
      const bool out = (s & 0x80000000u) != 0;
      s <<= 1;
      if (out) {
        s ^= 0x04C11DB7u;
      }
    }
    table[p] = static_cast<std::uint16_t>(s);
  }
  std::uint8_t bytes[8192];
  while (length > 0) {
    for (int p = 4095; p >= 0; --p) {
      table[p] = static_cast<std::uint16_t>(table[(p + 24) % 4096] + table[(p + 55) % 4096]);
    }
    for (std::size_t p = 0; p < 4096; ++p) {
      bytes[2 * p] = static_cast<std::uint8_t>(table[p]);
      bytes[2 * p + 1] = static_cast<std::uint8_t>(table[p] >> 8);
    }
    const std::size_t n = length > sizeof bytes ? sizeof bytes : length;
    std::fwrite(bytes, 1, n, stream);
    length = length > sizeof bytes ? length - static_cast<std::uint32_t>(sizeof bytes) : 0;
  }
  // Overwriting is only worth something once it has reached the disk: a file removed
  // straight after may otherwise never have its old blocks written over.
  std::fflush(stream);
  ::fsync(::fileno(stream));
}

}  // namespace qex
