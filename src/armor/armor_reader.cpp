#include "armor/armor_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "armor/armor_writer.h"
#include "crypto/crc24.h"
#include "armor/radix64.h"
#include "env/fileio.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/charset.h"
#include "keys/packet.h"
#include "base/process_state.h"

namespace qex {
namespace {

// A Charset header is kept to the length the CHARSET setting holds.
constexpr std::size_t CHARSET_MAX = 16;
// Characters of a line that are looked at; the rest is only tested for non-blanks.
constexpr std::size_t LINE_KEEP = 79;

// Decoded bytes gathered before they are checksummed and written.
constexpr std::size_t DECODE_BLOCK = 1 << 15;

// The name of the part file opened last; next_part_file counts on from it.
std::string last_part_name;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Line input from one armored file, read through a block buffer of its own. Every
// physical line read from the first file of a run counts in its line number; part files
// opened later are read without counting.
class line_source {
 public:
  line_source(std::FILE* f, std::uint32_t* counter)
      : m_file(f), m_counter(counter), m_buf(BLOCK) {}
  line_source(const line_source&) = delete;
  line_source& operator=(const line_source&) = delete;

  // The stream, positioned just after what was read so far, for reading it directly;
  // later reads here go on from wherever that leaves it.
  std::FILE* file() {
    if (m_len != 0) {
      std::fseek(m_file, tell(), SEEK_SET);
      drop_buffer();
    }
    return m_file;
  }

  // Reads one line: its first 79 characters, trailing spaces dropped when nothing but
  // spaces followed those; nullptr at the end of the file. The line stays valid until
  // the next read.
  const std::string* read() {
    if (read_in_buffer()) {
      count_line();
      return &m_line;
    }
    char kept[LINE_KEEP];
    std::size_t n = 0;
    bool rest_blank = true;
    int c = get();
    if (c == EOF) {
      return nullptr;
    }
    for (; c != EOF && c != '\n'; c = get()) {
      if (c == '\r') {
        skip_lf();
        break;
      }
      if (n < LINE_KEEP) {
        kept[n++] = static_cast<char>(c);
      } else if (c != ' ') {
        rest_blank = false;
      }
    }
    if (rest_blank) {
      while (n > 0 && kept[n - 1] == ' ') {
        --n;
      }
    }
    m_line.assign(kept, n);
    count_line();
    return &m_line;
  }

  // Reads past one line without keeping it; false at the end of the file.
  bool skip() {
    const char* const start = m_buf.data() + m_pos;
    const char* const end = m_buf.data() + m_len;
    const char* const q = find_line_end(start, end);
    if (q != end && !(*q == '\r' && q + 1 == end)) {
      m_pos += static_cast<std::size_t>(q - start) + (*q == '\r' && q[1] == '\n' ? 2 : 1);
      count_line();
      return true;
    }
    int c = get();
    if (c == EOF) {
      return false;
    }
    for (; c != EOF && c != '\n'; c = get()) {
      if (c == '\r') {
        skip_lf();
        break;
      }
    }
    count_line();
    return true;
  }

  // The position after what was read; with no block in the buffer the stream's own
  // (which counts a character put back into it).
  long tell() const { return m_len == 0 ? std::ftell(m_file) : m_base + static_cast<long>(m_pos); }
  void seek(long pos) {
    std::fseek(m_file, pos, SEEK_SET);
    drop_buffer();
  }
  void count_line() {
    if (m_counter != nullptr) {
      ++*m_counter;
    }
  }
  void uncount_line() {
    if (m_counter != nullptr) {
      --*m_counter;
    }
  }

 private:
  static constexpr std::size_t BLOCK = 1 << 16;

  int get() {
    if (m_pos == m_len) {
      m_base = std::ftell(m_file);
      m_pos = 0;
      m_len = std::fread(m_buf.data(), 1, m_buf.size(), m_file);
      if (m_len == 0) {
        return EOF;
      }
    }
    return static_cast<unsigned char>(m_buf[m_pos++]);
  }
  // The first LF or CR in [p, end), or end.
  static const char* find_line_end(const char* p, const char* end) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* const stop = lf != nullptr ? lf : end;
    const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
    return cr != nullptr ? cr : stop;
  }

