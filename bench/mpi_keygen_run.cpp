// One key pair per process, for timing key generation from outside (farm-bench) the same
// way as `openssl genrsa`: qex_keygen_run BITS [SEED]. The pool is the tests' fixed pool,
// seeded from SEED, or from the clock when none is given so that repeated runs see
// different searches.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "crypto/mpi.h"
#include "crypto/primes.h"
#include "support/fixed_pool.h"

int main(int argc, char** argv) {
  using namespace qex;
  const int bits = argc > 1 ? std::atoi(argv[1]) : 1024;
  const std::uint64_t seed =
      argc > 2
          ? std::strtoull(argv[2], nullptr, 0)
          : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  test::fixed_pool pool(seed);
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
  const int r =
      rsa_make_key_pair(n.data(), e.data(), d.data(), p.data(), q.data(), u.data(), bits, 0);
  std::printf("\n%d bits, seed %llu: %d\n", static_cast<int>(big_bit_length(n.data())),
              static_cast<unsigned long long>(seed), r);
  return r == 0 ? 0 : 1;
}
