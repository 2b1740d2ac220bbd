#include "message/literal.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "base/printable.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/paths.h"
#include "env/textcopy.h"
#include "keys/packet.h"
#include "message/stage_files.h"

namespace qex {

namespace {

// Mode byte, name length byte and the 4-byte timestamp.
constexpr std::uint32_t LITERAL_FIXED_FIELDS = 6;

void malformed(const char* in_name) {
  msgf("\n\aLiteral packet in '%s' is damaged or cut short.\n", in_name);
}

// A failed append to the literal packet, with the reason's text.
int append_failed(int error) {
  msgf("\n\aUnable to append to literal plaintext file");
  std::fprintf(run.message_stream, ": %s\n", std::strerror(error));
  return -1;
}

}  // namespace

std::uint32_t literal_data_limit(std::size_t name_length) {
  return std::numeric_limits<std::uint32_t>::max() - LITERAL_FIXED_FIELDS -
         static_cast<std::uint32_t>(name_length);
}

int make_literal(std::FILE* in, std::FILE* out, char mode, const char* literal_name) {
  std::string name = literal_name != nullptr ? literal_name : "";
  if (name.size() > LITERAL_NAME_MAX) {
    name.resize(LITERAL_NAME_MAX);
  }
  slashes_to_forward(name);
  const auto name_length = static_cast<std::uint32_t>(name.size());
  // The 32-bit length field cannot describe a bigger file: refused before anything is
  // written, rather than a packet that reads back as different data.
  if (bytes_to_end(in) > literal_data_limit(name_length)) {
    msgf("\n\aFile too large: a literal packet holds at most %lu bytes of data.\n",
         static_cast<unsigned long>(literal_data_limit(name_length)));
    return -1;
  }
  const std::uint32_t data_length = bytes_remaining(in);
  const text_copy_options options{.conversion = mode == 't' ? CONV_TO_INTERNAL : CONV_NONE};
  const bool as_text = mode != 'b' && mode != 'l';

  // Text has its length only once it is in canonical form. An output that can go back
  // gets the length written over the placeholder afterwards; into one that cannot (the
  // next stage's pipe) the canonical text is counted first, in a pass of its own.
  const long packet_start = std::ftell(out);
  const bool rewritable = as_text && bytes_to_end_if_known(out).has_value();
  std::uint64_t text_length = 0;
  if (mode == 'b') {
    write_packet_header(out, PKT_LITERAL, LITERAL_FIXED_FIELDS + name_length + data_length, false);
  } else if (as_text && !rewritable) {
    const long data_start = std::ftell(in);
    text_length = canonical_text_length(in, data_length, options);
    if (data_start < 0 || std::fseek(in, data_start, SEEK_SET) != 0 || std::ferror(in)) {
      return append_failed(EIO);
    }
    const std::uint64_t body = LITERAL_FIXED_FIELDS + name_length + text_length;
    if (body > std::numeric_limits<std::uint32_t>::max()) {
      return append_failed(EFBIG);
    }
    write_packet_header(out, PKT_LITERAL, static_cast<std::uint32_t>(body), true);
  } else {
    write_packet_header(out, PKT_LITERAL, 0, true);
  }
  const long body_start = std::ftell(out);

  std::fputc(mode, out);
  if (mode != 'l') {
    std::fputc(static_cast<int>(name_length), out);
    std::fwrite(name.data(), 1, name.size(), out);
    const std::uint8_t timestamp[4] = {0, 0, 0, 0};
    std::fwrite(timestamp, 1, sizeof timestamp, out);
  }

  if (!as_text) {
    if (copy_bytes(in, out, data_length) != 0) {
      return append_failed(errno);
    }
  } else {
    if (copy_to_canonical_text(in, out, data_length, options) != 0) {
      return append_failed(errno);
    }
    if (!rewritable) {
      // The text changed between the two passes: the length written is not its own.
      const long end = std::ftell(out);
      if (body_start < 0 || end < body_start ||
          static_cast<std::uint64_t>(end - body_start) !=
              LITERAL_FIXED_FIELDS + name_length + text_length) {
        return append_failed(EIO);
      }
    } else {
      std::fflush(out);
      std::fseek(out, 0, SEEK_END);
      const long end = std::ftell(out);
      if (packet_start < 0 || body_start < 0 || end < body_start ||
          static_cast<unsigned long>(end - body_start) >
              std::numeric_limits<std::uint32_t>::max()) {
        return append_failed(EFBIG);
      }
      // The length is known only now: the header is written again in place.
      std::fseek(out, packet_start, SEEK_SET);
      write_packet_header(out, PKT_LITERAL, static_cast<std::uint32_t>(end - body_start), true);
      std::fseek(out, 0, SEEK_END);
    }
  }
  if (std::ferror(in)) {
    return append_failed(EIO);
  }
  return check_write_error(out) != 0 ? -1 : 0;
}

namespace {

void trace_make_literal(const std::string& infile, const std::string& outfile, char mode,
                        const char* literal_name) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream,
                 "make_literal: infile = %s, outfile = %s, mode = '%c', literalfile = '%s'\n",
                 infile.c_str(), outfile.c_str(), mode,
                 literal_name != nullptr ? literal_name : "");
  }
}

void trace_strip_literal(const std::string& infile, const std::string& outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "strip_literal: infile = %s, outfile = %s\n", infile.c_str(),
                 outfile.c_str());
  }
}

}  // namespace

int make_literal(const stage_streams& s, char mode, const char* literal_name) {
  trace_make_literal(s.in_name, s.out_name, mode, literal_name);
  return make_literal(s.in, s.out, mode, literal_name);
}