  // The common case: the whole line and its line end are in the buffer. False (nothing
  // consumed) when the line runs past the buffer's end.
  bool read_in_buffer() {
    const char* const start = m_buf.data() + m_pos;
    const char* const end = m_buf.data() + m_len;
    const char* const q = find_line_end(start, end);
    if (q == end || (*q == '\r' && q + 1 == end)) {
      return false;
    }
    const auto length = static_cast<std::size_t>(q - start);
    std::size_t n = std::min(length, LINE_KEEP);
    bool rest_blank = true;
    for (const char* r = start + n; r < q; ++r) {
      rest_blank = rest_blank && *r == ' ';
    }
    if (rest_blank) {
      while (n > 0 && start[n - 1] == ' ') {
        --n;
      }
    }
    m_line.assign(start, n);
    const std::size_t line_end = *q == '\r' && q[1] == '\n' ? 2 : 1;
    m_pos += length + line_end;
    return true;
  }

  // After a CR: an LF that follows belongs to the same line end.
  void skip_lf() {
    const int c = get();
    if (c != '\n' && c != EOF) {
      --m_pos;
    }
  }
  void drop_buffer() {
    m_pos = 0;
    m_len = 0;
  }

  std::FILE* m_file;
  std::uint32_t* m_counter;
  std::vector<char> m_buf;
  std::size_t m_pos = 0;
  std::size_t m_len = 0;
  long m_base = 0;
  std::string m_line;
};

// -1: not a header line; 0: a known label; else the length of an unknown label.
int classify_header_line(std::string_view line) {
  if (line.empty() || std::isalpha(static_cast<unsigned char>(line[0])) == 0) {
    return -1;
  }
  std::size_t n = 1;
  while (n < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[n])) != 0 || line[n] == '-')) {
    ++n;
  }
  // "Label: value"; a label with an empty value arrives as "Label:" once the blank after
  // the colon has gone with the trailing blanks of the line.
  if (n >= line.size() || line[n] != ':' || (n + 1 < line.size() && line[n + 1] != ' ')) {
    return -1;
  }
  const std::string_view label = line.substr(0, n);
  // A label matches a known one it abbreviates: only the label's own length is compared.
  const auto is = [&](std::string_view known) {
    return label.size() <= known.size() && known.substr(0, label.size()) == label;
  };
  if (is("Charset")) {
    if (run.record_armor_charset) {
      // An empty value was written by builds that converted nothing.
      run.armor_charset =
          n + 2 < line.size() ? std::string(line.substr(n + 2, CHARSET_MAX)) : "noconv";
    }
    return 0;
  }
  if (is("Version") || is("Comment")) {
    return 0;
  }
  return static_cast<int>(n);
}

enum class headers_result { OK, BAD, END_OF_FILE };

// Reads past the header lines up to the empty line (or, with allow_missing_separator,
// up to a first full data line standing where the empty line should be).
headers_result skip_armor_headers(line_source& src, bool& warned, bool allow_missing_separator,
                                  bool quiet) {
  bool after_header = false;
  for (;;) {
    const long start = src.tell();
    const auto line = src.read();
    if (!line) {
      return headers_result::END_OF_FILE;
    }
    if (line->empty()) {
      return headers_result::OK;
    }
    if (after_header && ((*line)[0] == ' ' || (*line)[0] == '\t')) {
      continue;
    }
    const int kind = classify_header_line(*line);
    if (kind < 0) {
      std::uint8_t bytes[LINE_KEEP];
      if (allow_missing_separator &&
          decode_armor_line(*line, bytes) == static_cast<int>(ARMOR_LINE_BYTES)) {
        src.seek(start);
        src.uncount_line();
        return headers_result::OK;
      }
      if (!quiet) {
        msgf("Invalid ASCII armor header line: \"%.40s\"\nASCII armor corrupted.\n",
             line->c_str());
      }
      return headers_result::BAD;
    }
    if (kind > 0 && !warned) {
      warned = true;
      if (!quiet) {
        msgf("Warning: Unrecognized ASCII armor header label \"%.*s:\" ignored.\n", kind,
             line->c_str());
      }
    }
    after_header = true;
  }
}

// The part file after the one opened last: the number at the end of its name counted on
// by one (report.as1 to report.as2, report.as9 to report.a10). nullptr when there is none.
std::FILE* next_part_file() {
  std::string name = last_part_name;
  std::size_t first_digit = name.size();
  while (first_digit > 0 && std::isdigit(static_cast<unsigned char>(name[first_digit - 1]))) {
    --first_digit;
  }
  const auto try_open = [&](const std::string& n) -> std::FILE* {
    std::FILE* f = std::fopen(n.c_str(), "rb");
    if (f != nullptr) {
      last_part_name = n;
    }
    return f;
  };
  for (std::size_t j = name.size(); j > first_digit; --j) {
    if (name[j - 1] != '9') {
      ++name[j - 1];
      return try_open(name);
    }
    name[j - 1] = '0';
  }
  // The carry ran past the digits.
  if (first_digit > 0) {
    const char saved = name[first_digit - 1];
    name[first_digit - 1] = '1';
    if (std::FILE* f = try_open(name)) {
      return f;
    }
    name[first_digit - 1] = saved;
  }
  name.insert(first_digit, 1, '1');
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && name.size() - dot - 1 > 2) {
    return nullptr;
  }
  return try_open(name);
}

