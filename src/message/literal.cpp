#include "message/literal.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "env/paths.h"
#include "env/textcopy.h"
#include "base/raii.h"
#include "base/translate.h"
#include "keys/packet.h"
#include "base/process_state.h"

namespace qex {

namespace {

// Mode byte, name length byte and the 4-byte timestamp.
constexpr std::uint32_t LITERAL_FIXED_FIELDS = 6;

// Closes a written file and reports whether everything reached it.
int finish_output(file_ptr& out) {
  const int written = check_write_error(out.get());
  const int closed = std::fclose(out.release());
  if (written != 0) {
    return -1;
  }
  if (closed != 0) {
    msgf("\nFile write error.\n");
    return -1;
  }
  return 0;
}

void malformed(const char* infile) {
  msgf("\n\aLiteral packet in '%s' is damaged or cut short.\n", infile);
}

}  // namespace

int make_literal(const char* infile, const char* outfile, char mode, const char* literal_name) {
  std::string name = literal_name != nullptr ? literal_name : "";
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream,
                 "make_literal: infile = %s, outfile = %s, mode = '%c', literalfile = '%s'\n",
                 infile, outfile, mode, name.c_str());
  }
  stream_buffers buffers;
  file_ptr in(std::fopen(infile, mode == 't' ? "r" : "rb"));
  if (!in) {
    msgf_errno(errno, "\n\aCan't open input plaintext file '%s'\n", infile);
    return -1;
  }
  buffers.attach(in.get(), nullptr);
  const std::uint32_t data_length = bytes_remaining(in.get());
  file_ptr out(std::fopen(outfile, "wb"));
  if (!out) {
    msgf_errno(errno, "\n\aCan't create plaintext file '%s'\n", outfile);
    return -1;
  }
  buffers.attach(nullptr, out.get());

  if (name.size() > LITERAL_NAME_MAX) {
    name.resize(LITERAL_NAME_MAX);
  }
  slashes_to_forward(name);
  const auto name_length = static_cast<std::uint32_t>(name.size());

  if (mode == 'b') {
    // The 32-bit length field cannot describe a bigger file; refuse it rather than write a
    // packet that reads back as different data.
    if (data_length > std::numeric_limits<std::uint32_t>::max() - LITERAL_FIXED_FIELDS -
                          name_length) {
      msgf("\n\aUnable to append to literal plaintext file");
      std::fprintf(run.message_stream, ": %s\n", std::strerror(EFBIG));
      return -1;
    }
    write_packet_header(out.get(), PKT_LITERAL,
                        LITERAL_FIXED_FIELDS + name_length + data_length, false);
  } else {
    write_packet_header(out.get(), PKT_LITERAL, 0, true);
  }
  const long body_start = std::ftell(out.get());

  std::fputc(mode, out.get());
  if (mode != 'l') {
    std::fputc(static_cast<int>(name_length), out.get());
    std::fwrite(name.data(), 1, name.size(), out.get());
    const std::uint8_t timestamp[4] = {0, 0, 0, 0};
    std::fwrite(timestamp, 1, sizeof timestamp, out.get());
  }

  if (mode == 'b' || mode == 'l') {
    if (copy_bytes(in.get(), out.get(), data_length) != 0) {
      msgf("\n\aUnable to append to literal plaintext file");
      std::fprintf(run.message_stream, ": %s\n", std::strerror(errno));
      return -1;
    }
  } else {
    const text_copy_options options{.conversion = mode == 't' ? CONV_TO_INTERNAL : CONV_NONE};
    if (copy_to_canonical_text(in.get(), out.get(), data_length, options) != 0) {
      msgf("\n\aUnable to append to literal plaintext file");
      std::fprintf(run.message_stream, ": %s\n", std::strerror(errno));
      return -1;
    }
    std::fflush(out.get());
    std::fseek(out.get(), 0, SEEK_END);
    const long end = std::ftell(out.get());
    if (body_start < 0 || end < body_start ||
        static_cast<unsigned long>(end - body_start) > std::numeric_limits<std::uint32_t>::max()) {
      msgf("\n\aUnable to append to literal plaintext file");
      std::fprintf(run.message_stream, ": %s\n", std::strerror(EFBIG));
      return -1;
    }
    std::rewind(out.get());
    write_packet_header(out.get(), PKT_LITERAL, static_cast<std::uint32_t>(end - body_start),
                        true);
  }
  if (std::ferror(in.get())) {
    msgf("\n\aUnable to append to literal plaintext file");
    std::fprintf(run.message_stream, ": %s\n", std::strerror(EIO));
    return -1;
  }
  return finish_output(out);
}

