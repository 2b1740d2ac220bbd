#include "armor/armor_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "armor/radix64.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "base/version.h"
#include "crypto/crc24.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keys/listing.h"
#include "keys/packet.h"
#include "platform/signals.h"

namespace qex {
namespace {

// Lines read and checksummed at a time.
constexpr std::size_t BLOCK_LINES = 1024;

// More parts than this and the lines per part are raised for the call.
constexpr long MAX_PARTS = 99;

const char* armor_label(int first_byte, bool clearsig) {
  if (clearsig) {
    return "SIGNATURE";
  }
  if (first_byte != EOF) {
    if ((first_byte & 0x7C) == 0x18) {
      return "PUBLIC KEY BLOCK";
    }
    if ((first_byte & 0x7C) == 0x14) {
      return "SECRET KEY BLOCK";
    }
  }
  return "MESSAGE";
}

void write_headers(std::FILE* out, bool clearsig) {
  std::fprintf(out, "Version: %s\n", translate(QEX_RELEASE));
  if (clearsig) {
    std::fprintf(out, "Charset: %s\n", settings.charset.c_str());
  }
  if (!settings.comment.empty()) {
    std::fprintf(out, "Comment: %s\n", settings.comment.c_str());
  }
}

// The one-line listing of every key of a key block, then an empty line.
void write_key_listing(std::FILE* in, std::FILE* out) {
  long position = 0;
  for (;;) {
    std::fseek(in, position, SEEK_SET);
    const int tag = std::getc(in);
    std::uint32_t length = 0;
    if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag)) ||
        read_packet_length(static_cast<std::uint8_t>(tag), in, length) != LENGTH_OK) {
      break;
    }
    const long body = std::ftell(in);
    const int type = tag_type(static_cast<std::uint8_t>(tag));
    if (type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY) {
      (void)display_key(in, position, DISPLAY_ONE_LINE, out);
    }
    position = body + static_cast<long>(length);
  }
  std::fputc('\n', out);
}

// One data line of radix-64.
void write_data_line(const std::uint8_t* bytes, std::size_t n, std::FILE* out) {
  char line[ARMOR_LINE_CHARS + 1];
  const std::size_t len = encode_armor_line(bytes, n, line);
  line[len] = '\n';
  std::fwrite(line, 1, len + 1, out);
}

// The clear text with lines that begin with '-' or "From " escaped by "- ", followed by
// one more line end. Line ends come out as the platform's; a last line without one stays
// without it.
void write_clear_text(std::FILE* text, std::FILE* out) {
  std::fputs(ARMOR_SIGNED_BEGIN, out);
  std::fputs("\n\n", out);
  char buf[CLEAR_LINE_SIZE];
  for (;;) {
    const int r = read_clear_line(buf, text);
    if (r < 0) {
      break;
    }
    if (buf[0] == '-' || std::strncmp(buf, "From ", 5) == 0) {
      std::fputs("- ", out);
    }
    std::fputs(buf, out);
    if (r == 1 || copy_rest_of_line(text, out) == 1) {
      std::fputc('\n', out);
    }
  }
  wipe(buf, sizeof buf);
  std::fputc('\n', out);
}

// Undoes the armor output of a call unless the call completes: the user's break unwinds
// the call from inside its loop, and no half-written armor file may stay behind.
class unfinished_armor {
 public:
  template <class F>
  explicit unfinished_armor(F undo) : m_undo(std::move(undo)) {}
  unfinished_armor(const unfinished_armor&) = delete;
  unfinished_armor& operator=(const unfinished_armor&) = delete;
  ~unfinished_armor() {
    if (m_undo) {
      m_undo();
    }
  }
  // The armor is complete, or its files were already removed.
  void dismiss() { m_undo = nullptr; }

 private:
  std::function<void()> m_undo;
};

long file_length(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) {
    return 0;
  }
  const long n = std::ftell(f);
  std::rewind(f);
  return n < 0 ? 0 : n;
}

