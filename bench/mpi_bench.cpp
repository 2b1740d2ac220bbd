// RSA kernels: the secret-key operation (CRT; also on the scalar kernels alone) and the
// public-key operation on a signature block, and key pair generation from a fixed pool, at
// 1024, 2048 and 4096 bits.
// Compare with `openssl speed rsa1024 rsa2048 rsa4096` (its public exponent is 65537,
// ours 17) and `openssl genrsa`.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "crypto/mpi.h"
#include "crypto/primes.h"
#include "crypto/rsa.h"
#include "support/fixed_pool.h"

namespace qex {
namespace {

struct key_pair {
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
  std::size_t units = 0;
};

// One key per size, made once from a fixed pool (which shows no progress marks).
const key_pair& key(int bits) {
  static std::map<int, key_pair> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) {
    return it->second;
  }
  key_pair k;
  test::fixed_pool pool(static_cast<std::uint64_t>(bits));
  int status = rsa_make_key_pair(k.n.data(), k.e.data(), k.d.data(), k.p.data(), k.q.data(),
                                 k.u.data(), bits, 0);
  if (status != 0) {
    std::fprintf(stderr, "key generation failed: %d\n", status);
    std::abort();
  }
  // Use the key as a ring reader would: precision fitted to n, no spare unit.
  k.units = (big_bit_length(k.n.data()) + 15) / 16;
  return keys.emplace(bits, k).first->second;
}

const std::uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_rsa_private(benchmark::State& state) {
  const key_pair& k = key(static_cast<int>(state.range(0)));
  const precision_guard precision(k.units);
  big_integer sig{};
  for (auto _ : state) {
    int r = rsa_sign_block(sig.data(), digest, sizeof digest, k.e.data(), k.d.data(), k.p.data(),
                           k.q.data(), k.u.data(), k.n.data());
    benchmark::DoNotOptimize(r);
  }
}

// The same on the 64-bit scalar kernels, as on a processor without vector multiply-add.
void BM_rsa_scalar_private(benchmark::State& state) {
  big_use_kernels(mpi_kernels::SCALAR);
  BM_rsa_private(state);
  big_use_kernels(mpi_kernels::BEST);
}

void BM_rsa_public(benchmark::State& state) {
  const key_pair& k = key(static_cast<int>(state.range(0)));
  const precision_guard precision(k.units);
  big_integer sig{};
  if (rsa_sign_block(sig.data(), digest, sizeof digest, k.e.data(), k.d.data(), k.p.data(),
                     k.q.data(), k.u.data(), k.n.data()) != 0) {
    state.SkipWithError("signing failed");
    return;
  }
  std::uint8_t out[2 * max_units];
  if (rsa_recover_block(out, sig.data(), k.e.data(), k.n.data()) != 16 ||
      std::memcmp(out, digest, sizeof digest) != 0) {
    state.SkipWithError("the signature does not recover");
    return;
  }
  for (auto _ : state) {
    int r = rsa_recover_block(out, sig.data(), k.e.data(), k.n.data());
    benchmark::DoNotOptimize(r);
  }
}

// Each repetition makes one key from the next of a fixed series of pools, so the median
// over the repetitions is the median over that many different key searches.
void BM_rsa_keygen(benchmark::State& state) {
  static std::uint64_t series = 1;
  const int bits = static_cast<int>(state.range(0));
  for (auto _ : state) {
    test::fixed_pool pool(series++ * 1000003u + static_cast<std::uint64_t>(bits));
    key_pair k;
    int r = rsa_make_key_pair(k.n.data(), k.e.data(), k.d.data(), k.p.data(), k.q.data(),
                              k.u.data(), bits, 0);
    benchmark::DoNotOptimize(r);
  }
}

// OpenSSL's RSA at the same sizes (e = 65537), through the same calls `openssl speed`
// makes, so both run in one process, interleaved, on the same machine state.
struct openssl_key {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* sign = nullptr;
  EVP_PKEY_CTX* verify = nullptr;
};

const openssl_key& ossl_key(int bits) {
  static std::map<int, openssl_key> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) {
    return it->second;
  }
  openssl_key k;
  k.key = EVP_RSA_gen(static_cast<unsigned>(bits));
  k.sign = EVP_PKEY_CTX_new(k.key, nullptr);
  EVP_PKEY_sign_init(k.sign);
  EVP_PKEY_CTX_set_rsa_padding(k.sign, RSA_PKCS1_PADDING);
  k.verify = EVP_PKEY_CTX_new(k.key, nullptr);
  EVP_PKEY_verify_recover_init(k.verify);
  EVP_PKEY_CTX_set_rsa_padding(k.verify, RSA_PKCS1_PADDING);
  return keys.emplace(bits, k).first->second;
}

// The 34-byte block data: the MD5 DigestInfo prefix and the digest, as ours carries.
std::array<std::uint8_t, 34> digest_info() {
  std::array<std::uint8_t, 34> m{};
  std::memcpy(m.data(), MD5_DIGEST_INFO_PREFIX, 18);
  std::memcpy(m.data() + 18, digest, 16);
  return m;
}

void BM_openssl_private(benchmark::State& state) {
  const openssl_key& k = ossl_key(static_cast<int>(state.range(0)));
  const auto m = digest_info();
  std::uint8_t sig[1024];
  for (auto _ : state) {
    std::size_t len = sizeof sig;
    int r = EVP_PKEY_sign(k.sign, sig, &len, m.data(), m.size());
    benchmark::DoNotOptimize(r);
  }
}

void BM_openssl_public(benchmark::State& state) {
  const openssl_key& k = ossl_key(static_cast<int>(state.range(0)));
  const auto m = digest_info();
  std::uint8_t sig[1024];
  std::size_t sig_len = sizeof sig;
  if (EVP_PKEY_sign(k.sign, sig, &sig_len, m.data(), m.size()) != 1) {
    state.SkipWithError("OpenSSL signing failed");
    return;
  }
  std::uint8_t out[1024];
  for (auto _ : state) {
    std::size_t len = sizeof out;
    int r = EVP_PKEY_verify_recover(k.verify, out, &len, sig, sig_len);
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_openssl_private)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_public)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_private)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_scalar_private)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_public)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rsa_keygen)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qex