// The 3 checksum bytes of a checksum line ("=" and 4 characters, or "=3D" and 4 after
// quoted-printable coding); nullopt when the line is not one.
std::optional<std::uint32_t> checksum_of(std::string_view line) {
  std::string_view text = line.substr(1);
  if (line.size() == 7 && starts_with(line, "=3D")) {
    text = line.substr(3);
  }
  std::uint8_t b[LINE_KEEP];
  if (decode_armor_line(text, b) != 3) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(b[0]) << 16 | static_cast<std::uint32_t>(b[1]) << 8 | b[2];
}

// Decodes the data lines of a block, section after section, into out. sections is the
// part count of a multi-part BEGIN line, 0 for a single part.
int decode_armor_body(line_source& input, std::FILE* out, int sections) {
  int section = 1;
  bool have_expected = false;  // a checksum line was read in this section
  std::uint32_t expected = 0;
  std::uint32_t crc = CRC24_INIT;
  int line_count = 1;
  int result = 0;
  line_source* src = &input;
  file_ptr part_file;  // the stream of a later part file
  std::optional<line_source> part_src;
  // Decoded bytes are checksummed and written a block at a time: the checksum runs
  // fastest over long stretches. Flushed before every comparison of checksums.
  std::vector<std::uint8_t> pending;
  pending.reserve(DECODE_BLOCK + LINE_KEEP);
  const auto flush = [&] {
    crc = crc24_update(pending.data(), pending.size(), crc);
    const bool ok = std::fwrite(pending.data(), 1, pending.size(), out) == pending.size();
    wipe(pending.data(), pending.size());
    pending.clear();
    return ok;
  };
  const auto done = [&](int r) {
    pending.resize(pending.capacity());
    wipe(pending.data(), pending.size());
    return r;
  };

  for (;;) {
    const auto line = src->read();
    if (!line && sections == 0) {
      msgf("ERROR: ASCII armor decode input ended unexpectedly!\n");
      return done(-1);
    }
    if ((!line || starts_with(*line, "-----END QEX MESSAGE,")) && section != sections) {
      if (!flush()) {
        return done(-1);
      }
      if (have_expected && expected != crc) {
        msgf("ERROR: Bad ASCII armor checksum in section %d.\n", section);
        result = -1;
      }
      crc = CRC24_INIT;
      const std::string* begin = nullptr;
      for (;;) {
        begin = src->read();
        if (begin != nullptr) {
          if (starts_with(*begin, "-----BEGIN QEX MESSAGE")) {
            break;
          }
          continue;
        }
        part_src.reset();
        part_file.reset(next_part_file());
        if (!part_file) {
          msgf("Can't find section %d.\n", section + 1);
          return done(-1);
        }
        src = &part_src.emplace(part_file.get(), nullptr);
      }
      int number = 0;
      int total = 0;
      if (std::sscanf(begin->c_str(), "-----BEGIN QEX MESSAGE, PART %d/%d", &number, &total) !=
          2) {
        msgf("Badly formed section delimiter, part %d.\n", section + 1);
        return done(-1);
      }
      ++section;
      if (number != section) {
        msgf("Sections out of order, expected part %d", section);
        if (number != 0) {
          msgf(", got part %d\n", number);
        } else {
          msgf("\n");
        }
        return done(-1);
      }
      bool warned = false;
      const headers_result h = skip_armor_headers(*src, warned, true, false);
      if (h == headers_result::BAD) {
        return done(-1);
      }
      if (h == headers_result::END_OF_FILE) {
        msgf("ERROR: Hit EOF in header of section %d.\n", section);
        return done(-1);
      }
      have_expected = false;
      ++line_count;
      continue;
    }
    if (!line) {
      // The last section ended without its checksum and END lines.
      msgf("ERROR: ASCII armor decode input ended unexpectedly!\n");
      return done(-1);
    }
    if ((*line)[0] == '=') {
      const auto sum = checksum_of(*line);
      have_expected = sum.has_value();
      expected = sum.value_or(0);
      if (!have_expected) {
        msgf("ERROR: Badly formed ASCII armor checksum, line %d.\n", line_count);
        return done(-1);
      }
      ++line_count;
      continue;
    }
    if (line->empty() || starts_with(*line, ARMOR_END)) {
      if (!flush()) {
        return done(-1);
      }
      if (line->empty()) {
        msgf("WARNING: No ASCII armor `END' line.\n");
      }
      if (!have_expected) {
        msgf("Warning: Transport armor lacks a checksum.\n");
      } else if (expected != crc) {
        msgf("ERROR: Bad ASCII armor checksum");
        if (sections > 0) {
          msgf(" in section %d", sections);
        }
        msgf("\n");
        return done(-1);
      }
      return done(result);
    }
    const std::size_t at = pending.size();
    pending.resize(at + 3 * ((line->size() + 3) / 4));
    const int n = decode_armor_line(*line, pending.data() + at);
    if (n < 0) {
      msgf("ERROR: Bad ASCII armor character, line %d.\n", line_count);
      return done(-1);
    }
    pending.resize(at + static_cast<std::size_t>(n));
    if (pending.size() >= DECODE_BLOCK && !flush()) {
      return done(-1);
    }
    ++line_count;
  }
}

