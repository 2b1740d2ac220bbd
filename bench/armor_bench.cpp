// Armor kernels: the checksum and radix-64 encoding of data lines as the writer does them,
// and decoding as the reader does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "armor/radix64.h"
#include "crypto/crc24.h"

namespace {

// Times radix-64 encoding, decoding and the 24-bit checksum on about 1 MiB of pseudo-random bytes,
// together and apart, so that the share of each step can be read from the differences. Each
// benchmark fills its buffers before the timed loop, and the fixed seed gives the same input on
// each run. Line i sits at i times the line's byte length in the binary buffer and at i times its
// character length in the text buffer. Throughput is counted in binary bytes for encoding and
// decoding alike, which keeps the figures comparable.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    b = static_cast<std::uint8_t>(rng());
  }
  return v;
}

constexpr std::size_t DATA = 1 << 20;
// Rounds down to whole lines: 1048576 / 48 gives 21845 lines, or 1048560 bytes, so the line
// benchmarks handle 16 bytes fewer than the checksum-only ones, which use DATA itself.
constexpr std::size_t LINES = DATA / qex::ARMOR_LINE_BYTES;

// What the writer does: checksum a block of 1024 lines at once, then encode each line of
// 48 bytes as 64 characters.
void BM_ArmorEncodeWithCrc(benchmark::State& state) {
  constexpr std::size_t BLOCK = 1024;
  const auto data = random_bytes(LINES * qex::ARMOR_LINE_BYTES);
  std::vector<char> text(LINES * qex::ARMOR_LINE_CHARS);
  for (auto _ : state) {
    std::uint32_t crc = qex::CRC24_INIT;
    for (std::size_t first = 0; first < LINES; first += BLOCK) {
      // The last block is short: 21845 lines make 21 blocks of 1024 and one of 341. Without the
      // min the last pass would run past both buffers.
      const std::size_t lines = std::min(BLOCK, LINES - first);
      const std::uint8_t* in = data.data() + first * qex::ARMOR_LINE_BYTES;
      // Feeding crc back in carries the checksum from block to block, so the final value covers
      // the whole buffer.
      crc = qex::crc24_update(in, lines * qex::ARMOR_LINE_BYTES, crc);
      for (std::size_t i = 0; i < lines; ++i) {
        qex::encode_armor_line(in + i * qex::ARMOR_LINE_BYTES, qex::ARMOR_LINE_BYTES,
                               text.data() + (first + i) * qex::ARMOR_LINE_CHARS);
      }
    }
    // Both results are handed over so that the compiler can't drop the checksum or the encoding as
    // unused work.
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(text.data());
  }
  // Counts the 1048560 input bytes for each iteration, not the 1398080 characters produced.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ArmorEncodeWithCrc);

// The same with the checksum taken line by line, for the ratio.
void BM_ArmorEncodeWithCrcPerLine(benchmark::State& state) {
  const auto data = random_bytes(LINES * qex::ARMOR_LINE_BYTES);
  std::vector<char> text(LINES * qex::ARMOR_LINE_CHARS);
  for (auto _ : state) {
    std::uint32_t crc = qex::CRC24_INIT;
    for (std::size_t i = 0; i < LINES; ++i) {
      const std::uint8_t* in = data.data() + i * qex::ARMOR_LINE_BYTES;
      // The same bytes in the same order as the block form, but in 21845 calls of 48 bytes instead
      // of 22 larger ones, so a difference in time comes from how the calls are split.
      crc = qex::crc24_update(in, qex::ARMOR_LINE_BYTES, crc);
      qex::encode_armor_line(in, qex::ARMOR_LINE_BYTES, text.data() + i * qex::ARMOR_LINE_CHARS);
    }
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ArmorEncodeWithCrcPerLine);

// Encoding with no checksum at all; set against BM_ArmorEncodeWithCrc, it shows what the checksum
// adds.
void BM_ArmorEncode(benchmark::State& state) {
  const auto data = random_bytes(LINES * qex::ARMOR_LINE_BYTES);
  std::vector<char> text(LINES * qex::ARMOR_LINE_CHARS);
  for (auto _ : state) {
    for (std::size_t i = 0; i < LINES; ++i) {
      qex::encode_armor_line(data.data() + i * qex::ARMOR_LINE_BYTES, qex::ARMOR_LINE_BYTES,
                             text.data() + i * qex::ARMOR_LINE_CHARS);
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ArmorEncode);

// One call over the whole buffer, which leaves out both the encoding and the cost of splitting the
// input into blocks.
void BM_Crc24(benchmark::State& state) {
  const auto data = random_bytes(DATA);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qex::crc24_update(data.data(), data.size(), qex::CRC24_INIT));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc24);

// The byte-at-a-time form, for the ratio.
void BM_Crc24ByteTable(benchmark::State& state) {
  const auto data = random_bytes(DATA);
  for (auto _ : state) {
    std::uint32_t crc = qex::CRC24_INIT;
    for (const std::uint8_t c : data) {
      // The top byte of the 24-bit value, XORed with the input byte, picks the table entry, and
      // the mask drops what the shift pushed above bit 23. With crc 0x123456 and c 0, the index is
      // 0x12 and the new value is 0x345600 ^ crc24_table[0x12], cut to 24 bits.
      crc = ((crc << 8) ^ qex::crc24_table[((crc >> 16) & 0xFF) ^ c]) & 0xFFFFFF;
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc24ByteTable);

// What the reader does: decode each 64-character line, checksum the decoded bytes a
// block at a time.
void BM_ArmorDecodeWithCrc(benchmark::State& state) {
  const auto data = random_bytes(LINES * qex::ARMOR_LINE_BYTES);
  std::vector<char> text(LINES * qex::ARMOR_LINE_CHARS);
  // The text to decode is made here, outside the timed loop, so that only decoding and
  // checksumming are measured.
  for (std::size_t i = 0; i < LINES; ++i) {
    qex::encode_armor_line(data.data() + i * qex::ARMOR_LINE_BYTES, qex::ARMOR_LINE_BYTES,
                           text.data() + i * qex::ARMOR_LINE_CHARS);
  }
  std::vector<std::uint8_t> out(data.size());
  constexpr std::size_t BLOCK = std::size_t{1} << 15;
  for (auto _ : state) {
    std::uint32_t crc = qex::CRC24_INIT;
    std::size_t done = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < LINES; ++i) {
      const int n = qex::decode_armor_line(
          std::string_view(text.data() + i * qex::ARMOR_LINE_CHARS, qex::ARMOR_LINE_CHARS),
          out.data() + at);
      at += static_cast<std::size_t>(n);
      // done marks the end of the checksummed bytes and at the end of the decoded ones. With 48
      // bytes a line the threshold of 32768 is passed after 683 lines, at 32784 bytes; the test
      // for the last line takes in the shorter remainder, which would otherwise be left out of
      // crc.
      if (at - done >= BLOCK || i + 1 == LINES) {
        crc = qex::crc24_update(out.data() + done, at - done, crc);
        done = at;
      }
    }
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ArmorDecodeWithCrc);

}  // namespace