// Creates an armor file the caller has been allowed to write. An output written in place
// (a FIFO or device, or a link the user agreed to write through) is opened as it
// stands and never removed; otherwise a symbolic link in its place (planted beside a
// part file, say) is removed, never followed.
file_ptr create_armor_file(const std::string& name, bool in_place) {
  if (in_place) {
    return open_in_place(name);
  }
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ::unlink(name.c_str());
  }
  return create_output_stream(name);
}

}  // namespace

int armor_stream(const stage_streams& s) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream,
                 "armor_file: infile = %s, outfile = %s, filename = %s, clearname = %s\n",
                 s.in_name.c_str(), s.out_name.c_str(), s.in_name.c_str(), "");
  }
  std::FILE* in = s.in;
  std::FILE* out = s.out;
  const int first = std::getc(in);
  if (first != EOF) {
    std::ungetc(first, in);
  }
  const char* label = armor_label(first, false);
  std::fprintf(out, "%s%s-----\n", ARMOR_BEGIN, label);
  write_headers(out, false);
  std::fputc('\n', out);
  std::uint32_t crc = CRC24_INIT;
  secure_vector<std::uint8_t> block(BLOCK_LINES * ARMOR_LINE_BYTES);
  int result = 0;
  for (;;) {
    if (stop_requested()) {
      result = -1;
      break;
    }
    const std::size_t n = std::fread(block.data(), 1, block.size(), in);
    if (n == 0) {
      break;
    }
    crc = crc24_update(block.data(), n, crc);
    for (std::size_t at = 0; at < n; at += ARMOR_LINE_BYTES) {
      write_data_line(block.data() + at, std::min(ARMOR_LINE_BYTES, n - at), out);
    }
  }
  wipe(block.data(), block.size());
  if (result != 0 || std::ferror(in) != 0) {
    return -1;
  }
  write_checksum_line(crc, out);
  std::fprintf(out, "%s%s-----\n", ARMOR_END, label);
  return check_write_error(out) != 0 ? -1 : 0;
}

std::string part_file_name(std::string_view name, int k, int n) {
  int digits = 1;
  for (int v = n; v >= 10 && digits < 3; v /= 10) {
    ++digits;
  }
  std::string s(name);
  char num[8];
  std::snprintf(num, sizeof num, "%0*d", digits, k % 1000);
  const std::size_t d = static_cast<std::size_t>(digits);
  if (s.size() < d) {
    s.insert(0, d - s.size(), '_');
  }
  s.replace(s.size() - d, d, num);
  return s;
}

