/*
 * Turns a clear-signed text into a literal packet in two steps, with a temporary file between
 * them. The first step copies lines into that file until the signature's BEGIN line and returns
 * its name; the second rewrites the text in canonical form, appends it to the output as a packet
 * and removes the file. Between the two calls the caller holds the text by file name alone.
 */
#include "armor/clearsig.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>

#include "armor/armor_writer.h"
#include "base/printable.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/charset.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keys/packet.h"

namespace qex {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Copies the text lines from src to out up to the BEGIN line of the signature. 0;
// CLEAR_TEXT_UNENDED when the file ends first; -1 on a write error.
int copy_text_lines(line_source& src, std::FILE* out) {
  char buf[CLEAR_LINE_SIZE];
  bool first = true;
  int result = 0;
  for (;;) {
    const int r = read_clear_line(buf, src.file());
    if (r < 0) {
      msgf("ERROR: ASCII armor decode input ended unexpectedly!\n");
      result = CLEAR_TEXT_UNENDED;
      break;
    }
    // Tested before the "- " escape is removed, so an escaped BEGIN line inside the text is copied
    // as text.
    if (starts_with(buf, ARMOR_BEGIN)) {
      // The rest of an over-long BEGIN line is not needed.
      for (int c = r == 0 ? std::getc(src.file()) : '\n'; c != '\n' && c != EOF;
           c = std::getc(src.file())) {
        if (c == '\r') {
          // A lone CR ends the line too, so the character after it belongs to the next line and
          // goes back.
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
    // The line end goes ahead of each later line: "a" and "b" give "a\nb", with none after the
    // last.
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

}  // namespace

clear_text_result copy_clear_text(line_source& src) {
  clear_text_result result;
  // Trailing spaces are dropped by read(), so a line of only spaces passes as the empty one.
  const std::string* blank = src.read();
  if (blank == nullptr) {
    msgf("ERROR: ASCII armor decode input ended unexpectedly!\n");
    result.status = CLEAR_TEXT_UNENDED;
    return result;
  }
  if (!blank->empty()) {
    msgf("ERROR: Header line added to ASCII armor: \"%s\"\nASCII armor corrupted.\n",
         printable(*blank).c_str());
    return result;
  }
  const std::string name = tempfile(TF_WIPE | TF_USE_TMP).release();
  file_ptr text;
  if (!name.empty()) {
    text = open_stage_stream(name, "w");
  }
  if (!text) {
    msgf_errno(errno, "\n\aUnable to write ciphertext output file '%s'.\n", name.c_str());
    if (!name.empty()) {
      rmtemp(name);
    }
    return result;
  }
  int r = copy_text_lines(src, text.get());
  if (r == 0 && check_write_error(text.get()) != 0) {
    r = -1;
  }
  // Closed here because the text is later reopened by name, and buffered bytes must have reached
  // the file by then.
  text.reset();
  if (r != 0) {
    rmtemp(name);
    result.status = r;
    return result;
  }
  result.status = 0;
  result.text_name = name;
  return result;
}

int append_clear_literal(const std::string& text_name, std::FILE* out,
                         const std::string& sender_charset) {
  const std::string canon = tempfile(TF_WIPE | TF_USE_TMP).release();
  if (canon.empty()) {
    rmtemp(text_name);
    return -1;
  }
  int c = 0;
  {
    // The text is in the sender's character set when the armor named one.
    std::optional<received_charset> sender;
    if (!sender_charset.empty()) {
      sender.emplace(sender_charset);
    }
    c = canonicalize_text_file(text_name, canon, /*strip_trailing_spaces=*/true);
  }
  rmtemp(text_name);
  if (c != 0) {
    rmtemp(canon);
    return -1;
  }
  file_ptr in = open_stage_stream(canon, "rb");
  if (!in) {
    rmtemp(canon);
    return -1;
  }
  // Canonical line ends change the size and the packet header precedes the body, so the length is
  // taken from the finished file.
  const std::uint32_t length = bytes_remaining(in.get());
  // The extra 6 bytes are body_head: mode, zero name length, four time bytes. A text of 10 bytes
  // gives 16.
  write_packet_header(out, PKT_LITERAL, length + 6, false);
  const std::uint8_t body_head[6] = {'t', 0, 0, 0, 0, 0};
  std::fwrite(body_head, 1, sizeof body_head, out);
  const int r = copy_bytes(in.get(), out, length);
  in.reset();
  rmtemp(canon);
  return r;
}

}  // namespace qex
