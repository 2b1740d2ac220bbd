#include "compress/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/raii.h"
#include "platform/job_pool.h"
#include "platform/main_thread.h"
#include "platform/signals.h"

namespace qex {

namespace {

// Writer parameters fixed by the format: every stream we write must decode with an
// 8192-byte window.
constexpr int DEFLATE_LEVEL = 5;
constexpr int DEFLATE_WINDOW_BITS = -13;  // negative: raw stream
constexpr int DEFLATE_MEM_LEVEL = 8;
constexpr std::size_t DEFLATE_WINDOW = 8192;
// The reader takes any window up to 32 KiB so that other writers' streams decode too.
constexpr int INFLATE_WINDOW_BITS = -15;

// Larger reads than one window cost less per call and leave the stream's limits alone.
constexpr std::size_t DEFLATE_IN_CHUNK = 65536;
constexpr std::size_t DEFLATE_OUT_CHUNK = 16384;
// Large pieces for Inflate: a call that has room on both sides stays in zlib's fast loop,
// and output larger than the window is not copied into the window piece by piece.
constexpr std::size_t INFLATE_IN_CHUNK = 64 * 1024;
constexpr std::size_t INFLATE_OUT_CHUNK = 256 * 1024;

// zlib's own memory (the window, the hash chains, the pending output) holds plaintext:
// every block it asks for carries its size in front, so that it is wiped before it is
// freed.
struct alignas(std::max_align_t) block_head {
  std::size_t size;
};

extern "C" voidpf wiping_alloc(voidpf, uInt items, uInt size) {
  const std::size_t bytes = static_cast<std::size_t>(items) * size;
  if (size != 0 && bytes / size != items) {
    return Z_NULL;
  }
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
  deflater() {
    m_z.zalloc = wiping_alloc;
    m_z.zfree = wiping_free;
  }
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  int init() {
    const int rc = deflateInit2(&m_z, DEFLATE_LEVEL, Z_DEFLATED, DEFLATE_WINDOW_BITS,
                                DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY);
    m_ok = rc == Z_OK;
    return rc;
  }
  bool ready() const { return m_ok; }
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
  inflater() {
    m_z.zalloc = wiping_alloc;
    m_z.zfree = wiping_free;
  }
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  int init() {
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

int init_status(int rc) {
  if (rc == Z_MEM_ERROR) {
    return DEFLATE_NO_MEMORY;
  }
  return rc == Z_OK ? 0 : DEFLATE_CODEC_ERROR;
}

// ------------------------------------------------------------------ one stream, one thread

int deflate_single(std::FILE* in, std::FILE* out) {
  deflater d;
  if (const int failed = init_status(d.init())) {
    return failed;
  }
  z_stream& z = d.z();
  wiped<std::array<std::uint8_t, DEFLATE_IN_CHUNK>> inbuf;
  wiped<std::array<std::uint8_t, DEFLATE_OUT_CHUNK>> outbuf;

  int flush = Z_NO_FLUSH;
  do {
    // A large file is no reason to keep going once the user asked to stop; the stream
    // and the buffers are released and wiped by their owners on the way out (on a
    // stage's thread: the run is stopping, or the chain was given up).
    if (stop_requested()) {
      return DEFLATE_CODEC_ERROR;
    }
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

// ---------------------------------------------------------- independent chunks, in parallel
//
// Each chunk is its own zlib stream, primed with the window's worth of input before it
// (deflateSetDictionary), so that its matches reach back across the seam exactly as far
// as one stream's would. Every chunk but the last ends with a sync flush, which leaves
// the stream on a byte boundary without a final block, so the pieces joined in order are
// one stream. The main thread reads, hands out and writes; the workers only compress.

constexpr int CHUNK_INTERRUPTED = 1;  // a worker saw the break request and stopped

struct chunk_job {
  // The window of input before the chunk, then the chunk itself (sized on first use).
  secure_vector<std::uint8_t> in;
  std::size_t dict = 0;
  std::size_t length = 0;
  bool last = false;
  secure_vector<std::uint8_t> out;
  std::size_t produced = 0;
  int status = 0;
};

// Compresses one chunk into job.out on the worker's own stream; 0, DEFLATE_NO_MEMORY or
// DEFLATE_CODEC_ERROR.
int compress_chunk(deflater& d, chunk_job& job) {
  if (!d.ready()) {
    if (const int failed = init_status(d.init())) {
      return failed;
    }
  } else if (deflateReset(&d.z()) != Z_OK) {
    return DEFLATE_CODEC_ERROR;
  }
  z_stream& z = d.z();
  if (job.dict != 0 &&
      deflateSetDictionary(&z, job.in.data(), static_cast<uInt>(job.dict)) != Z_OK) {
    return DEFLATE_CODEC_ERROR;
  }
  const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
  z.next_in = job.in.data() + job.dict;
  z.avail_in = static_cast<uInt>(job.length);
  if (job.out.size() < DEFLATE_CHUNK + DEFLATE_CHUNK / 8) {
    job.out.resize(DEFLATE_CHUNK + DEFLATE_CHUNK / 8);
  }
  job.produced = 0;
  for (;;) {
    z.next_out = job.out.data() + job.produced;
    z.avail_out = static_cast<uInt>(job.out.size() - job.produced);
    const int rc = deflate(&z, flush);
    job.produced = job.out.size() - z.avail_out;
    if (rc == Z_MEM_ERROR) {
      return DEFLATE_NO_MEMORY;
    }
    if (rc == Z_STREAM_ERROR) {
      return DEFLATE_CODEC_ERROR;
    }
    const bool complete = job.last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0;
    if (complete) {
      return 0;
    }
    if (z.avail_out == 0) {
      job.out.resize(job.out.size() + job.out.size() / 2);  // incompressible beyond the bound
    } else if (rc == Z_BUF_ERROR) {
      return DEFLATE_CODEC_ERROR;  // no progress with room on both sides
    }
  }
}

// Runs one chunk on a worker's own stream. Workers leave the break signal to the main
// thread (they start with it blocked) and only look at the request.
void run_chunk(deflater& d, chunk_job& job) {
  if (break_requested()) {
    job.status = CHUNK_INTERRUPTED;
    return;
  }
  try {
    job.status = compress_chunk(d, job);
  } catch (const std::bad_alloc&) {
    job.status = DEFLATE_NO_MEMORY;  // the output buffer could not grow
  }
}

// Reads the next chunk into job behind the window of input before it; false on a read
// error. A chunk is the last when it is short or nothing follows it.
bool read_chunk(std::FILE* in, chunk_job& job, const chunk_job* previous) {
  job.in.resize(DEFLATE_WINDOW + DEFLATE_CHUNK);
  job.dict = 0;
  if (previous != nullptr) {
    job.dict = std::min(DEFLATE_WINDOW, previous->dict + previous->length);
    std::memcpy(job.in.data(), previous->in.data() + previous->dict + previous->length - job.dict,
                job.dict);
  }
  job.length = std::fread(job.in.data() + job.dict, 1, DEFLATE_CHUNK, in);
  if (std::ferror(in)) {
    return false;
  }
  job.last = job.length < DEFLATE_CHUNK;
  if (!job.last) {
    const int c = std::getc(in);
    if (c == EOF) {
      job.last = true;
      if (std::ferror(in)) {
        return false;
      }
    } else {
      std::ungetc(c, in);
    }
  }
  return true;
}

int deflate_chunks(std::FILE* in, std::FILE* out, unsigned threads) {
  // The jobs outlive the pool: on every way out, the break's exception included, the
  // workers are joined before the chunks they may still be compressing go away.
  std::vector<chunk_job> jobs;
  job_pool<chunk_job, deflater> pool(threads, run_chunk);
  if (pool.size() == 0) {
    return deflate_single(in, out);
  }
  // Two chunks per worker: one being compressed, one read and waiting.
  jobs.resize(2 * pool.size());
  std::size_t next_read = 0;
  std::size_t next_write = 0;
  bool all_read = false;
  while (!all_read || next_write < next_read) {
    // The main thread takes the break here; on a stage's thread the chunks already made
    // are not written once the run is stopping (or the chain was given up).
    if (stop_requested()) {
      return DEFLATE_CODEC_ERROR;
    }
    while (!all_read && next_read - next_write < jobs.size()) {
      chunk_job& job = jobs[next_read % jobs.size()];
      const chunk_job* previous = next_read == 0 ? nullptr : &jobs[(next_read - 1) % jobs.size()];
      if (!read_chunk(in, job, previous)) {
        return DEFLATE_CODEC_ERROR;
      }
      all_read = job.last;
      pool.submit(job);
      ++next_read;
    }
    chunk_job& job = jobs[next_write % jobs.size()];
    pool.wait(job);
    if (job.status == CHUNK_INTERRUPTED && stop_requested()) {
      return DEFLATE_CODEC_ERROR;  // only the main thread takes the break (above)
    }
    if (job.status != 0) {
      return job.status == DEFLATE_NO_MEMORY ? DEFLATE_NO_MEMORY : DEFLATE_CODEC_ERROR;
    }
    if (job.produced != 0 && std::fwrite(job.out.data(), 1, job.produced, out) != job.produced) {
      return DEFLATE_CODEC_ERROR;
    }
    ++next_write;
  }
  return 0;
}

}  // namespace

int deflate_file(std::FILE* in, std::FILE* out) {
  return deflate_file(in, out, 0);
}

namespace {

// ------------------------------------------------------------ input of unknown length
//
// A stream that cannot tell its length (the pipe from the stage before) is measured by
// reading: what has been read ahead is read again first, through this stream, and then
// the rest of the input.

struct read_ahead {
  secure_vector<std::uint8_t> head;
  std::size_t at = 0;
  std::FILE* rest;
};

ssize_t read_ahead_read(void* cookie, char* buf, std::size_t size) {
  auto* r = static_cast<read_ahead*>(cookie);
  if (r->at < r->head.size()) {
    const std::size_t n = std::min(size, r->head.size() - r->at);
    std::memcpy(buf, r->head.data() + r->at, n);
    r->at += n;
    return static_cast<ssize_t>(n);
  }
  const std::size_t n = std::fread(buf, 1, size, r->rest);
  return n == 0 && std::ferror(r->rest) != 0 ? -1 : static_cast<ssize_t>(n);
}

int deflate_unknown_length(std::FILE* in, std::FILE* out, unsigned threads) {
  read_ahead ahead{secure_vector<std::uint8_t>(DEFLATE_PARALLEL_MIN + 1), 0, in};
  const std::size_t got = std::fread(ahead.head.data(), 1, ahead.head.size(), in);
  if (std::ferror(in)) {
    return DEFLATE_CODEC_ERROR;
  }
  if (got == 0) {
    return 0;
  }
  ahead.head.resize(got);
  cookie_io_functions_t io{};
  io.read = read_ahead_read;
  std::FILE* f = ::fopencookie(&ahead, "rb", io);
  if (f == nullptr) {
    return DEFLATE_NO_MEMORY;
  }
  const file_ptr again(f);
  if (threads == 0) {
    threads = got <= DEFLATE_PARALLEL_MIN ? 1 : std::min(available_cores(), DEFLATE_MAX_WORKERS);
  }
  return threads <= 1 ? deflate_single(again.get(), out)
                      : deflate_chunks(again.get(), out, threads);
}

}  // namespace

int deflate_file(std::FILE* in, std::FILE* out, unsigned threads) {
  if (std::fseek(in, 0, SEEK_END) != 0) {
    std::clearerr(in);
    return deflate_unknown_length(in, out, threads);
  }
  const long size = std::ftell(in);
  std::rewind(in);
  if (size <= 0) {
    return 0;
  }
  if (threads == 0) {
    threads = static_cast<unsigned long>(size) <= DEFLATE_PARALLEL_MIN
                  ? 1
                  : std::min(available_cores(), DEFLATE_MAX_WORKERS);
  }
  // No more workers than chunks.
  const std::size_t chunks = (static_cast<std::size_t>(size) + DEFLATE_CHUNK - 1) / DEFLATE_CHUNK;
  threads = static_cast<unsigned>(std::min<std::size_t>({threads, DEFLATE_MAX_WORKERS, chunks}));
  return threads <= 1 ? deflate_single(in, out) : deflate_chunks(in, out, threads);
}

int inflate_file(std::FILE* in, std::FILE* out) {
  // Cleared as far as they were used: a small packet touches a page of each.
  wiped_buffer inbuf(INFLATE_IN_CHUNK);
  wiped_buffer outbuf(INFLATE_OUT_CHUNK);

  std::size_t got = std::fread(inbuf.data(), 1, INFLATE_IN_CHUNK, in);
  inbuf.held(got);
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
  z.next_out = outbuf.data();
  z.avail_out = static_cast<uInt>(INFLATE_OUT_CHUNK);

  for (;;) {
    check_break();
    z.next_in = inbuf.data();
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in != 0 || z.avail_out == 0) {
      if (z.avail_out == 0) {
        outbuf.held(INFLATE_OUT_CHUNK);
        if (std::fwrite(outbuf.data(), 1, INFLATE_OUT_CHUNK, out) != INFLATE_OUT_CHUNK) {
          return INFLATE_WRITE_ERROR;
        }
        z.next_out = outbuf.data();
        z.avail_out = static_cast<uInt>(INFLATE_OUT_CHUNK);
      }
      const int rc = inflate(&z, Z_NO_FLUSH);
      outbuf.held(INFLATE_OUT_CHUNK - z.avail_out);
      if (rc == Z_STREAM_END) {
        const std::size_t have = INFLATE_OUT_CHUNK - z.avail_out;
        if (have != 0 && std::fwrite(outbuf.data(), 1, have, out) != have) {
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
    got = std::fread(inbuf.data(), 1, INFLATE_IN_CHUNK, in);
    inbuf.held(got);
    if (got == 0) {
      return INFLATE_CORRUPT;  // the input ended before the final block
    }
  }
}

}  // namespace qex