void write_checksum_line(std::uint32_t crc, std::FILE* out) {
  const std::uint8_t b[3] = {static_cast<std::uint8_t>(crc >> 16),
                             static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  char line[7] = {'='};
  encode_group(b, 3, line + 1);
  line[5] = '\n';
  std::fwrite(line, 1, 6, out);
}

int read_clear_line(char (&buf)[CLEAR_LINE_SIZE], std::FILE* in) {
  std::size_t n = 0;
  for (;;) {
    const int c = std::getc(in);
    if (c == EOF) {
      buf[n] = '\0';
      return n == 0 ? -1 : 0;
    }
    if (c == '\n') {
      break;
    }
    if (c == '\r') {
      const int next = std::getc(in);
      if (next != '\n' && next != EOF) {
        std::ungetc(next, in);
      }
      break;
    }
    buf[n++] = static_cast<char>(c);
    if (n == CLEAR_LINE_SIZE - 1) {
      buf[n] = '\0';
      const int next = std::getc(in);
      if (next != EOF) {
        std::ungetc(next, in);
      }
      return 0;
    }
  }
  buf[n] = '\0';
  return 1;
}

int copy_rest_of_line(std::FILE* in, std::FILE* out) {
  for (;;) {
    const int c = std::getc(in);
    if (c == EOF) {
      return 0;
    }
    if (c == '\n') {
      return 1;
    }
    if (c == '\r') {
      const int next = std::getc(in);
      if (next != '\n' && next != EOF) {
        std::ungetc(next, in);
      }
      return 1;
    }
    std::putc(c, out);
  }
}

int armor_file(const char* infile, const char* outfile, const char* filename, const char* clearname,
               bool key_listing) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream,
                 "armor_file: infile = %s, outfile = %s, filename = %s, clearname = %s\n", infile,
                 outfile != nullptr ? outfile : "", filename != nullptr ? filename : "",
                 clearname != nullptr ? clearname : "");
  }
  stream_buffers buffers;  // outlives the streams it serves
  file_ptr in = open_stage_stream(infile, "rb");
  if (!in) {
    return 1;
  }
  buffers.attach(in.get(), nullptr);
  const bool clearsig = clearname != nullptr;
  // A device, FIFO or link standing under the name takes the armor as it is: in one
  // part, and never removed.
  const bool in_place = outfile != nullptr && is_written_in_place(outfile);

  // Number of parts and lines per part, held in plain ints: for very long inputs the
  // raised line count passes 32767. The setting itself stays as configured.
  int parts = 1;
  int armorlines = settings.armorlines;
  // The signature block of a clear-signed message is never split: its text stands in
  // front of part 1 only.
  if (outfile != nullptr && armorlines > 0 && !clearsig && !in_place) {
    const long length = file_length(in.get());
    const long per_part = static_cast<long>(armorlines) * 48;
    parts = static_cast<int>(std::max(1L, (length + per_part - 1) / per_part));
    if (parts > MAX_PARTS) {
      const long lines = (length + 47) / 48;
      armorlines = static_cast<int>((lines + MAX_PARTS - 1) / MAX_PARTS);
      const long raised = static_cast<long>(armorlines) * 48;
      parts = static_cast<int>(std::max(1L, (length + raised - 1) / raised));
      std::fprintf(run.message_stream, "value for \"armorlines\" is too low, using %d\n",
                   armorlines);
    }
  }

  // The output: standard output, the named file, the temporary file of a clear-signed
  // message, or the first part file.
  std::string out_name = outfile != nullptr ? outfile : "";
  std::string temp_name;
  std::vector<std::string> part_names;
  if (parts > 1) {
    // Every part is an output file: each one that exists is asked about (refused in
    // batch mode, replaced under FORCE) before any part is written, so that a refusal
    // loses nothing. A new name typed at a question names all the parts.
    std::string base = out_name;
    for (bool renamed = true; renamed;) {
      renamed = false;
      replace_extension(base, ".asc");
      for (int k = 1; k <= parts && !renamed; ++k) {
        const std::string part = part_file_name(base, k, parts);
        if (!path_exists(part)) {
          continue;
        }
        const std::string answer = resolve_output_name(part, true, false);
        if (answer.empty()) {
          return -1;
        }
        if (answer != part) {
          base = answer;
          renamed = true;
        }
      }
    }
    out_name = part_file_name(base, 1, parts);
    part_names.push_back(out_name);
  }
  std::FILE* out = stdout;
  file_ptr out_file;
  // After a write error no armor file of this call is left half written.
  const auto write_error = [&] {
    out_file.reset();
    if (!temp_name.empty()) {
      rmtemp(temp_name);
    } else if (parts == 1 && !in_place) {
      std::remove(out_name.c_str());
    }
    for (const auto& p : part_names) {
      std::remove(p.c_str());
    }
    return -1;
  };
  if (outfile != nullptr) {
    std::string open_name = out_name;
    if (clearsig) {
      temp_name = tempfile(TF_WIPE).release();
      if (temp_name.empty()) {
        return -1;
      }
      open_name = temp_name;
    }
    out_file = temp_name.empty() ? create_armor_file(open_name, in_place)
                                 : open_stage_stream(open_name, "w");
    if (out_file) {
      buffers.attach(nullptr, out_file.get());
    }
    if (!out_file) {
      if (!temp_name.empty()) {
        rmtemp(temp_name);
      }
      return 1;
    }
    out = out_file.get();
  }
  unfinished_armor unfinished([&] {
    if (outfile != nullptr) {
      (void)write_error();
    }
  });

  if (clearsig) {
    file_ptr text = open_stage_stream(clearname, "r");
    if (!text) {
      unfinished.dismiss();
      out_file.reset();
      if (!temp_name.empty()) {
        rmtemp(temp_name);
      }
      return 1;
    }
    write_clear_text(text.get(), out);
  }

  const char* label = "MESSAGE";
  if (parts == 1) {
    const int first = std::getc(in.get());
    label = armor_label(first, clearsig);
    if (key_listing && !clearsig && std::strcmp(label, "MESSAGE") != 0) {
      write_key_listing(in.get(), out);
    }
    std::rewind(in.get());
    std::fprintf(out, "%s%s-----\n", ARMOR_BEGIN, label);
  } else {
    std::fprintf(out, "%sMESSAGE, PART %02d/%02d-----\n", ARMOR_BEGIN, 1, parts);
  }
  write_headers(out, clearsig);
  std::fputc('\n', out);

  std::uint32_t crc = CRC24_INIT;
  int part = 1;
  int lines = 0;
  // Whole blocks of lines are read and checksummed at once (the checksum runs fastest
  // over long stretches); a block never crosses the end of a part.
  secure_vector<std::uint8_t> block(BLOCK_LINES * ARMOR_LINE_BYTES);
  const auto wipe_block = [&] { wipe(block.data(), block.size()); };
  bool write_failed = false;
  for (;;) {
    // A large input is no reason to keep going once the user asked to stop.
    check_break();
    std::size_t want = BLOCK_LINES;
    if (part < parts) {
      want = std::min(want, static_cast<std::size_t>(armorlines - lines));
    }
    const std::size_t n = std::fread(block.data(), 1, want * ARMOR_LINE_BYTES, in.get());
    if (n == 0) {
      break;
    }
    crc = crc24_update(block.data(), n, crc);
    for (std::size_t at = 0; at < n; at += ARMOR_LINE_BYTES) {
      write_data_line(block.data() + at, std::min(ARMOR_LINE_BYTES, n - at), out);
    }
    lines += static_cast<int>((n + ARMOR_LINE_BYTES - 1) / ARMOR_LINE_BYTES);
    if (lines == armorlines && part < parts) {
      write_checksum_line(crc, out);
      std::fprintf(out, "%sMESSAGE, PART %02d/%02d-----\n\n", ARMOR_END, part, parts);
      if (check_write_error(out) != 0) {
        write_failed = true;
        break;
      }
      out_file.reset();
      ++part;
      const std::string next = part_file_name(out_name, part, parts);
      out_file = create_armor_file(next, /*in_place=*/false);
      if (!out_file) {
        wipe_block();
        unfinished.dismiss();
        return write_error();
      }
      buffers.attach(nullptr, out_file.get());
      out = out_file.get();
      part_names.push_back(next);
      std::fprintf(out, "%sMESSAGE, PART %02d/%02d-----\n\n", ARMOR_BEGIN, part, parts);
      lines = 0;
      crc = CRC24_INIT;
    }
  }
  wipe_block();
  if (!write_failed) {
    write_checksum_line(crc, out);
    if (parts > 1) {
      std::fprintf(out, "%sMESSAGE, PART %02d/%02d-----\n", ARMOR_END, part, parts);
    } else {
      std::fprintf(out, "%s%s-----\n", ARMOR_END, label);
    }
    in.reset();
    write_failed = check_write_error(out) != 0;
  }
  unfinished.dismiss();
  if (outfile == nullptr) {
    return write_failed ? -1 : 0;
  }
  if (write_failed) {
    return write_error();
  }
  out_file.reset();
  if (clearsig) {
    if (!in_place) {
      std::remove(out_name.c_str());
    }
    if (savetemp(temp_name, out_name).empty()) {
      return -1;
    }
    msgf("\nClear signature file: %s\n", out_name.c_str());
  } else if (parts == 1) {
    msgf("\nTransport armor file: %s\n", out_name.c_str());
  } else {
    msgf("\nTransport armor files: ");
    for (std::size_t i = 0; i < part_names.size(); ++i) {
      std::fprintf(run.message_stream, "%s%s", i == 0 ? "" : ", ", part_names[i].c_str());
    }
    std::fputc('\n', run.message_stream);
  }
  return 0;
}

}  // namespace qex