int strip_literal(const char* infile, const char* outfile, std::string* stored_name, char* mode) {
  *mode = 'b';
  if (stored_name != nullptr) {
    stored_name->clear();
  }
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "strip_literal: infile = %s, outfile = %s\n", infile,
                 outfile);
  }
  stream_buffers buffers;
  file_ptr in(std::fopen(infile, "rb"));
  if (!in) {
    msgf_errno(errno, "\n\aCan't open input plaintext file '%s'\n", infile);
    return -1;
  }
  buffers.attach(in.get(), nullptr);
  const int tag = std::getc(in.get());
  if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag)) ||
      (tag_type(static_cast<std::uint8_t>(tag)) != PKT_LITERAL &&
       tag_type(static_cast<std::uint8_t>(tag)) != PKT_LITERAL_OLD)) {
    std::fprintf(run.message_stream, "\n\a'%s' is not a literal plaintext file.\n", infile);
    return -1;
  }
  const auto ctb = static_cast<std::uint8_t>(tag);
  std::uint32_t length = 0;
  const int length_status = read_packet_length(ctb, in.get(), length);
  if (length_status == LENGTH_SHORT) {
    malformed(infile);
    return -1;
  }
  const int mode_byte = std::getc(in.get());
  if (mode_byte == EOF) {
    malformed(infile);
    return -1;
  }
  if (mode_byte != 'b' && mode_byte != 't' && mode_byte != 'l') {
    (void)check_exact(mode_byte, 't');
    return -1;
  }
  *mode = static_cast<char>(mode_byte);
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "File type: '%c'\n", *mode);
  }

  const int name_length = std::getc(in.get());
  if (name_length == EOF) {
    malformed(infile);
    return -1;
  }
  const auto fixed = LITERAL_FIXED_FIELDS + static_cast<std::uint32_t>(name_length);
  if (length_status == LENGTH_TO_END) {
    // No length field: the data runs to the end of the file.
    const std::uint32_t rest = bytes_remaining(in.get());
    length = rest >= fixed - 2 ? rest - (fixed - 2) : 0;
    if (rest < fixed - 2) {
      malformed(infile);
      return -1;
    }
  } else if (tag_type(ctb) == PKT_LITERAL) {
    if (length < fixed) {
      malformed(infile);
      return -1;
    }
    length -= fixed;
  }

  std::array<char, 256> name{};
  if (static_cast<std::size_t>(name_length) >= STORED_NAME_LIMIT) {
    if (std::fseek(in.get(), name_length, SEEK_CUR) != 0) {
      malformed(infile);
      return -1;
    }
  } else if (name_length > 0) {
    if (std::fread(name.data(), 1, static_cast<std::size_t>(name_length), in.get()) !=
        static_cast<std::size_t>(name_length)) {
      malformed(infile);
      return -1;
    }
    // A name is text up to its first NUL, whatever the length byte says.
    name[static_cast<std::size_t>(name_length)] = '\0';
    if (settings.verbose_mode) {
      std::fprintf(run.message_stream, "Original plaintext file name was: '%s'\n", name.data());
    }
    if (stored_name != nullptr) {
      *stored_name = name.data();
    }
  }

  if (*mode == 'l') {
    char local_type[5] = {};
    const std::size_t got = std::fread(local_type, 1, 4, in.get());
    local_type[got] = '\0';
    msgf("\n\aUnrecognised local binary type %s\n", local_type);
    return -1;
  }
  std::uint8_t timestamp[4];
  if (std::fread(timestamp, 1, sizeof timestamp, in.get()) != sizeof timestamp) {
    malformed(infile);
    return -1;
  }
  // A packet that promises more data than the file holds is cut short; saving what there
  // is would pass a damaged file off as the message.
  if (bytes_remaining(in.get()) < length) {
    malformed(infile);
    return -1;
  }

  file_ptr out(std::fopen(outfile, *mode == 't' ? "w" : "wb"));
  if (!out) {
    msgf_errno(errno, "\n\aCan't create plaintext file '%s'\n", outfile);
    return -1;
  }
  buffers.attach(nullptr, out.get());
  int copied;
  if (*mode == 't') {
    copied = copy_from_canonical_text(in.get(), out.get(), length,
                                      {.conversion = CONV_TO_EXTERNAL});
  } else {
    copied = copy_bytes(in.get(), out.get(), length);
  }
  if (copied != 0 || std::ferror(in.get())) {
    (void)check_write_error(out.get());
    return -1;
  }
  return finish_output(out);
}

}  // namespace qex
