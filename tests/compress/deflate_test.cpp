#include "compress/deflate.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/raii.h"
#include "support/pending_break.h"

namespace qex {
namespace {

using bytes = std::vector<std::uint8_t>;

file_ptr stream_of(const bytes& data) {
  file_ptr f(std::tmpfile());
  if (!data.empty()) {
    std::fwrite(data.data(), 1, data.size(), f.get());
  }
  std::rewind(f.get());
  return f;
}

bytes contents(std::FILE* f) {
  bytes out;
  std::rewind(f);
  int c;
  while ((c = std::getc(f)) != EOF) {
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

// threads 0: the choice deflate_file makes itself.
bytes compress(const bytes& data, unsigned threads = 0) {
  file_ptr in = stream_of(data);
  file_ptr out(std::tmpfile());
  EXPECT_EQ(
      threads == 0 ? deflate_file(in.get(), out.get()) : deflate_file(in.get(), out.get(), threads),
      0);
  return contents(out.get());
}

// Decodes with an independent zlib inflater limited to the given window, so a back
// reference beyond it is an error.
int oracle_inflate(const bytes& stream, int window_bits, bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, -window_bits) != Z_OK) {
    return Z_STREAM_ERROR;
  }
  out.assign(1u << 20, 0);
  std::size_t produced = 0;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (produced == out.size()) {
      out.resize(out.size() * 2);
    }
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&z, Z_NO_FLUSH);
    produced = out.size() - z.avail_out;
    if (rc == Z_BUF_ERROR && z.avail_out != 0) {
      break;
    }
    if (rc == Z_BUF_ERROR) {
      rc = Z_OK;
    }
  }
  out.resize(produced);
  inflateEnd(&z);
  return rc;
}

bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& x : b) {
    x = static_cast<std::uint8_t>(rng());
  }
  return b;
}

bytes text_like(std::size_t n) {
  static const char words[] = "the quick brown fox jumps over a lazy dog\r\n";
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)]);
  }
  return b;
}

// Prose-like text: words of a small vocabulary drawn at random, in lines, so that matches
// are found all through the window and nothing repeats with a short period.
bytes prose(std::size_t n, std::uint32_t seed) {
  static const char* const words[] = {
      "the",     "of",     "and",   "to",      "key",   "ring",      "letter", "signed",
      "message", "phrase", "trust", "between", "which", "recipient", "over",   "mountain",
      "a",       "is",     "river", "certify", "with",  "morning",   "never",  "public"};
  std::mt19937 rng(seed);
  bytes b;
  b.reserve(n + 16);
  std::size_t column = 0;
  while (b.size() < n) {
    const char* w = words[rng() % (sizeof words / sizeof words[0])];
    while (*w != '\0') {
      b.push_back(static_cast<std::uint8_t>(*w++));
      ++column;
    }
    const bool line_end = column > 64 || rng() % 29 == 0;
    b.push_back(line_end ? '\n' : ' ');
    column = line_end ? 0 : column + 1;
  }
  b.resize(n);
  return b;
}

struct sample {
  const char* what;
  bytes data;
};

std::vector<sample> samples() {
  bytes block = random_bytes(10000, 7);
  bytes repeated;
  for (int i = 0; i < 8; ++i) {
    repeated.insert(repeated.end(), block.begin(), block.end());
  }
  return {
      {"one byte", bytes{0x41}},
      {"8192 bytes", text_like(8192)},
      {"8193 bytes", text_like(8193)},
      {"run of one value", bytes(200000, 0x55)},
      {"10000-byte block repeated", repeated},
      {"random", random_bytes(70001, 11)},
      {"text", text_like(300000)},
  };
}

TEST(DeflateFile, RoundTripsAndStaysWithinTheWindow) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.what);
    const bytes stream = compress(s.data);
    ASSERT_FALSE(stream.empty());

    bytes oracle;
    EXPECT_EQ(oracle_inflate(stream, 13, oracle), Z_STREAM_END) << "distance beyond 8192";
    EXPECT_EQ(oracle, s.data);

    file_ptr in = stream_of(stream);
    file_ptr out(std::tmpfile());
    ASSERT_EQ(inflate_file(in.get(), out.get()), 0);
    EXPECT_EQ(contents(out.get()), s.data);
  }
}

