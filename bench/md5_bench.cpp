// MD5 throughput. One iteration digests one buffer whole (init, update, final), as
// `openssl speed -evp md5 -bytes N` does, so the two figures compare directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "crypto/md5.h"

namespace {

void BM_md5(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  std::uint8_t digest[16];
  for (auto _ : state) {
    qex::md5_context ctx;
    qex::md5_init(ctx);
    qex::md5_update(ctx, data.data(), data.size());
    qex::md5_final(digest, ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_md5)->Arg(64)->Arg(1024)->Arg(8192)->Arg(16384);

void BM_md5_transform(benchmark::State& state) {
  std::uint32_t st[4] = {1, 2, 3, 4};
  std::uint32_t block[16] = {};
  for (auto _ : state) {
    qex::md5_transform(st, block);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_md5_transform);

}  // namespace

namespace {

// A whole file through md5_of_stream (1024-byte reads), the path the signing and
// checking operations take; the file is in the page cache after the first pass.
void BM_md5_of_stream_64MiB(benchmark::State& state) {
  constexpr std::size_t size = 64u << 20;
  std::FILE* f = std::tmpfile();
  std::vector<std::uint8_t> block(1 << 16);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  for (std::size_t done = 0; done < size; done += block.size()) {
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::uint8_t digest[16];
  for (auto _ : state) {
    std::rewind(f);
    qex::md5_context ctx;
    qex::md5_of_stream(ctx, f);
    qex::md5_final(digest, ctx);
    benchmark::DoNotOptimize(digest);
  }
  std::fclose(f);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_md5_of_stream_64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