// Reads past the first `lines` physical lines, counting them.
void skip_lines(line_source& src, std::uint32_t lines) {
  for (std::uint32_t i = 0; i < lines; ++i) {
    if (!src.skip()) {
      return;
    }
  }
}

// Reads to the next BEGIN line; nullopt at the end of the file.
std::optional<std::string> find_begin(line_source& src) {
  for (;;) {
    const std::string* line = src.read();
    if (line == nullptr) {
      return std::nullopt;
    }
    if (starts_with(*line, ARMOR_BEGIN)) {
      return *line;
    }
  }
}

// The clear text of a signed message, copied from in to the text file out up to the
// BEGIN line of its signature: "- " escapes removed, a line end between lines and none
// after the last. 0; DEARMOR_NO_BEGIN when the file ends first; -1 on a write error.
int copy_clear_text(line_source& src, std::FILE* out) {
  char buf[CLEAR_LINE_SIZE];
  bool first = true;
  int result = 0;
  for (;;) {
    const int r = read_clear_line(buf, src.file());
    if (r < 0) {
      msgf("ERROR: ASCII armor decode input ended unexpectedly!\n");
      result = DEARMOR_NO_BEGIN;
      break;
    }
    if (starts_with(buf, ARMOR_BEGIN)) {
      // The rest of an over-long BEGIN line is not needed.
      for (int c = r == 0 ? std::getc(src.file()) : '\n'; c != '\n' && c != EOF;
           c = std::getc(src.file())) {
        if (c == '\r') {
          const int next = std::getc(src.file());
          if (next != '\n' && next != EOF) {
            std::ungetc(next, src.file());
          }
          break;
        }
      }
      src.count_line();
      break;
    }
    if (!first) {
      std::fputc('\n', out);
    }
    first = false;
    const char* piece = starts_with(buf, "- ") ? buf + 2 : buf;
    std::fputs(piece, out);
    if (r == 0) {
      (void)copy_rest_of_line(src.file(), out);
    }
    src.count_line();
    if (std::ferror(out) != 0) {
      result = -1;
      break;
    }
  }
  wipe(buf, sizeof buf);
  return result;
}

// Appends the signed text as a literal packet: mode 't', no name, time stamp 0, the text
// in canonical form with trailing spaces dropped. 0 or -1.
int append_clear_literal(const std::string& text_name, std::FILE* out) {
  run.strip_trailing_spaces = true;
  const std::string canon = tempfile(TF_WIPE | TF_USE_TMP);
  if (canon.empty()) {
    return -1;
  }
  int c = 0;
  {
    // The text is in the sender's character set when the armor named one.
    std::optional<received_charset> sender;
    if (run.record_armor_charset && !run.armor_charset.empty()) {
      sender.emplace(run.armor_charset);
    }
    c = canonicalize_text_file(text_name, canon);
  }
  rmtemp(text_name);
  if (c != 0) {
    rmtemp(canon);
    return -1;
  }
  file_ptr in(std::fopen(canon.c_str(), "rb"));
  if (!in) {
    rmtemp(canon);
    return -1;
  }
  const std::uint32_t length = bytes_remaining(in.get());
  write_packet_header(out, PKT_LITERAL, length + 6, false);
  const std::uint8_t body_head[6] = {'t', 0, 0, 0, 0, 0};
  std::fwrite(body_head, 1, sizeof body_head, out);
  const int r = copy_bytes(in.get(), out, length);
  in.reset();
  rmtemp(canon);
  return r;
}

}  // namespace