// The single-thread path writes the stream zlib makes at the fixed settings (level 5, raw,
// window bits 13, memory level 8, default strategy) in a single call; so does the
// automatic choice for inputs small enough to stay on one thread.
bytes zlib_single_stream(const bytes& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 5, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY), Z_OK);
  bytes expected(deflateBound(&z, static_cast<uLong>(data.size())) * 2 + 1024);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = expected.data();
  z.avail_out = static_cast<uInt>(expected.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  expected.resize(z.total_out);
  deflateEnd(&z);
  return expected;
}

TEST(DeflateFile, TheSingleThreadPathWritesExactlyWhatTheFixedSettingsMake) {
  std::vector<sample> all = samples();
  all.push_back({"largest input kept on one thread", prose(DEFLATE_PARALLEL_MIN, 3)});
  all.push_back({"several chunks", prose(5 * DEFLATE_CHUNK + 77, 4)});
  for (const auto& s : all) {
    SCOPED_TRACE(s.what);
    const bytes expected = zlib_single_stream(s.data);
    EXPECT_TRUE(compress(s.data, 1) == expected);
    if (s.data.size() <= DEFLATE_PARALLEL_MIN) {
      EXPECT_TRUE(compress(s.data) == expected) << "a small input went to the workers";
    }
  }
}

// The chunked path, at every chunk boundary up to past the point where the chunk buffers
// are reused (two per worker), on text and on data that does not compress: zlib limited
// to the 8192-byte window gives the input back, and so does our reader.
TEST(DeflateFile, ChunksJoinIntoOneStreamWithinTheWindow) {
  struct kind {
    const char* what;
    bytes data;
  };
  const std::size_t most = 7 * DEFLATE_CHUNK + 1;
  const kind kinds[] = {{"text", prose(most, 21)}, {"random", random_bytes(most, 22)}};
  std::vector<std::size_t> sizes = {0, 1, 8192, 8193};
  for (std::size_t k = 1; k <= 7; ++k) {
    sizes.insert(sizes.end(), {k * DEFLATE_CHUNK - 1, k * DEFLATE_CHUNK, k * DEFLATE_CHUNK + 1});
  }
  for (const unsigned threads : {2u, 3u}) {
    for (const kind& k : kinds) {
      for (const std::size_t size : sizes) {
        SCOPED_TRACE(std::string(k.what) + ", " + std::to_string(size) + " bytes, " +
                     std::to_string(threads) + " threads");
        const bytes data(k.data.begin(), k.data.begin() + static_cast<long>(size));
        const bytes stream = compress(data, threads);
        if (size == 0) {
          EXPECT_TRUE(stream.empty());
          continue;
        }
        bytes oracle;
        EXPECT_EQ(oracle_inflate(stream, 13, oracle), Z_STREAM_END) << "distance beyond 8192";
        EXPECT_TRUE(oracle == data);

        file_ptr in = stream_of(stream);
        file_ptr out(std::tmpfile());
        ASSERT_EQ(inflate_file(in.get(), out.get()), 0);
        EXPECT_TRUE(contents(out.get()) == data);
      }
    }
  }
}

