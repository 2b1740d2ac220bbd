// IDEA in CFB mode over 4096-byte buffers (the stream buffer of the data path), side by
// side with libgcrypt's IDEA-CFB in the same run. Encryption is serial (each block waits
// for the cipher text before it); decryption runs many blocks at once, per kernel.

#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <cstdint>
#include <random>
#include <vector>

#include "crypto/idea_cfb.h"

namespace {

// Measures how fast 4096-byte buffers pass through IDEA in CFB mode, with this program's code and
// with libgcrypt. Key setup is done before the timed loop, so only the cipher work is counted. The
// buffers are processed in place and not refilled, so each iteration works on the output of the
// one before. The decryption benchmark runs once for each kernel, switching the kernel in use and
// putting the earlier one back afterwards.
constexpr std::size_t BUFFER = 4096;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  // The generator is seeded anew on each call, so the 16 key bytes equal the first 16 bytes of the
  // buffer; this has no bearing on the timing.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    b = static_cast<std::uint8_t>(rng());
  }
  return v;
}

void BM_IdeaCfbEncrypt(benchmark::State& state) {
  const auto key = random_bytes(16);
  auto buf = random_bytes(BUFFER);
  qex::cfb_context c;
  qex::cfb_init(c, std::span<const std::uint8_t, 16>(key.data(), 16));
  for (auto _ : state) {
    // Input and output are the same buffer. At 8 bytes a block, one call covers 512 blocks.
    qex::cfb_encrypt(c, buf.data(), buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER));
  qex::cfb_wipe(c);
}
BENCHMARK(BM_IdeaCfbEncrypt);

void BM_IdeaCfbDecrypt(benchmark::State& state) {
  const auto kernel = static_cast<qex::idea_kernel>(state.range(0));
  // Tested before the kernel is selected, so a processor without it gets a skipped row and the
  // current kernel stays in place.
  if (!qex::idea_kernel_available(kernel)) {
    state.SkipWithError("kernel not supported by this processor");
    return;
  }
  // The call hands back the kernel used until now. It must be restored after the loop, or whatever
  // runs next in this process would use the kernel chosen here.
  const qex::idea_kernel old = qex::idea_use_kernel(kernel);
  const auto key = random_bytes(16);
  auto buf = random_bytes(BUFFER);
  qex::cfb_context c;
  qex::cfb_init(c, std::span<const std::uint8_t, 16>(key.data(), 16));
  for (auto _ : state) {
    qex::cfb_decrypt(c, buf.data(), buf.data(), buf.size());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER));
  qex::cfb_wipe(c);
  qex::idea_use_kernel(old);
}
BENCHMARK(BM_IdeaCfbDecrypt)
    ->Arg(static_cast<int>(qex::idea_kernel::single))
    ->Arg(static_cast<int>(qex::idea_kernel::interleaved4))
    ->Arg(static_cast<int>(qex::idea_kernel::avx2))
    ->ArgName("kernel");

void gcrypt_cfb(benchmark::State& state, bool decrypt) {
  // libgcrypt requires this call before its other functions, as it initialises the library; a null
  // argument asks for no particular version.
  gcry_check_version(nullptr);
  const auto key = random_bytes(16);
  auto buf = random_bytes(BUFFER);
  gcry_cipher_hd_t h = nullptr;
  // The key is set only if the open succeeded, since h is not usable otherwise.
  if (gcry_cipher_open(&h, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CFB, 0) != 0 ||
      gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
    state.SkipWithError("libgcrypt has no IDEA");
    return;
  }
  const std::uint8_t iv[8] = {};
  // The IV is one IDEA block of 8 bytes. It is set once, so the chaining runs on from one
  // iteration to the next.
  gcry_cipher_setiv(h, iv, sizeof iv);
  for (auto _ : state) {
    if (decrypt) {
      // A null input with length 0 tells libgcrypt to work in place on the output buffer.
      gcry_cipher_decrypt(h, buf.data(), buf.size(), nullptr, 0);
    } else {
      gcry_cipher_encrypt(h, buf.data(), buf.size(), nullptr, 0);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BUFFER));
  gcry_cipher_close(h);
}

void BM_GcryptIdeaCfbEncrypt(benchmark::State& state) {
  gcrypt_cfb(state, false);
}
void BM_GcryptIdeaCfbDecrypt(benchmark::State& state) {
  gcrypt_cfb(state, true);
}
BENCHMARK(BM_GcryptIdeaCfbEncrypt);
BENCHMARK(BM_GcryptIdeaCfbDecrypt);

}  // namespace
