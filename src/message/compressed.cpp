#include "message/compressed.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "compress/deflate.h"
#include "env/textcopy.h"
#include "base/raii.h"
#include "base/translate.h"
#include "keys/packet.h"
#include "base/process_state.h"

namespace qex {

exit_code stage_exit_code(int status, exit_code otherwise) {
  switch (status) {
    case COMPRESSION_NO_MEMORY:
      return exit_code::OUT_OF_MEMORY;
    case COMPRESSION_CODEC_FAILED:
      return exit_code::COMPRESS_FAILED;
    case DECOMPRESSION_WRITE_FAILED:
      return exit_code::FILE_USE;
    default:
      return otherwise;
  }
}

int write_compressed_packet(std::FILE* in, std::FILE* out) {
  const std::uint8_t head[2] = {CTB_COMPRESSED, COMPRESS_ALG_DEFLATE};
  std::fwrite(head, 1, sizeof head, out);
  const int rc = deflate_file(in, out);
  if (rc == DEFLATE_NO_MEMORY) {
    tprintf(stderr, "\nOut of memory\n");
    return COMPRESSION_NO_MEMORY;
  }
  if (rc != 0) {
    tprintf(stderr, "\nCompression/decompression error\n");
    return COMPRESSION_CODEC_FAILED;
  }
  return 0;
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
    msgf_errno(errno, "\n\aCan't open file '%s'\n", infile);
    return -1;
  }
  file_ptr out(std::fopen(outfile, "wb"));
  if (!out) {
    msgf_errno(errno, "\n\aCan't create compressed file '%s'\n", outfile);
    return -1;
  }
  buffers.attach(in.get(), out.get());
  if (settings.verbose_mode) {
    msgf("Compressing file...");
  }
  const int packed = write_compressed_packet(in.get(), out.get());
  if (packed != 0) {
    return packed;
  }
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
    msgf_errno(errno, "\n\aCan't open compressed file '%s'\n", infile);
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
    msgf_errno(errno, "\n\aCan't create decompressed file '%s'\n", outfile);
    return -1;
  }
  buffers.attach(nullptr, out.get());
  const int c = std::getc(in.get());
  if (c == EOF) {
    tprintf(stderr, "\nERROR: unexpected end of compressed data input.\n");
  } else {
    std::ungetc(c, in.get());
  }
  const int rc = c == EOF ? INFLATE_EMPTY_OR_SHORT_WRITE : inflate_file(in.get(), out.get());
  if (rc == INFLATE_NO_MEMORY) {
    tprintf(stderr, "\nOut of memory\n");
    return COMPRESSION_NO_MEMORY;
  }
  if (rc == INFLATE_WRITE_ERROR) {
    std::fputs("\nWrite error.\n", stderr);
    return DECOMPRESSION_WRITE_FAILED;
  }
  if (rc != 0) {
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