// Each chunk starts with the window of input before it, so the seams cost next to
// nothing: within 1% of one stream.
TEST(DeflateFile, ChunkedOutputIsWithinOnePercentOfOneStream) {
  const std::size_t size = 40 * DEFLATE_CHUNK + 1234;
  const sample cases[] = {{"text", prose(size, 31)}, {"random", random_bytes(size, 32)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bytes one = compress(c.data, 1);
    for (const unsigned threads : {0u, 4u}) {
      const bytes chunked = compress(c.data, threads);
      EXPECT_LE(static_cast<double>(chunked.size()), 1.01 * static_cast<double>(one.size()))
          << threads << " threads: " << chunked.size() << " against " << one.size();
      bytes oracle;
      EXPECT_EQ(oracle_inflate(chunked, 13, oracle), Z_STREAM_END);
      EXPECT_TRUE(oracle == c.data);
    }
  }
}

// What one chunk could not see without the window before it: a 4000-byte block of
// random bytes, repeated. One stream writes the block once; a chunk that started blind
// would write it again, while a primed chunk only pays for its seam (a flush and its own
// code tables).
TEST(DeflateFile, EachChunkSeesTheWindowBeforeIt) {
  const bytes block = random_bytes(4000, 33);
  bytes data;
  while (data.size() < 20 * DEFLATE_CHUNK) {
    data.insert(data.end(), block.begin(), block.end());
  }
  const bytes one = compress(data, 1);
  const bytes chunked = compress(data, 4);
  EXPECT_LT(chunked.size(), one.size() + 20 * 400) << "one stream: " << one.size();
  bytes oracle;
  EXPECT_EQ(oracle_inflate(chunked, 13, oracle), Z_STREAM_END);
  EXPECT_TRUE(oracle == data);
}

// However large the input, the chunked path holds a fixed number of chunks: a child
// process compresses 96 MiB on 8 threads and reports how far its resident memory grew.
TEST(DeflateFile, ChunkedPathMemoryStaysBounded) {
  constexpr std::size_t SIZE = 96u << 20;
  file_ptr in(std::tmpfile());
  ASSERT_TRUE(in);
  const bytes block = prose(1u << 20, 41);
  for (std::size_t done = 0; done < SIZE; done += block.size()) {
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), in.get()), block.size());
  }
  ASSERT_EQ(std::fflush(in.get()), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    file_ptr out(std::fopen("/dev/null", "wb"));
    const int rc = deflate_file(in.get(), out.get(), 8);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const long grown_kib = rc == 0 ? after.ru_maxrss - before.ru_maxrss : -1;
    (void)!::write(pipe_fds[1], &grown_kib, sizeof grown_kib);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  long grown_kib = -2;
  ASSERT_EQ(::read(pipe_fds[0], &grown_kib, sizeof grown_kib),
            static_cast<ssize_t>(sizeof grown_kib));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_GE(grown_kib, 0) << "compression failed";
  EXPECT_LT(grown_kib, 32 * 1024) << "KiB more resident while compressing 96 MiB";
}

// Only the calling thread ends the run: with a break pending, both paths throw
// run_interrupted there, and the chunked path has joined its workers first (a worker left
// running would end the child through std::terminate instead).
TEST(DeflateFile, ABreakEndsEitherPathOnTheCallingThread) {
  const bytes data = prose(6 * DEFLATE_CHUNK, 51);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(test::with_break_pending([&] {
                file_ptr in = stream_of(data);
                file_ptr out(std::tmpfile());
                (void)deflate_file(in.get(), out.get(), threads);
              }),
              test::BREAK_ENDED_IT);
  }
}

TEST(DeflateFile, CompressesTheWholeFileWhateverItsPosition) {
  const bytes data = text_like(3 * DEFLATE_CHUNK + 5000);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    file_ptr in = stream_of(data);
    std::fseek(in.get(), 1234, SEEK_SET);
    file_ptr out(std::tmpfile());
    std::fputs("HDR", out.get());  // appended after what the caller wrote
    ASSERT_EQ(deflate_file(in.get(), out.get(), threads), 0);
    bytes stream = contents(out.get());
    ASSERT_GT(stream.size(), 3u);
    EXPECT_EQ(bytes(stream.begin(), stream.begin() + 3), (bytes{'H', 'D', 'R'}));
    stream.erase(stream.begin(), stream.begin() + 3);
    bytes oracle;
    ASSERT_EQ(oracle_inflate(stream, 13, oracle), Z_STREAM_END);
    EXPECT_TRUE(oracle == data);
  }
}

