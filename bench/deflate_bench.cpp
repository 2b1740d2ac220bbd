// zlib alone at the writer's settings (raw, window bits 13, level 5, memory level 8)
// against deflate_file over the same bytes: on one thread, so that the file layer's cost
// shows as a ratio, and on all cores (the chunked path), so that the speed-up does.
// QEX_BENCH_FILE names an input to use instead of the generated 8 MiB samples.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "base/raii.h"
#include "compress/deflate.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Measures compression and decompression speed on two kinds of input, word text that packs well
// and random bytes that hardly pack. Each kernel builds its sample before timing starts and
// reports throughput in uncompressed bytes, for inflating too, so the rows can be compared. The
// zlib kernel works from memory to memory, while the file kernels go through temporary files and
// include the cost of creating and flushing an output file in each iteration.
constexpr std::size_t SAMPLE_SIZE = 8u << 20;

bytes sample(bool text) {
  // The named file replaces both samples, so the text and random rows then run on the same bytes.
  // A file that can't be opened gives an empty sample.
  if (const char* name = std::getenv("QEX_BENCH_FILE")) {
    std::ifstream f(name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
  }
  std::mt19937 rng(1);
  bytes b;
  b.reserve(SAMPLE_SIZE);
  if (!text) {
    while (b.size() < SAMPLE_SIZE) {
      b.push_back(static_cast<std::uint8_t>(rng()));
    }
    return b;
  }
  static const char* const words[] = {
      "the",     "message", "of",   "a",      "key",  "ring", "and", "signed", "letter", "to",
      "encrypt", "with",    "pass", "phrase", "file", "data", "is",  "for",    "you",    "which"};
  std::size_t column = 0;
  // The size is tested only between words, so the text ends on a whole word and its separator, up
  // to 7 bytes past SAMPLE_SIZE.
  while (b.size() < SAMPLE_SIZE) {
    const char* w = words[rng() % 20];
    while (*w != '\0') {
      b.push_back(static_cast<std::uint8_t>(*w++));
    }
    // Each word counts as 6 columns whatever its length, so a line breaks by word count: 11 words
    // give 66, which still passes, and the twelfth gives 72 and ends the line.
    column += 6;
    if (column > 66) {
      b.push_back('\n');
      column = 0;
    } else {
      b.push_back(' ');
    }
  }
  return b;
}

void zlib_level5(benchmark::State& state, bool text) {
  const bytes in = sample(text);
  bytes out(compressBound(static_cast<uLong>(in.size())) + 1024);
  for (auto _ : state) {
    // Zeroed so that zalloc, zfree and opaque are null, which makes zlib use its own allocator.
    z_stream z{};
    // A negative window size asks for raw deflate without header or trailer; 13 means a window of
    // 8192 bytes. A stream is finished after Z_FINISH, so each iteration sets up a new one and
    // that cost is part of the time.
    deflateInit2(&z, 5, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    benchmark::DoNotOptimize(z.total_out);
    // Packed size over original size, so a smaller figure means better compression.
    state.counters["ratio"] = static_cast<double>(z.total_out) / static_cast<double>(in.size());
    deflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// threads 0: as many as deflate_file chooses.
void deflate_file_kernel(benchmark::State& state, bool text, unsigned threads) {
  const bytes in = sample(text);
  // src is not rewound here after the write or between iterations, so the kernel depends on
  // deflate_file to place the stream itself.
  qex::file_ptr src(std::tmpfile());
  std::fwrite(in.data(), 1, in.size(), src.get());
  for (auto _ : state) {
    qex::file_ptr dst(std::tmpfile());
    benchmark::DoNotOptimize(threads == 0 ? qex::deflate_file(src.get(), dst.get())
                                          : qex::deflate_file(src.get(), dst.get(), threads));
    // Pushes what stdio still buffers to the system, so that those writes are counted in the
    // iteration.
    std::fflush(dst.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void inflate_file_kernel(benchmark::State& state, bool text) {
  const bytes in = sample(text);
  qex::file_ptr src(std::tmpfile());
  std::fwrite(in.data(), 1, in.size(), src.get());
  qex::file_ptr packed(std::tmpfile());
  (void)qex::deflate_file(src.get(), packed.get());
  for (auto _ : state) {
    // Deflating leaves the stream at its end, as does each pass of inflating, so it goes back to
    // the start before each read.
    std::rewind(packed.get());
    qex::file_ptr dst(std::tmpfile());
    benchmark::DoNotOptimize(qex::inflate_file(packed.get(), dst.get()));
    std::fflush(dst.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

BENCHMARK_CAPTURE(zlib_level5, text, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(deflate_file_kernel, text_one_thread, true, 1)->Unit(benchmark::kMillisecond);
// Wall-clock time is used because CPU time would by default count only the main thread and miss
// the work of the others.
BENCHMARK_CAPTURE(deflate_file_kernel, text, true, 0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(zlib_level5, random, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(deflate_file_kernel, random_one_thread, false, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(deflate_file_kernel, random, false, 0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(inflate_file_kernel, text, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(inflate_file_kernel, random, false)->Unit(benchmark::kMillisecond);

}  // namespace