int de_armor_file(const char* infile, const char* outfile, std::uint32_t& armor_line_number) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "de_armor_file: infile = %s, outfile = %s, curline = %ld\n",
                 infile, outfile, static_cast<long>(armor_line_number));
  }
  file_ptr in(std::fopen(infile, "rb"));
  if (!in) {
    msgf("ERROR: Can't find file %s\n", infile);
    return DEARMOR_NO_INPUT;
  }
  last_part_name = infile;
  if (run.record_armor_charset) {
    run.armor_charset.clear();
  }
  const std::uint32_t start = armor_line_number;
  armor_line_number = 0;
  line_source src(in.get(), &armor_line_number);
  skip_lines(src, start);
  const auto begin = find_begin(src);
  if (!begin) {
    msgf("ERROR: No ASCII armor `BEGIN' line!\n");
    return DEARMOR_NO_BEGIN;
  }

  std::string text_name;  // the clear text of a signed message
  const auto drop_text = [&] {
    if (!text_name.empty()) {
      rmtemp(text_name);
    }
  };
  std::optional<std::string> sig_begin = begin;
  if (starts_with(*begin, ARMOR_SIGNED_BEGIN)) {
    const auto blank = src.read();
    if (!blank) {
      msgf("ERROR: ASCII armor decode input ended unexpectedly!\n");
      return DEARMOR_NO_BEGIN;
    }
    if (!blank->empty()) {
      msgf("ERROR: Header line added to ASCII armor: \"%s\"\nASCII armor corrupted.\n",
           blank->c_str());
      return -1;
    }
    text_name = tempfile(TF_WIPE | TF_USE_TMP);
    file_ptr text;
    if (!text_name.empty()) {
      text.reset(std::fopen(text_name.c_str(), "w"));
    }
    if (!text) {
      msgf("\n\aUnable to write ciphertext output file '%s'.\n", text_name.c_str());
      drop_text();
      return -1;
    }
    const int r = copy_clear_text(src, text.get());
    if (r == 0 && check_write_error(text.get()) != 0) {
      text.reset();
      drop_text();
      return -1;
    }
    text.reset();
    if (r != 0) {
      drop_text();
      return r;
    }
  }

  int sections = 0;
  {
    int number = 0;
    int total = 0;
    if (std::sscanf(begin->c_str(), "-----BEGIN QEX MESSAGE, PART %d/%d", &number, &total) ==
        2) {
      sections = total;
    }
  }
  bool warned = false;
  const headers_result h = skip_armor_headers(src, warned, true, false);
  if (h == headers_result::BAD) {
    drop_text();
    return -1;
  }
  if (h == headers_result::END_OF_FILE) {
    msgf("ERROR: Hit EOF in header.\n");
    drop_text();
    return DEARMOR_HEADER_EOF;
  }

  file_ptr out(std::fopen(outfile, "wb"));
  if (!out) {
    msgf("\n\aUnable to write ciphertext output file '%s'.\n", outfile);
    drop_text();
    return -1;
  }
  int result = decode_armor_body(src, out.get(), sections);
  if (!text_name.empty()) {
    if (result == 0) {
      result = append_clear_literal(text_name, out.get());
    } else {
      drop_text();
    }
  }
  if (check_write_error(out.get()) != 0) {
    result = -1;
  }
  return result;
}

bool is_armor_file(const char* infile, std::uint32_t armor_line_number) {
  file_ptr in(std::fopen(infile, "rb"));
  if (!in) {
    return false;
  }
  line_source src(in.get(), nullptr);
  skip_lines(src, armor_line_number);
  const auto begin = find_begin(src);
  if (!begin) {
    return false;
  }
  if (starts_with(*begin, ARMOR_SIGNED_BEGIN)) {
    return true;
  }
  // The Charset of a block is recorded only when it is decoded.
  const bool record = run.record_armor_charset;
  run.record_armor_charset = false;
  bool warned = true;
  const headers_result h = skip_armor_headers(src, warned, true, true);
  run.record_armor_charset = record;
  if (h != headers_result::OK) {
    return false;
  }
  const auto first = src.read();
  if (!first) {
    return false;
  }
  std::uint8_t bytes[LINE_KEEP];
  // An empty block has its checksum line where the first data line would be.
  return decode_armor_line(*first, bytes) >= 0 ||
         ((*first)[0] == '=' && checksum_of(*first).has_value());
}

}  // namespace qex