int make_literal(const std::string& infile, const std::string& outfile, char mode,
                 const char* literal_name) {
  trace_make_literal(infile, outfile, mode, literal_name);
  stage_files files(infile, outfile, "\n\aCan't open input plaintext file '%s'\n",
                    "\n\aCan't create plaintext file '%s'\n");
  if (!files.open()) {
    return -1;
  }
  return files.finish(make_literal(files.in(), files.out(), mode, literal_name));
}

int strip_literal(std::FILE* in, std::FILE* out, const char* in_name, std::string* stored_name,
                  char* mode) {
  *mode = 'b';
  if (stored_name != nullptr) {
    stored_name->clear();
  }
  const int tag = std::getc(in);
  if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag)) ||
      (tag_type(static_cast<std::uint8_t>(tag)) != PKT_LITERAL &&
       tag_type(static_cast<std::uint8_t>(tag)) != PKT_LITERAL_OLD)) {
    std::fprintf(run.message_stream, "\n\a'%s' is not a literal plaintext file.\n", in_name);
    return -1;
  }
  const auto ctb = static_cast<std::uint8_t>(tag);
  std::uint32_t length = 0;
  const int length_status = read_packet_length(ctb, in, length);
  if (length_status == LENGTH_SHORT) {
    malformed(in_name);
    return -1;
  }
  const int mode_byte = std::getc(in);
  if (mode_byte == EOF) {
    malformed(in_name);
    return -1;
  }
  if (mode_byte != 'b' && mode_byte != 't' && mode_byte != 'l') {
    (void)check_exact(mode_byte, 't');
    return -1;
  }
  *mode = static_cast<char>(mode_byte);
  if (settings.verbose_mode) {
    msgf("File type: '%c'\n", *mode);
  }

  const int name_length = std::getc(in);
  if (name_length == EOF) {
    malformed(in_name);
    return -1;
  }
  const auto fixed = LITERAL_FIXED_FIELDS + static_cast<std::uint32_t>(name_length);
  if (length_status == LENGTH_TO_END) {
    // No length field: the data runs to the end of the file.
    length = UINT32_MAX;
  } else if (tag_type(ctb) == PKT_LITERAL) {
    if (length < fixed) {
      malformed(in_name);
      return -1;
    }
    length -= fixed;
  }
  // A stream that cannot tell what is left (the pipe from the stage before) runs to its
  // end: a packet cut short is found once the copy comes short of the length.
  const bool to_end = length_status == LENGTH_TO_END;

  std::array<char, 256> name{};
  if (static_cast<std::size_t>(name_length) >= STORED_NAME_LIMIT) {
    // Skipped by reading it: the input need not be able to seek.
    if (std::fread(name.data(), 1, static_cast<std::size_t>(name_length), in) !=
        static_cast<std::size_t>(name_length)) {
      malformed(in_name);
      return -1;
    }
    name.fill('\0');
  } else if (name_length > 0) {
    if (std::fread(name.data(), 1, static_cast<std::size_t>(name_length), in) !=
        static_cast<std::size_t>(name_length)) {
      malformed(in_name);
      return -1;
    }
    // A name is text up to its first NUL, whatever the length byte says.
    name[static_cast<std::size_t>(name_length)] = '\0';
    if (settings.verbose_mode) {
      msgf("Original plaintext file name was: '%s'\n", printable(name.data()).c_str());
    }
    if (stored_name != nullptr) {
      *stored_name = name.data();
    }
  }

  if (*mode == 'l') {
    char local_type[5] = {};
    const std::size_t got = std::fread(local_type, 1, 4, in);
    local_type[got] = '\0';
    msgf("\n\aUnrecognised local binary type %s\n", local_type);
    return -1;
  }
  std::uint8_t timestamp[4];
  if (std::fread(timestamp, 1, sizeof timestamp, in) != sizeof timestamp) {
    malformed(in_name);
    return -1;
  }
  // A packet that promises more data than the file holds is cut short; saving what there
  // is would pass a damaged file off as the message. A file tells at once; a stream that
  // cannot tell what is left shows it when it ends before the copy does.
  const std::optional<std::uint64_t> left = to_end ? std::nullopt : bytes_to_end_if_known(in);
  if (left && *left < length) {
    malformed(in_name);
    return -1;
  }

  int copied;
  if (*mode == 't') {
    copied = copy_from_canonical_text(in, out, length, {.conversion = CONV_TO_EXTERNAL});
  } else {
    copied = copy_bytes(in, out, length);
  }
  if (copied != 0 || std::ferror(in)) {
    (void)check_write_error(out);
    return -1;
  }
  if (!to_end && std::feof(in)) {
    malformed(in_name);
    return -1;
  }
  return check_write_error(out) != 0 ? -1 : 0;
}

int strip_literal(const std::string& infile, const std::string& outfile, std::string* stored_name,
                  char* mode) {
  *mode = 'b';
  if (stored_name != nullptr) {
    stored_name->clear();
  }
  trace_strip_literal(infile, outfile);
  stage_files files(infile, outfile, "\n\aCan't open input plaintext file '%s'\n",
                    "\n\aCan't create plaintext file '%s'\n");
  if (!files.open()) {
    return -1;
  }
  return files.finish(strip_literal(files.in(), files.out(), infile.c_str(), stored_name, mode));
}

int strip_literal(const stage_streams& s, std::string* stored_name, char* mode) {
  trace_strip_literal(s.in_name, s.out_name);
  return strip_literal(s.in, s.out, s.in_name.c_str(), stored_name, mode);
}

}  // namespace qex
