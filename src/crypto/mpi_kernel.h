#pragma once
// The limb kernels of the integer package, private to crypto: numbers as arrays of 64-bit
// limbs, least significant first, worked on with 128-bit products. The heavy operations
// (division, modular multiplication and exponentiation, gcd, inverse) convert their
// operands to limbs, work here and convert back: four times fewer digits than the 16-bit
// units and one hardware multiply per digit pair. Sizes are given as limb counts; nothing
// here reads the working precision. Every temporary is cleared before a kernel returns.

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "base/raii.h"
#include "crypto/mpi.h"

namespace qex {

using limb = std::uint64_t;
using dlimb = unsigned __int128;

inline constexpr std::size_t MAX_LIMBS = (max_units + 3) / 4;  // 129
inline constexpr std::size_t WIDE_LIMBS = 2 * MAX_LIMBS + 2;

// Clears an object when it goes out of scope, however the scope is left.
template <class T>
class scrub {
 public:
  explicit scrub(T& object) : m_object(object) {}
  scrub(const scrub&) = delete;
  scrub& operator=(const scrub&) = delete;
  ~scrub() { wipe(&m_object, sizeof m_object); }

 private:
  T& m_object;
};

using limbs = limb[MAX_LIMBS];
using wide_limbs = limb[WIDE_LIMBS];

// Loads `units` 16-bit units into limbs; returns the limb count (upper limb zero-padded).
inline std::size_t load_limbs(limb* out, const unit* in, std::size_t units) {
  std::size_t n = (units + 3) / 4;
  for (std::size_t i = 0; i < n; ++i) {
    limb v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t idx = 4 * i + k;
      if (idx < units) {
        v |= static_cast<limb>(in[idx]) << (16 * k);
      }
    }
    out[i] = v;
  }
  return n;
}

// Stores limbs into exactly `units` units: missing limbs read as zero, limbs above are
// dropped.
inline void store_limbs(unit* out, const limb* in, std::size_t n, std::size_t units) {
  for (std::size_t idx = 0; idx < units; ++idx) {
    std::size_t i = idx / 4;
    out[idx] = i < n ? static_cast<unit>(in[i] >> (16 * (idx % 4))) : unit{0};
  }
}

inline std::size_t limb_trimmed(const limb* a, std::size_t n) {
  while (n > 0 && a[n - 1] == 0) {
    --n;
  }
  return n;
}

inline int limb_compare(const limb* a, const limb* b, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] > b[i] ? 1 : -1;
    }
  }
  return 0;
}

// Compares trimmed-or-not numbers of different lengths.
inline int limb_compare_var(const limb* a, std::size_t na, const limb* b, std::size_t nb) {
  na = limb_trimmed(a, na);
  nb = limb_trimmed(b, nb);
  if (na != nb) {
    return na > nb ? 1 : -1;
  }
  return limb_compare(a, b, na);
}

inline limb limb_add(limb* r, const limb* a, const limb* b, std::size_t n) {
  limb c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dlimb s = static_cast<dlimb>(a[i]) + b[i] + c;
    r[i] = static_cast<limb>(s);
    c = static_cast<limb>(s >> 64);
  }
  return c;
}

inline limb limb_sub(limb* r, const limb* a, const limb* b, std::size_t n) {
  limb borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dlimb d = static_cast<dlimb>(a[i]) - b[i] - borrow;
    r[i] = static_cast<limb>(d);
    borrow = static_cast<limb>(d >> 64) & 1;
  }
  return borrow;
}

// r[0..na+nb) := a x b; r must not overlap a or b.
inline void limb_mul(limb* r, const limb* a, std::size_t na, const limb* b, std::size_t nb) {
  for (std::size_t i = 0; i < na + nb; ++i) {
    r[i] = 0;
  }
  for (std::size_t i = 0; i < nb; ++i) {
    limb c = 0;
    limb bi = b[i];
    for (std::size_t j = 0; j < na; ++j) {
      dlimb t = static_cast<dlimb>(a[j]) * bi + r[i + j] + c;
      r[i + j] = static_cast<limb>(t);
      c = static_cast<limb>(t >> 64);
    }
    r[i + na] = c;
  }
}

// Long division (Knuth, vol. 2, 4.3.1, algorithm D) of a[0..na) by b[0..nb), the top
// limb of b non-zero. q receives na - nb + 1 limbs (when na >= nb), r receives nb limbs.
// Either output may be null. Outputs must not overlap the inputs.
void limb_divrem(limb* q, limb* r, const limb* a, std::size_t na, const limb* b, std::size_t nb);

// r := a mod m (m trimmed, m[nm-1] != 0); r has nm limbs.
inline void limb_mod(limb* r, const limb* a, std::size_t na, const limb* m, std::size_t nm) {
  limb_divrem(nullptr, r, a, na, m, nm);
}

// r := (a x b) mod m for a of na and b of nb limbs, below m or not, m trimmed to nm limbs;
// r has nm limbs.
void limb_mod_mul(limb* r, const limb* a, std::size_t na, const limb* b, std::size_t nb,
                  const limb* m, std::size_t nm);

// r := b^e mod m with the argument checks and results of big_mod_exp (b, e and m of nb, ne
// and nm limbs, trimmed or not). r gets max(nm, 1) limbs; on failure r = 1. Odd moduli
// run in Montgomery form on the fastest kernels of the processor, even ones by division.
[[nodiscard]] int limb_mod_exp(limb* r, const limb* b, std::size_t nb, const limb* e,
                               std::size_t ne, const limb* m, std::size_t nm);

// limb_mod_exp for a secret exponent: the same checks and result, by a fixed-window walk
// whose sequence of operations and memory addresses depend only on the size of m, never
// on e's bits (the table entry of each window is picked by reading
// them all). Slower by a few per cent than the sliding window.
[[nodiscard]] int limb_mod_exp_secret(limb* r, const limb* b, std::size_t nb, const limb* e,
                                      std::size_t ne, const limb* m, std::size_t nm);

// Two secret-exponent exponentiations at once, as the two halves of a Chinese remainder
// step need them: r1 := b1^e1 mod m1 and r2 := b2^e2 mod m2, each with the checks and
// result of limb_mod_exp_secret. Where the processor has vector multiply-add, both run
// interleaved in one fixed-window walk over the longer modulus's bits, which hides the
// latency of each behind the other. Returns 0 when both succeed, else the first one's
// failure code if it failed, else the second one's.
struct limb_exp_job {
  limb* r;
  const limb* b;
  std::size_t nb;
  const limb* e;
  std::size_t ne;
  const limb* m;
  std::size_t nm;
};
[[nodiscard]] int limb_mod_exp_secret_pair(const limb_exp_job& first, const limb_exp_job& second);

// The kernels the exponentiation may use (tests only).
void limb_use_kernels(mpi_kernels which) noexcept;

}  // namespace qex
