#include "compress/deflate.h"

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/raii.h"
#include "platform/signals.h"

namespace qex {

namespace {

// Writer parameters fixed by the format: every stream we write must decode with an
// 8192-byte window.
constexpr int DEFLATE_LEVEL = 5;
constexpr int DEFLATE_WINDOW_BITS = -13;  // negative: raw stream
constexpr int DEFLATE_MEM_LEVEL = 8;
// The reader takes any window up to 32 KiB so that other writers' streams decode too.
constexpr int INFLATE_WINDOW_BITS = -15;

// Larger reads than one window cost less per call and leave the stream's limits alone.
constexpr std::size_t DEFLATE_IN_CHUNK = 65536;
constexpr std::size_t DEFLATE_OUT_CHUNK = 16384;
constexpr std::size_t INFLATE_IN_CHUNK = 512;
constexpr std::size_t INFLATE_OUT_CHUNK = 8192;

// zlib's own memory (the window, the hash chains, the pending output) holds plaintext:
// every block it asks for carries its size in front, so that it is wiped before it is
// freed.
struct alignas(std::max_align_t) block_head {
  std::size_t size;
};

extern "C" voidpf wiping_alloc(voidpf, uInt items, uInt size) {
  const std::size_t bytes = static_cast<std::size_t>(items) * size;
  auto* head = static_cast<block_head*>(std::malloc(sizeof(block_head) + bytes));
  if (head == nullptr) {
    return Z_NULL;
  }
  head->size = bytes;
  return head + 1;
}

extern "C" void wiping_free(voidpf, voidpf address) {
  if (address == Z_NULL) {
    return;
  }
  block_head* head = static_cast<block_head*>(address) - 1;
  wipe(address, head->size);
  std::free(head);
}

// Own a zlib stream each, released on every path; the buffers they saw may have held
// plaintext and are wiped by their owners.
class deflater {
 public:
  int init() {
    m_z.zalloc = wiping_alloc;
    m_z.zfree = wiping_free;
    const int rc = deflateInit2(&m_z, DEFLATE_LEVEL, Z_DEFLATED, DEFLATE_WINDOW_BITS,
                                DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    m_ok = rc == Z_OK;
    return rc;
  }
  ~deflater() {
    if (m_ok) {
      deflateEnd(&m_z);
    }
  }
  z_stream& z() { return m_z; }

 private:
  z_stream m_z{};
  bool m_ok = false;
};

class inflater {
 public:
  int init() {
    m_z.zalloc = wiping_alloc;
    m_z.zfree = wiping_free;
    const int rc = inflateInit2(&m_z, INFLATE_WINDOW_BITS);
    m_ok = rc == Z_OK;
    return rc;
  }
  ~inflater() {
    if (m_ok) {
      inflateEnd(&m_z);
    }
  }
  z_stream& z() { return m_z; }

 private:
  z_stream m_z{};
  bool m_ok = false;
};

}  // namespace

int deflate_file(std::FILE* in, std::FILE* out) {
  if (std::fseek(in, 0, SEEK_END) != 0) {
    return DEFLATE_CODEC_ERROR;
  }
  const long size = std::ftell(in);
  std::rewind(in);
  if (size <= 0) {
    return 0;
  }

  deflater d;
  const int init = d.init();
  if (init == Z_MEM_ERROR) {
    return DEFLATE_NO_MEMORY;
  }
  if (init != Z_OK) {
    return DEFLATE_CODEC_ERROR;
  }
  z_stream& z = d.z();
  wiped<std::array<std::uint8_t, DEFLATE_IN_CHUNK>> inbuf;
  wiped<std::array<std::uint8_t, DEFLATE_OUT_CHUNK>> outbuf;

  int flush = Z_NO_FLUSH;
  do {
    // A large file is no reason to keep going once the user asked to stop; the stream
    // and the buffers are released and wiped by their owners on the way out.
    check_break();
    const std::size_t got = std::fread(inbuf->data(), 1, inbuf->size(), in);
    if (std::ferror(in)) {
      return DEFLATE_CODEC_ERROR;
    }
    flush = got < inbuf->size() || std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = inbuf->data();
    z.avail_in = static_cast<uInt>(got);
    do {
      z.next_out = outbuf->data();
      z.avail_out = static_cast<uInt>(outbuf->size());
      const int rc = deflate(&z, flush);
      if (rc == Z_MEM_ERROR) {
        return DEFLATE_NO_MEMORY;
      }
      if (rc == Z_STREAM_ERROR) {
        return DEFLATE_CODEC_ERROR;
      }
      const std::size_t have = outbuf->size() - z.avail_out;
      if (have != 0 && std::fwrite(outbuf->data(), 1, have, out) != have) {
        return DEFLATE_CODEC_ERROR;
      }
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  return 0;
}

int inflate_file(std::FILE* in, std::FILE* out) {
  wiped<std::array<std::uint8_t, INFLATE_IN_CHUNK + 4>> inbuf;
  wiped<std::array<std::uint8_t, INFLATE_OUT_CHUNK + 1>> outbuf;

  std::size_t got = std::fread(inbuf->data(), 1, INFLATE_IN_CHUNK, in);
  if (got == 0) {
    return INFLATE_EMPTY_OR_SHORT_WRITE;
  }

  inflater inf;
  const int init = inf.init();
  if (init == Z_MEM_ERROR) {
    return INFLATE_NO_MEMORY;
  }
  if (init != Z_OK) {
    return INFLATE_CORRUPT;
  }
  z_stream& z = inf.z();
  z.next_out = outbuf->data();
  z.avail_out = static_cast<uInt>(INFLATE_OUT_CHUNK);

  for (;;) {
    check_break();
    z.next_in = inbuf->data();
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in != 0 || z.avail_out == 0) {
      if (z.avail_out == 0) {
        if (std::fwrite(outbuf->data(), 1, INFLATE_OUT_CHUNK, out) != INFLATE_OUT_CHUNK) {
          return INFLATE_WRITE_ERROR;
        }
        z.next_out = outbuf->data();
        z.avail_out = static_cast<uInt>(INFLATE_OUT_CHUNK);
      }
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        const std::size_t have = INFLATE_OUT_CHUNK - z.avail_out;
        if (have != 0 && std::fwrite(outbuf->data(), 1, have, out) != have) {
          return INFLATE_EMPTY_OR_SHORT_WRITE;
        }
        return 0;
      }
      if (rc == Z_MEM_ERROR) {
        return INFLATE_NO_MEMORY;
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        break;  // wants more input
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return INFLATE_CORRUPT;  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
      }
    }
    got = std::fread(inbuf->data(), 1, INFLATE_IN_CHUNK, in);
    if (got == 0) {
      return INFLATE_CORRUPT;  // the input ended before the final block
    }
  }
}

}  // namespace qex