TEST(DeflateFile, EmptyInputWritesNothingAndDoesNotInflate) {
  EXPECT_TRUE(compress({}).empty());
  file_ptr in = stream_of({});
  file_ptr out(std::tmpfile());
  testing::internal::CaptureStderr();
  EXPECT_EQ(inflate_file(in.get(), out.get()), INFLATE_EMPTY_OR_SHORT_WRITE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the caller reports it
}

TEST(InflateFile, StartsAtTheNextUnreadByteOfABufferedStream) {
  const bytes data = text_like(40000);
  bytes file = {0xa3, 0x01};
  const bytes stream = compress(data);
  file.insert(file.end(), stream.begin(), stream.end());
  const bytes garbage = random_bytes(3000, 3);
  file.insert(file.end(), garbage.begin(), garbage.end());  // ignored after the final block

  file_ptr in = stream_of(file);
  ASSERT_EQ(std::getc(in.get()), 0xa3);  // fills the stream's buffer well past the header
  ASSERT_EQ(std::getc(in.get()), 0x01);
  file_ptr out(std::tmpfile());
  ASSERT_EQ(inflate_file(in.get(), out.get()), 0);
  EXPECT_EQ(contents(out.get()), data);
}

TEST(InflateFile, AcceptsAThirtyTwoKilobyteWindow) {
  bytes block = random_bytes(20000, 5);
  bytes data = block;
  data.insert(data.end(), block.begin(), block.end());  // distance 20000
  bytes stream(compressBound(static_cast<uLong>(data.size())) + 64);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = data.data();
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);
  ASSERT_LT(stream.size(), 30000u);  // the repeat was found

  file_ptr in = stream_of(stream);
  file_ptr out(std::tmpfile());
  ASSERT_EQ(inflate_file(in.get(), out.get()), 0);
  EXPECT_EQ(contents(out.get()), data);
}

// A truncated stream is never success, at any length.
TEST(InflateFile, EveryTruncationFails) {
  const bytes data = text_like(20000);
  const bytes stream = compress(data);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    file_ptr in = stream_of(bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    file_ptr out(std::tmpfile());
    EXPECT_NE(inflate_file(in.get(), out.get()), 0) << "cut at " << cut;
  }
}

// A damaged stream is either refused or, where the damage still decodes, reported only as
// what the oracle decoder makes of the same bytes: never success with output it refuses.
TEST(InflateFile, DamagedStreamsAgreeWithAnIndependentDecoder) {
  const bytes data = random_bytes(3000, 9);
  bytes text = text_like(30000);
  text.insert(text.end(), data.begin(), data.end());
  const bytes stream = compress(text);
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    bytes bad = stream;
    if (i == 0) {
      bad[0] |= 0x06;  // the reserved block type: refused on every seed
    } else {
      bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    bytes oracle;
    const int oracle_rc = oracle_inflate(bad, 15, oracle);
    file_ptr in = stream_of(bad);
    file_ptr out(std::tmpfile());
    const int rc = inflate_file(in.get(), out.get());
    EXPECT_EQ(rc == 0, oracle_rc == Z_STREAM_END) << "flip " << i;
    if (rc == 0) {
      EXPECT_EQ(contents(out.get()), oracle);
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

TEST(InflateFile, IntermediateWriteFailureIsReported) {
  // Output of several pieces, whatever the size of the one written at a time.
  const bytes stream = compress(text_like(4 << 20));
  file_ptr in = stream_of(stream);
  file_ptr out(std::fopen("/dev/null", "rb"));  // every write fails
  EXPECT_EQ(inflate_file(in.get(), out.get()), INFLATE_WRITE_ERROR);
}

TEST(InflateFile, ShortFinalWriteIsFailure) {
  const bytes stream = compress(text_like(100));
  file_ptr in = stream_of(stream);
  file_ptr out(std::fopen("/dev/null", "rb"));
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(inflate_file(in.get(), out.get()), INFLATE_EMPTY_OR_SHORT_WRITE);
}

// A write or read that fails is a codec error on either path, and the chunked path gives
// it back (its workers stopped and joined) instead of going on.
TEST(DeflateFile, WriteAndReadFailuresAreCodecErrors) {
  const bytes data = random_bytes(4 * DEFLATE_CHUNK + 99, 1);
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    file_ptr in = stream_of(data);
    file_ptr out(std::fopen("/dev/null", "rb"));  // every write fails
    std::setvbuf(out.get(), nullptr, _IONBF, 0);
    EXPECT_EQ(deflate_file(in.get(), out.get(), threads), DEFLATE_CODEC_ERROR);

    char name[] = "/tmp/qex_deflate_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    file_ptr unreadable(std::fopen(name, "ab"));  // it has a size, but reading fails
    ::unlink(name);
    file_ptr sink(std::tmpfile());
    EXPECT_EQ(deflate_file(unreadable.get(), sink.get(), threads), DEFLATE_CODEC_ERROR);
  }
}

}  // namespace
}  // namespace qex
