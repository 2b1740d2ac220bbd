#include "message/compressed.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "compress/deflate.h"
#include "env/fileio.h"
#include "env/raii.h"
#include "env/translate.h"
#include "message/packet.h"
#include "process_state.h"

namespace qex {

namespace {

struct signature_entry {
  compressed_format format;
  const char* bytes;
  std::size_t length;
};

// Tried in this order; the two archive kinds whose mark sits at byte 2 come last.
constexpr std::array<signature_entry, 10> PREFIX_SIGNATURES{{
    {{"PKZIP", ".zip"}, "PK\x03\x04", 4},
    {{"Zoo", ".zoo"}, "ZOO ", 4},
    {{"GIF", ".gif"}, "GIF8", 4},
    {{"Arj", ".arj"}, "\xea\x60", 2},
    {{"RAR", ".rar"}, "Rar!", 4},
    {{"Hpack", ".hpk"}, "HPAK", 4},
    {{"gzip", ".gz"}, "\x1f\x8b", 2},
    {{"compressed", ".Z"}, "\x1f\x9d", 2},
    {{"PAK", ".pak"}, "\x1a\x0b", 2},
    {{"Hyper", ".hyp"}, "\x1a" "HP%", 4},
}};
constexpr compressed_format LHA{"Lha", ".lha"};
constexpr compressed_format LHARC{"Lharc", ".lzh"};

}  // namespace

const compressed_format& compressed_format_at(int index) {
  if (index == 10) {
    return LHA;
  }
  if (index == 11) {
    return LHARC;
  }
  return PREFIX_SIGNATURES.at(static_cast<std::size_t>(index)).format;
}

int compressed_signature(const std::uint8_t head[COMPRESSED_HEAD_SIZE]) {
  for (std::size_t i = 0; i < PREFIX_SIGNATURES.size(); ++i) {
    const auto& e = PREFIX_SIGNATURES[i];
    if (std::memcmp(head, e.bytes, e.length) == 0) {
      return static_cast<int>(i);
    }
  }
  if (std::memcmp(head + 2, "-lh5-", 5) == 0) {
    return 10;
  }
  if (head[2] == '-' && head[3] == 'l' && (head[4] == 'z' || head[4] == 'h') && head[6] == '-') {
    return 11;
  }
  return -1;
}

bool is_compressible(const char* name) {
  std::uint8_t head[COMPRESSED_HEAD_SIZE];
  (void)read_file_head(name, head, sizeof head);  // unreadable: zeros, so compressible
  return compressed_signature(head) < 0;
}

int squish_file(const char* infile, const char* outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "squish_file: infile = '%s', outfile = '%s'\n", infile,
                 outfile);
  }
  stream_buffers buffers;
  file_ptr in(std::fopen(infile, "rb"));
  if (!in) {
    msgf("\n\aCan't open file '%s'\n", infile);
    return -1;
  }
  file_ptr out(std::fopen(outfile, "wb"));
  if (!out) {
    msgf("\n\aCan't create compressed file '%s'\n", outfile);
    return -1;
  }
  buffers.attach(in.get(), out.get());
  if (settings.verbose_mode) {
    msgf("Compressing file...");
  }
  const std::uint8_t head[2] = {CTB_COMPRESSED, COMPRESS_ALG_DEFLATE};
  std::fwrite(head, 1, sizeof head, out.get());
  (void)deflate_file(in.get(), out.get());  // its failures end the run
  if (settings.verbose_mode) {
    msgf("compressed.  ");
  }
  in.reset();
  const int written = check_write_error(out.get());
  if (std::fclose(out.release()) != 0 || written != 0) {
    return -1;
  }
  return 0;
}

int decompress_packet(const char* infile, const char* outfile) {
  if (settings.verbose_mode) {
    msgf("Decompressing plaintext...");
  }
  stream_buffers buffers;
  file_ptr in(std::fopen(infile, "rb"));
  if (!in) {
    msgf("\n\aCan't open compressed file '%s'\n", infile);
    return -1;
  }
  buffers.attach(in.get(), nullptr);
  const int tag = std::getc(in.get());
  if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag)) ||
      tag_type(static_cast<std::uint8_t>(tag)) != PKT_COMPRESSED) {
    std::fputs("\a\nBad or missing CTB_COMPRESSED byte.\n", run.message_stream);
    return -1;
  }
  std::uint32_t length = 0;
  const int alg = read_packet_length(static_cast<std::uint8_t>(tag), in.get(), length) ==
                          LENGTH_SHORT
                      ? EOF
                      : std::getc(in.get());
  if (alg != COMPRESS_ALG_DEFLATE) {
    msgf("\a\nUnrecognized compression algorithm.\nThis may require a newer version of QEX.\n");
    return -1;
  }
  file_ptr out(std::fopen(outfile, "wb"));
  if (!out) {
    msgf("\n\aCan't create decompressed file '%s'\n", outfile);
    return -1;
  }
  buffers.attach(nullptr, out.get());
  if (inflate_file(in.get(), out.get()) != 0) {
    msgf("\n\aDecompression error.  Probable corrupted input.\n");
    return -1;
  }
  if (settings.verbose_mode) {
    msgf("done.  ");
  } else if (!settings.quiet_mode) {
    msgf(".");
  }
  const int written = check_write_error(out.get());
  if (std::fclose(out.release()) != 0 || written != 0) {
    return -1;
  }
  return 1;
}

}  // namespace qex
