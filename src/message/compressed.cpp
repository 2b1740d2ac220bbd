/*
 * Wraps data in a compressed packet and unwraps it again, around the Deflate codec. Each direction
 * has one worker on open streams, with thin overloads that take file names or a stage's streams,
 * add the verbose trace and pass the worker's status on. Codec results are turned into this
 * module's own codes right after a message is printed, and stage_exit_code later maps those codes
 * to exit codes.
 */
#include "message/compressed.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "compress/deflate.h"
#include "env/textcopy.h"
#include "keys/packet.h"
#include "message/stage_files.h"

namespace qex {

// A status without an exit code of its own, such as the plain -1, yields the caller's otherwise
// value.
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
  // The tag is 0x80 + 8 * 4 + 3 = 0xa3, whose form 3 means that no length field follows. The
  // algorithm byte comes next, then the Deflate stream.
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
  // A negative result means that no known signature matched.
  return compressed_signature(head) < 0;
}

int squish_file(std::FILE* in, std::FILE* out) {
  if (settings.verbose_mode) {
    msgf("Compressing file...");
  }
  const int packed = write_compressed_packet(in, out);
  // The failure has already been reported, so its code goes up unchanged and the write check is
  // skipped.
  if (packed != 0) {
    return packed;
  }
  if (settings.verbose_mode) {
    msgf("compressed.  ");
  }
  // Picks up write errors left in the stream, including one from the two header bytes.
  return check_write_error(out) != 0 ? -1 : 0;
}

namespace {

void trace_squish_file(const std::string& infile, const std::string& outfile) {
  if (settings.verbose_mode) {
    std::fprintf(run.message_stream, "squish_file: infile = '%s', outfile = '%s'\n", infile.c_str(),
                 outfile.c_str());
  }
}

void trace_decompress_packet() {
  if (settings.verbose_mode) {
    msgf("Decompressing plaintext...");
  }
}

}  // namespace

int squish_file(const stage_streams& s) {
  trace_squish_file(s.in_name, s.out_name);
  return squish_file(s.in, s.out);
}

int decompress_packet(const stage_streams& s) {
  trace_decompress_packet();
  return decompress_packet(s.in, s.out);
}

int squish_file(const std::string& infile, const std::string& outfile) {
  trace_squish_file(infile, outfile);
  stage_files files(infile, outfile, "\n\aCan't open file '%s'\n",
                    "\n\aCan't create compressed file '%s'\n");
  if (!files.open()) {
    return -1;
  }
  return files.finish(squish_file(files.in(), files.out()));
}

int decompress_packet(std::FILE* in, std::FILE* out) {
  const int tag = std::getc(in);
  if (tag == EOF || !is_tag(static_cast<std::uint8_t>(tag)) ||
      tag_type(static_cast<std::uint8_t>(tag)) != PKT_COMPRESSED) {
    std::fputs("\a\nBad or missing CTB_COMPRESSED byte.\n", run.message_stream);
    return -1;
  }
  // Tags with a length field are accepted too, but the length only has to be read past, as its
  // value is not used afterwards. A field cut short is treated as EOF and so ends in the algorithm
  // message below.
  std::uint32_t length = 0;
  const int alg = read_packet_length(static_cast<std::uint8_t>(tag), in, length) == LENGTH_SHORT
                      ? EOF
                      : std::getc(in);
  if (alg != COMPRESS_ALG_DEFLATE) {
    msgf("\a\nUnrecognized compression algorithm.\nThis may require a newer version of QEX.\n");
    return -1;
  }
  // Looks one byte ahead so that a packet with no data gets its own message and inflate_file is
  // not called. One pushed-back byte is what ungetc guarantees.
  const int c = std::getc(in);
  if (c == EOF) {
    tprintf(stderr, "\nERROR: unexpected end of compressed data input.\n");
  } else {
    std::ungetc(c, in);
  }
  const int rc = c == EOF ? INFLATE_EMPTY_OR_SHORT_WRITE : inflate_file(in, out);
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
  // Success is 1 here, not 0 as in squish_file, so callers must not treat every non-zero status as
  // a failure.
  return check_write_error(out) != 0 ? -1 : 1;
}

int decompress_packet(const std::string& infile, const std::string& outfile) {
  trace_decompress_packet();
  stage_files files(infile, outfile, "\n\aCan't open compressed file '%s'\n",
                    "\n\aCan't create decompressed file '%s'\n");
  if (!files.open()) {
    return -1;
  }
  return files.finish(decompress_packet(files.in(), files.out()));
}

}  // namespace qex
