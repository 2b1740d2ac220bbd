#include "armor/armor_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "armor/armor_writer.h"
#include "armor/clearsig.h"
#include "armor/line_source.h"
#include "armor/radix64.h"
#include "base/printable.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/crc24.h"
#include "env/charset.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keys/packet.h"
#include "platform/signals.h"

namespace qex {
namespace {

// A Charset header is kept to the length the CHARSET setting holds.
constexpr std::size_t CHARSET_MAX = 16;
// Decoded bytes gathered before they are checksummed and written.
constexpr std::size_t DECODE_BLOCK = 1 << 15;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// -1: not a header line; 0: a known label; else the length of an unknown label. The
// value of a Charset header goes to charset unless that is null.
int classify_header_line(std::string_view line, std::string* charset) {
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
    if (charset != nullptr) {
      // An empty value was written by builds that converted nothing.
      *charset = n + 2 < line.size() ? std::string(line.substr(n + 2, CHARSET_MAX)) : "noconv";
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
// up to a first full data line standing where the empty line should be). A Charset
// header's value goes to charset unless that is null.
headers_result skip_armor_headers(line_source& src, bool& warned, bool allow_missing_separator,
                                  bool quiet, std::string* charset) {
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
    const int kind = classify_header_line(*line, charset);
    if (kind < 0) {
      std::uint8_t bytes[ARMOR_LINE_KEEP];
      if (allow_missing_separator &&
          decode_armor_line(*line, bytes) == static_cast<int>(ARMOR_LINE_BYTES)) {
        src.seek(start);
        src.uncount_line();
        return headers_result::OK;
      }
      if (!quiet) {
        msgf("Invalid ASCII armor header line: \"%.40s\"\nASCII armor corrupted.\n",
             printable(*line).c_str());
      }
      return headers_result::BAD;
    }
    if (kind > 0 && !warned) {
      warned = true;
      if (!quiet) {
        msgf("Warning: Unrecognized ASCII armor header label \"%.*s:\" ignored.\n", kind,
             printable(*line).c_str());
      }
    }
    after_header = true;
  }
}

// The 3 checksum bytes of a checksum line ("=" and 4 characters, or "=3D" and 4 after
// quoted-printable coding); nullopt when the line is not one.
std::optional<std::uint32_t> checksum_of(std::string_view line) {
  std::string_view text = line.substr(1);
  if (line.size() == 7 && starts_with(line, "=3D")) {
    text = line.substr(3);
  }
  std::uint8_t b[ARMOR_LINE_KEEP];
  if (decode_armor_line(text, b) != 3) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(b[0]) << 16 | static_cast<std::uint32_t>(b[1]) << 8 | b[2];
}

// Decodes the data lines of a block, section after section, into out. sections is the
// part count of a multi-part BEGIN line, 0 for a single part. Charset headers of later
// sections go to charset.
int decode_armor_body(line_source& src, std::FILE* out, int sections, std::string* charset) {
  int section = 1;
  bool have_expected = false;  // a checksum line was read in this section
  std::uint32_t expected = 0;
  std::uint32_t crc = CRC24_INIT;
  int line_count = 1;
  int result = 0;
  // Decoded bytes are checksummed and written a block at a time: the checksum runs
  // fastest over long stretches. Flushed before every comparison of checksums.
  secure_vector<std::uint8_t> pending;
  pending.reserve(DECODE_BLOCK + ARMOR_LINE_KEEP);
  const auto flush = [&] {
    // A large block is no reason to keep going once the user asked to stop; the output
    // is a registered temporary file.
    check_break();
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
    const auto line = src.read();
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
        begin = src.read();
        if (begin != nullptr) {
          if (starts_with(*begin, "-----BEGIN QEX MESSAGE")) {
            break;
          }
          continue;
        }
        if (!src.next_part_file()) {
          msgf("Can't find section %d.\n", section + 1);
          return done(-1);
        }
      }
      int number = 0;
      int total = 0;
      if (std::sscanf(begin->c_str(), "-----BEGIN QEX MESSAGE, PART %d/%d", &number, &total) != 2) {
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
      const headers_result h = skip_armor_headers(src, warned, true, false, charset);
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

// True when the size bytes written to f (open for update) are one signature packet,
// whole, with nothing after it. f is left at its end.
bool one_signature_packet(std::FILE* f, long size) {
  bool whole = false;
  if (std::fflush(f) == 0 && std::fseek(f, 0, SEEK_SET) == 0) {
    const int tag = std::fgetc(f);
    std::uint32_t length = 0;
    if (tag != EOF && is_tag(static_cast<std::uint8_t>(tag)) &&
        tag_type(static_cast<std::uint8_t>(tag)) == PKT_SIGNATURE &&
        read_packet_length(static_cast<std::uint8_t>(tag), f, length) == LENGTH_OK) {
      const long header = 1 + (1L << length_form(static_cast<std::uint8_t>(tag)));
      whole = header + static_cast<long>(length) == size;
    }
  }
  std::fseek(f, 0, SEEK_END);
  return whole;
}

// The block after the BEGIN line found next in src, decoded into outfile. Its Charset
// header goes to charset. The result of de_armor_file.
int dearmor_block(line_source& src, const char* outfile, std::string& charset,
                  bool use_charset_header) {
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
  if (starts_with(*begin, ARMOR_SIGNED_BEGIN)) {
    clear_text_result text = copy_clear_text(src);
    if (text.status != 0) {
      return text.status == CLEAR_TEXT_UNENDED ? DEARMOR_NO_BEGIN : -1;
    }
    text_name = std::move(text.text_name);
  }

  int sections = 0;
  {
    int number = 0;
    int total = 0;
    if (std::sscanf(begin->c_str(), "-----BEGIN QEX MESSAGE, PART %d/%d", &number, &total) == 2) {
      sections = total;
    }
  }
  bool warned = false;
  const headers_result h = skip_armor_headers(src, warned, true, false, &charset);
  if (h == headers_result::BAD) {
    drop_text();
    return -1;
  }
  if (h == headers_result::END_OF_FILE) {
    msgf("ERROR: Hit EOF in header.\n");
    drop_text();
    return DEARMOR_HEADER_EOF;
  }

  // Read back as well as written: a clear-signed message's signature block is checked.
  file_ptr out = open_stage_stream(outfile, "w+b");
  if (!out) {
    msgf_errno(errno, "\n\aUnable to write ciphertext output file '%s'.\n", outfile);
    drop_text();
    return -1;
  }
  int result = decode_armor_body(src, out.get(), sections, &charset);
  if (!text_name.empty()) {
    if (result == 0 && !one_signature_packet(out.get(), std::ftell(out.get()))) {
      msgf("\n\aError: Badly-formed or corrupted signature certificate.\n");
      msgf("File \"%s\" does not have a properly-formed signature.\n", src.name().c_str());
      result = DEARMOR_BAD_SIGNATURE;
    }
    if (result == 0) {
      result =
          append_clear_literal(text_name, out.get(), use_charset_header ? charset : std::string());
    } else {
      drop_text();
    }
  }
  if (check_write_error(out.get()) != 0) {
    result = -1;
  }
  return result;
}

// Where a search starts: after skipping lines, or at a known place.
struct search_start {
  std::uint32_t line = 0;
  std::optional<long> offset;
};

// Positions src at the start: the lines skipped, or the offset sought (its lines then
// counted on from start.line). The number to add to src's own count.
std::uint32_t go_to_start(line_source& src, const search_start& start) {
  if (!start.offset) {
    skip_lines(src, start.line);
    return 0;
  }
  src.seek(*start.offset);
  return start.line;
}

dearmor_result dearmor_from(const char* infile, const char* outfile, const search_start& start,
                            bool use_charset_header) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "de_armor_file: infile = %s, outfile = %s, curline = %ld\n",
                 infile, outfile, static_cast<long>(start.line));
  }
  dearmor_result result;
  file_ptr in = open_stage_stream(infile, "rb");
  if (!in) {
    msgf_errno(errno, "ERROR: Can't find file %s\n", infile);
    result.status = DEARMOR_NO_INPUT;
    return result;
  }
  // The parts of a message are the files named like its first part with the number
  // counted on. A temporary copy (standard input under -f) has no such neighbours: names
  // counted on from its own are other temporary names, which anyone sharing the
  // temporary directory could have put there.
  line_source src(std::move(in), is_temp_file(infile) ? std::string() : std::string(infile));
  const std::uint32_t base = go_to_start(src, start);
  result.status = dearmor_block(src, outfile, result.charset, use_charset_header);
  result.line_number = base + src.line_count();
  result.offset = src.first_file_position();
  return result;
}

bool armor_from(const char* infile, const search_start& start, bool report) {
  file_ptr in = open_stage_stream(infile, "rb");
  if (!in) {
    return false;
  }
  line_source src(std::move(in), infile);
  (void)go_to_start(src, start);
  const auto begin = find_begin(src);
  if (!begin) {
    return false;
  }
  if (starts_with(*begin, ARMOR_SIGNED_BEGIN)) {
    return true;
  }
  bool warned = true;
  const headers_result h = skip_armor_headers(src, warned, true, !report, nullptr);
  if (h != headers_result::OK) {
    if (report && h == headers_result::END_OF_FILE) {
      msgf("ERROR: Hit EOF in header.\n");
    }
    return false;
  }
  const auto first = src.read();
  if (!first) {
    if (report) {
      msgf("ERROR: ASCII armor decode input ended unexpectedly!\n");
    }
    return false;
  }
  std::uint8_t bytes[ARMOR_LINE_KEEP];
  // An empty block has its checksum line where the first data line would be.
  if (decode_armor_line(*first, bytes) >= 0 ||
      ((*first)[0] == '=' && checksum_of(*first).has_value())) {
    return true;
  }
  if (report) {
    msgf("ERROR: Bad ASCII armor character, line %d.\n", 1);
  }
  return false;
}

}  // namespace

dearmor_result de_armor_file(const char* infile, const char* outfile, std::uint32_t start_line,
                             bool use_charset_header) {
  return dearmor_from(infile, outfile, {start_line, std::nullopt}, use_charset_header);
}

dearmor_result de_armor_file(const char* infile, const char* outfile, armor_resume start,
                             bool use_charset_header) {
  return dearmor_from(infile, outfile, {start.line, start.offset}, use_charset_header);
}

bool is_armor_file(const char* infile, std::uint32_t armor_line_number, bool report) {
  return armor_from(infile, {armor_line_number, std::nullopt}, report);
}

bool is_armor_file(const char* infile, armor_resume start, bool report) {
  return armor_from(infile, {start.line, start.offset}, report);
}

}  // namespace qex
