#include "compress/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/raii.h"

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

bytes compress(const bytes& data) {
  file_ptr in = stream_of(data);
  file_ptr out(std::tmpfile());
  EXPECT_EQ(deflate_file(in.get(), out.get()), 0);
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

// The writer's settings are fixed (level 5, raw, window bits 13, memory level 8, default
// strategy): its stream is the one zlib makes with them in a single call.
TEST(DeflateFile, WritesExactlyWhatTheFixedSettingsMake) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.what);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 5, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY), Z_OK);
    bytes expected(deflateBound(&z, static_cast<uLong>(s.data.size())) * 2 + 1024);
    z.next_in = const_cast<Bytef*>(s.data.data());
    z.avail_in = static_cast<uInt>(s.data.size());
    z.next_out = expected.data();
    z.avail_out = static_cast<uInt>(expected.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    expected.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_TRUE(compress(s.data) == expected);
  }
}

TEST(DeflateFile, CompressesTheWholeFileWhateverItsPosition) {
  const bytes data = text_like(5000);
  file_ptr in = stream_of(data);
  std::fseek(in.get(), 1234, SEEK_SET);
  file_ptr out(std::tmpfile());
  std::fputs("HDR", out.get());  // appended after what the caller wrote
  ASSERT_EQ(deflate_file(in.get(), out.get()), 0);
  bytes stream = contents(out.get());
  ASSERT_GT(stream.size(), 3u);
  EXPECT_EQ(bytes(stream.begin(), stream.begin() + 3), (bytes{'H', 'D', 'R'}));
  stream.erase(stream.begin(), stream.begin() + 3);
  bytes oracle;
  ASSERT_EQ(oracle_inflate(stream, 13, oracle), Z_STREAM_END);
  EXPECT_EQ(oracle, data);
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
  const bytes stream = compress(text_like(50000));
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

TEST(DeflateFile, OutputWriteFailureIsACodecError) {
  file_ptr in = stream_of(random_bytes(100000, 1));
  file_ptr out(std::fopen("/dev/null", "rb"));
  std::setvbuf(out.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(deflate_file(in.get(), out.get()), DEFLATE_CODEC_ERROR);
}

}  // namespace
}  // namespace qex
