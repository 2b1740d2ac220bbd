#include "crypto/mpi.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/raii.h"

namespace qex {

std::size_t working_units = max_units;

namespace {

// ==== 64-bit limb kernels ==============================================================
// The heavy operations (division, modular multiplication and exponentiation, gcd,
// inverse) convert their operands to 64-bit limbs, work there with 128-bit products and
// convert back: four times fewer digits than the 16-bit interface and one hardware
// multiply per digit pair.

using limb = std::uint64_t;
using dlimb = unsigned __int128;

constexpr std::size_t MAX_LIMBS = (max_units + 3) / 4;  // 129
constexpr std::size_t WIDE_LIMBS = 2 * MAX_LIMBS + 2;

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
std::size_t load_limbs(limb* out, const unit* in, std::size_t units) {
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
void store_limbs(unit* out, const limb* in, std::size_t n, std::size_t units) {
  for (std::size_t idx = 0; idx < units; ++idx) {
    std::size_t i = idx / 4;
    out[idx] = i < n ? static_cast<unit>(in[i] >> (16 * (idx % 4))) : unit{0};
  }
}

std::size_t trimmed(const limb* a, std::size_t n) {
  while (n > 0 && a[n - 1] == 0) {
    --n;
  }
  return n;
}

int cmp_n(const limb* a, const limb* b, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] > b[i] ? 1 : -1;
    }
  }
  return 0;
}

// Compares trimmed-or-not numbers of different lengths.
int cmp_var(const limb* a, std::size_t na, const limb* b, std::size_t nb) {
  na = trimmed(a, na);
  nb = trimmed(b, nb);
  if (na != nb) {
    return na > nb ? 1 : -1;
  }
  return cmp_n(a, b, na);
}

limb add_n(limb* r, const limb* a, const limb* b, std::size_t n) {
  limb c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dlimb s = static_cast<dlimb>(a[i]) + b[i] + c;
    r[i] = static_cast<limb>(s);
    c = static_cast<limb>(s >> 64);
  }
  return c;
}

limb sub_n(limb* r, const limb* a, const limb* b, std::size_t n) {
  limb borrow = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dlimb d = static_cast<dlimb>(a[i]) - b[i] - borrow;
    r[i] = static_cast<limb>(d);
    borrow = static_cast<limb>(d >> 64) & 1;
  }
  return borrow;
}

// r[0..na+nb) := a x b; r must not overlap a or b.
void mul_var(limb* r, const limb* a, std::size_t na, const limb* b, std::size_t nb) {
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

// (hi:lo) / d with hi < d; returns the quotient and leaves the remainder in rem.
inline limb div_2by1(limb hi, limb lo, limb d, limb& rem) {
#if defined(__x86_64__)
  limb q;
  limb r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d));
  rem = r;
  return q;
#else
  dlimb n = (static_cast<dlimb>(hi) << 64) | lo;
  rem = static_cast<limb>(n % d);
  return static_cast<limb>(n / d);
#endif
}

// Long division (Knuth, vol. 2, 4.3.1, algorithm D) of a[0..na) by b[0..nb), the top
// limb of b non-zero. q receives na - nb + 1 limbs (when na >= nb), r receives nb limbs.
// Either output may be null. Outputs must not overlap the inputs.
void divrem(limb* q, limb* r, const limb* a, std::size_t na, const limb* b, std::size_t nb) {
  assert(nb > 0 && b[nb - 1] != 0);
  na = trimmed(a, na);
  if (na < nb || (na == nb && cmp_n(a, b, nb) < 0)) {
    if (q != nullptr) {
      for (std::size_t i = 0; i + nb <= na; ++i) {
        q[i] = 0;
      }
    }
    if (r != nullptr) {
      for (std::size_t i = 0; i < nb; ++i) {
        r[i] = i < na ? a[i] : 0;
      }
    }
    return;
  }
  if (nb == 1) {
    limb rem = 0;
    for (std::size_t i = na; i-- > 0;) {
      limb qd = div_2by1(rem, a[i], b[0], rem);
      if (q != nullptr) {
        q[i] = qd;
      }
    }
    if (r != nullptr) {
      r[0] = rem;
    }
    return;
  }

  wide_limbs u;
  limbs v;
  scrub su(u);
  scrub sv(v);
  const int shift = __builtin_clzll(b[nb - 1]);
  if (shift == 0) {
    for (std::size_t i = 0; i < nb; ++i) {
      v[i] = b[i];
    }
    for (std::size_t i = 0; i < na; ++i) {
      u[i] = a[i];
    }
    u[na] = 0;
  } else {
    const int back = 64 - shift;
    for (std::size_t i = nb; i-- > 1;) {
      v[i] = (b[i] << shift) | (b[i - 1] >> back);
    }
    v[0] = b[0] << shift;
    u[na] = a[na - 1] >> back;
    for (std::size_t i = na; i-- > 1;) {
      u[i] = (a[i] << shift) | (a[i - 1] >> back);
    }
    u[0] = a[0] << shift;
  }

  const limb vtop = v[nb - 1];
  const limb vnext = v[nb - 2];
  for (std::size_t j = na - nb + 1; j-- > 0;) {
    // Estimate the quotient digit from the top two limbs, then refine with the third.
    limb qhat;
    limb rhat;
    bool rhat_overflow = false;
    if (u[j + nb] >= vtop) {
      qhat = ~limb{0};
      dlimb rr = (static_cast<dlimb>(u[j + nb]) << 64 | u[j + nb - 1]) -
                 static_cast<dlimb>(qhat) * vtop;
      rhat_overflow = (rr >> 64) != 0;
      rhat = static_cast<limb>(rr);
    } else {
      qhat = div_2by1(u[j + nb], u[j + nb - 1], vtop, rhat);
    }
    while (!rhat_overflow &&
           static_cast<dlimb>(qhat) * vnext > ((static_cast<dlimb>(rhat) << 64) | u[j + nb - 2])) {
      --qhat;
      dlimb nr = static_cast<dlimb>(rhat) + vtop;
      rhat_overflow = (nr >> 64) != 0;
      rhat = static_cast<limb>(nr);
    }
    // u[j .. j+nb] -= qhat x v
    limb mul_carry = 0;
    limb borrow = 0;
    for (std::size_t i = 0; i < nb; ++i) {
      dlimb p = static_cast<dlimb>(qhat) * v[i] + mul_carry;
      mul_carry = static_cast<limb>(p >> 64);
      dlimb d = static_cast<dlimb>(u[j + i]) - static_cast<limb>(p) - borrow;
      u[j + i] = static_cast<limb>(d);
      borrow = static_cast<limb>(d >> 64) & 1;
    }
    dlimb d = static_cast<dlimb>(u[j + nb]) - mul_carry - borrow;
    u[j + nb] = static_cast<limb>(d);
    if ((d >> 64) != 0) {
      // The estimate was one too large: add the divisor back.
      --qhat;
      limb c = add_n(u + j, u + j, v, nb);
      u[j + nb] += c;
    }
    if (q != nullptr) {
      q[j] = qhat;
    }
  }
  if (r != nullptr) {
    if (shift == 0) {
      for (std::size_t i = 0; i < nb; ++i) {
        r[i] = u[i];
      }
    } else {
      const int back = 64 - shift;
      for (std::size_t i = 0; i + 1 < nb; ++i) {
        r[i] = (u[i] >> shift) | (u[i + 1] << back);
      }
      r[nb - 1] = (u[nb - 1] >> shift) | (u[nb] << back);
    }
  }
}

// r := a mod m (m trimmed, m[nm-1] != 0); r has nm limbs.
void mod_var(limb* r, const limb* a, std::size_t na, const limb* m, std::size_t nm) {
  divrem(nullptr, r, a, na, m, nm);
}

// ==== Montgomery arithmetic ============================================================
// For an odd modulus m of n limbs and R = 2^(64n), values are kept as aR mod m; the
// product of two such values is reduced by R^-1 without any division (REDC), so an
// exponentiation needs one division (for R^2 mod m) in all.

struct mont_ctx {
  limbs m;
  limbs r2;  // R^2 mod m
  std::size_t n;
  limb minv;  // -m^-1 mod 2^64
};

// t := 2t + the squares of a's limbs on the diagonal (t holds the off-diagonal products).
void double_add_squares(limb* t, const limb* a, std::size_t n) {
  limb top = 0;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    limb v = t[i];
    t[i] = (v << 1) | top;
    top = v >> 63;
  }
  limb c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    dlimb p = static_cast<dlimb>(a[i]) * a[i];
    dlimb s = static_cast<dlimb>(t[2 * i]) + static_cast<limb>(p) + c;
    t[2 * i] = static_cast<limb>(s);
    s = static_cast<dlimb>(t[2 * i + 1]) + static_cast<limb>(p >> 64) + static_cast<limb>(s >> 64);
    t[2 * i + 1] = static_cast<limb>(s);
    c = static_cast<limb>(s >> 64);
  }
}

// Loop bounds are either a compile-time size (fully unrolled kernels for the common key
// sizes) or the run-time size.
template <class Len>
void mont_sqr_wide(limb* t, const limb* a, Len n) {
  // Off-diagonal products once, doubled, plus the squares on the diagonal.
  for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(n); ++i) {
    t[i] = 0;
  }
  for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(n); ++i) {
    limb c = 0;
    limb ai = a[i];
    for (std::size_t j = i + 1; j < static_cast<std::size_t>(n); ++j) {
      dlimb p = static_cast<dlimb>(ai) * a[j] + t[i + j] + c;
      t[i + j] = static_cast<limb>(p);
      c = static_cast<limb>(p >> 64);
    }
    t[i + n] = c;
  }
  double_add_squares(t, a, n);
}

template <class Len>
void mont_mul_wide(limb* t, const limb* a, const limb* b, Len n) {
  {
    limb c = 0;
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
      dlimb p = static_cast<dlimb>(a[j]) * b[0] + c;
      t[j] = static_cast<limb>(p);
      c = static_cast<limb>(p >> 64);
    }
    t[n] = c;
  }
  for (std::size_t i = 1; i < static_cast<std::size_t>(n); ++i) {
    limb c = 0;
    limb bi = b[i];
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
      dlimb p = static_cast<dlimb>(a[j]) * bi + t[i + j] + c;
      t[i + j] = static_cast<limb>(p);
      c = static_cast<limb>(p >> 64);
    }
    t[i + n] = c;
  }
}

// r := t R^-1 mod m for t < m R (t has 2n limbs and is destroyed).
template <class Len>
void mont_redc(limb* r, limb* t, const limb* m, limb minv, Len n) {
  limb top = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    limb q = t[i] * minv;
    limb c = 0;
    for (std::size_t j = 0; j < static_cast<std::size_t>(n); ++j) {
      dlimb p = static_cast<dlimb>(q) * m[j] + t[i + j] + c;
      t[i + j] = static_cast<limb>(p);
      c = static_cast<limb>(p >> 64);
    }
    dlimb s = static_cast<dlimb>(t[i + n]) + c + top;
    t[i + n] = static_cast<limb>(s);
    top = static_cast<limb>(s >> 64);
  }
  limb* hi = t + static_cast<std::size_t>(n);
  if (top != 0 || cmp_n(hi, m, n) >= 0) {
    sub_n(r, hi, m, n);
  } else {
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      r[i] = hi[i];
    }
  }
}

// The kernels a modular exponentiation runs on, for one size.
struct mont_ops {
  void (*mul)(limb* r, const limb* a, const limb* b, const mont_ctx& c, limb* t);
  void (*sqr)(limb* r, const limb* a, const mont_ctx& c, limb* t);
};

template <std::size_t N>
struct fixed_kernels {
  static void mul(limb* r, const limb* a, const limb* b, const mont_ctx& c, limb* t) {
    mont_mul_wide(t, a, b, std::integral_constant<std::size_t, N>{});
    mont_redc(r, t, c.m, c.minv, std::integral_constant<std::size_t, N>{});
  }
  static void sqr(limb* r, const limb* a, const mont_ctx& c, limb* t) {
    mont_sqr_wide(t, a, std::integral_constant<std::size_t, N>{});
    mont_redc(r, t, c.m, c.minv, std::integral_constant<std::size_t, N>{});
  }
};

struct var_kernels {
  static void mul(limb* r, const limb* a, const limb* b, const mont_ctx& c, limb* t) {
    mont_mul_wide(t, a, b, c.n);
    mont_redc(r, t, c.m, c.minv, c.n);
  }
  static void sqr(limb* r, const limb* a, const mont_ctx& c, limb* t) {
    mont_sqr_wide(t, a, c.n);
    mont_redc(r, t, c.m, c.minv, c.n);
  }
};

#if defined(__x86_64__)
// t[0..N) += a[0..N) x b; returns the carry limb. Two carry chains at once (the low
// halves through CF with adcx, the high halves through OF with adox), the way the
// instruction set extension intends; the row is unrolled by the assembler.
template <std::size_t N>
inline limb addmul_row(limb* t, const limb* a, limb b) {
  limb carry;
  __asm__ volatile(
      "xorl %%r10d, %%r10d\n\t"
      ".set qex_mpi_off, 0\n\t"
      ".rept %c[n]\n\t"
      "mulx qex_mpi_off(%[a]), %%r8, %%r9\n\t"
      "adcx qex_mpi_off(%[t]), %%r8\n\t"
      "adox %%r10, %%r8\n\t"
      "movq %%r8, qex_mpi_off(%[t])\n\t"
      "movq %%r9, %%r10\n\t"
      ".set qex_mpi_off, qex_mpi_off + 8\n\t"
      ".endr\n\t"
      "movl $0, %%r8d\n\t"
      "adcx %%r8, %%r10\n\t"
      "adox %%r8, %%r10\n\t"
      "movq %%r10, %[c]\n\t"
      : [c] "=r"(carry)
      : [a] "r"(a), [t] "r"(t), [n] "i"(N), "d"(b)
      : "r8", "r9", "r10", "cc", "memory");
  return carry;
}

// t[0..N) := a[0..N) x b; returns the high limb. One carry chain.
template <std::size_t N>
inline limb mul_row(limb* t, const limb* a, limb b) {
  limb carry;
  __asm__ volatile(
      "xorl %%r10d, %%r10d\n\t"
      ".set qex_mpi_off, 0\n\t"
      ".rept %c[n]\n\t"
      "mulx qex_mpi_off(%[a]), %%r8, %%r9\n\t"
      "adcx %%r10, %%r8\n\t"
      "movq %%r8, qex_mpi_off(%[t])\n\t"
      "movq %%r9, %%r10\n\t"
      ".set qex_mpi_off, qex_mpi_off + 8\n\t"
      ".endr\n\t"
      "movl $0, %%r8d\n\t"
      "adcx %%r8, %%r10\n\t"
      "movq %%r10, %[c]\n\t"
      : [c] "=r"(carry)
      : [a] "r"(a), [t] "r"(t), [n] "i"(N), "d"(b)
      : "r8", "r9", "r10", "cc", "memory");
  return carry;
}

template <std::size_t N>
struct adx_kernels {
  static void redc(limb* r, limb* t, const mont_ctx& c) {
    limb top = 0;
    for (std::size_t i = 0; i < N; ++i) {
      limb carry = addmul_row<N>(t + i, c.m, t[i] * c.minv);
      dlimb s = static_cast<dlimb>(t[i + N]) + carry + top;
      t[i + N] = static_cast<limb>(s);
      top = static_cast<limb>(s >> 64);
    }
    limb* hi = t + N;
    if (top != 0 || cmp_n(hi, c.m, N) >= 0) {
      sub_n(r, hi, c.m, N);
    } else {
      for (std::size_t i = 0; i < N; ++i) {
        r[i] = hi[i];
      }
    }
  }
  static void mul(limb* r, const limb* a, const limb* b, const mont_ctx& c, limb* t) {
    // The first row writes t[0..N]; each later row adds into what the rows before wrote
    // and writes its carry one limb higher, so nothing needs clearing first.
    t[N] = mul_row<N>(t, a, b[0]);
    for (std::size_t i = 1; i < N; ++i) {
      t[i + N] = addmul_row<N>(t + i, a, b[i]);
    }
    redc(r, t, c);
  }
  // Rows 1 .. N-2 of the products a[i] a[j], i < j; row 0 is written by mul_row.
  template <std::size_t... I>
  static void off_diagonal(limb* t, const limb* a, std::index_sequence<I...>) {
    ((t[I + 1 + N] = addmul_row<N - 2 - I>(t + 2 * I + 3, a + I + 2, a[I + 1])), ...);
  }
  static void sqr(limb* r, const limb* a, const mont_ctx& c, limb* t) {
    t[0] = 0;
    t[N] = mul_row<N - 1>(t + 1, a + 1, a[0]);
    off_diagonal(t, a, std::make_index_sequence<N - 2>{});
    t[2 * N - 1] = 0;
    double_add_squares(t, a, N);
    redc(r, t, c);
  }
};

bool portable_only = false;

bool cpu_has_adx() {
  static const bool has = __builtin_cpu_supports("adx") && __builtin_cpu_supports("bmi2");
  return has && !portable_only;
}

#define QEX_ADX_CASE(N)                                        \
  case N:                                                      \
    if (cpu_has_adx()) {                                       \
      return {adx_kernels<N>::mul, adx_kernels<N>::sqr};       \
    }                                                          \
    return {fixed_kernels<N>::mul, fixed_kernels<N>::sqr};
#else
#define QEX_ADX_CASE(N) \
  case N:               \
    return {fixed_kernels<N>::mul, fixed_kernels<N>::sqr};
#endif

mont_ops kernels_for(std::size_t n) {
  switch (n) {
    QEX_ADX_CASE(4)
    QEX_ADX_CASE(8)
    QEX_ADX_CASE(12)
    QEX_ADX_CASE(16)
    QEX_ADX_CASE(24)
    QEX_ADX_CASE(32)
    QEX_ADX_CASE(48)
    QEX_ADX_CASE(64)
    default:
      return {var_kernels::mul, var_kernels::sqr};
  }
}
#undef QEX_ADX_CASE

// Sets up the context for an odd modulus m of n limbs (top limb non-zero).
void mont_setup(mont_ctx& c, const limb* m, std::size_t n) {
  c.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    c.m[i] = m[i];
  }
  // Newton's iteration doubles the correct low bits of the inverse each step; m0 is its
  // own inverse modulo 8.
  limb x = m[0];
  for (int i = 0; i < 5; ++i) {
    x *= 2 - m[0] * x;
  }
  c.minv = ~x + 1;
  wide_limbs big;
  scrub sb(big);
  for (std::size_t i = 0; i < 2 * n; ++i) {
    big[i] = 0;
  }
  big[2 * n] = 1;
  mod_var(c.r2, big, 2 * n + 1, m, n);
}

// Window width for an exponent of the given bit length (fewest multiplications).
unsigned window_bits(std::size_t bits) {
  if (bits > 671) {
    return 6;
  }
  if (bits > 239) {
    return 5;
  }
  if (bits > 79) {
    return 4;
  }
  if (bits > 23) {
    return 3;
  }
  if (bits > 7) {
    return 2;
  }
  return 1;
}

bool limb_bit(const limb* e, std::size_t i) { return ((e[i / 64] >> (i % 64)) & 1) != 0; }

std::size_t limb_bit_length(const limb* a, std::size_t n) {
  n = trimmed(a, n);
  if (n == 0) {
    return 0;
  }
  return 64 * n - static_cast<std::size_t>(__builtin_clzll(a[n - 1]));
}

// One step of a left-to-right sliding window walk over the exponent: from bit i down,
// finds the longest window (at most w bits) ending in a 1 bit. Returns its value and
// sets its length.
limb window_at(const limb* e, std::size_t i, unsigned w, unsigned& length) {
  std::size_t low = i + 1 >= w ? i + 1 - w : 0;
  while (!limb_bit(e, low)) {
    ++low;
  }
  limb value = 0;
  for (std::size_t k = i + 1; k-- > low;) {
    value = (value << 1) | (limb_bit(e, k) ? 1 : 0);
  }
  length = static_cast<unsigned>(i - low + 1);
  return value;
}

constexpr std::size_t MAX_TABLE = 32;  // odd powers 1, 3, ..., 63 for a window of 6

// r := b^e mod m for odd m of n limbs, b < m (n limbs), e > 0 (ne limbs).
void mont_exp(limb* r, const limb* b, const limb* e, std::size_t ne, const limb* m, std::size_t n) {
  mont_ctx c;
  scrub sc(c);
  mont_setup(c, m, n);
  const mont_ops ops = kernels_for(n);
  const std::size_t ebits = limb_bit_length(e, ne);
  const unsigned w = window_bits(ebits);
  const std::size_t entries = std::size_t{1} << (w - 1);

  limb table[MAX_TABLE][MAX_LIMBS];
  wide_limbs t;
  limbs acc;
  limbs b2;
  scrub st(t);
  scrub sa(acc);
  scrub sb2(b2);

  ops.mul(table[0], b, c.r2, c, t);  // b R
  if (entries > 1) {
    ops.sqr(b2, table[0], c, t);
    for (std::size_t k = 1; k < entries; ++k) {
      ops.mul(table[k], table[k - 1], b2, c, t);
    }
  }

  std::size_t i = ebits - 1;
  unsigned len = 0;
  limb win = window_at(e, i, w, len);
  for (std::size_t k = 0; k < n; ++k) {
    acc[k] = table[win >> 1][k];
  }
  std::size_t next = i + 1 - len;  // bits still to process: [0, next)
  while (next > 0) {
    i = next - 1;
    if (!limb_bit(e, i)) {
      ops.sqr(acc, acc, c, t);
      next = i;
      continue;
    }
    win = window_at(e, i, w, len);
    for (unsigned s = 0; s < len; ++s) {
      ops.sqr(acc, acc, c, t);
    }
    ops.mul(acc, acc, table[win >> 1], c, t);
    next = i + 1 - len;
  }
  // Out of Montgomery form: multiply by 1.
  for (std::size_t k = 0; k < 2 * n; ++k) {
    t[k] = k < n ? acc[k] : 0;
  }
  mont_redc(r, t, c.m, c.minv, n);
  wipe(table, sizeof(limb) * MAX_LIMBS * entries);
}

// r := (a x b) mod m, a and b of n limbs below m or not, m trimmed to nm limbs.
void mod_mul_var(limb* r, const limb* a, std::size_t na, const limb* b, std::size_t nb,
                 const limb* m, std::size_t nm) {
  wide_limbs p;
  scrub sp(p);
  mul_var(p, a, na, b, nb);
  mod_var(r, p, na + nb, m, nm);
}

// r := b^e mod m for any modulus (the even ones come here), by a plain sliding window
// with a division after each product.
void plain_exp(limb* r, const limb* b, const limb* e, std::size_t ne, const limb* m, std::size_t n) {
  const std::size_t ebits = limb_bit_length(e, ne);
  const unsigned w = window_bits(ebits) > 4 ? 4 : window_bits(ebits);
  const std::size_t entries = std::size_t{1} << (w - 1);
  limb table[8][MAX_LIMBS];
  limbs acc;
  limbs b2;
  scrub sa(acc);
  scrub sb2(b2);
  for (std::size_t k = 0; k < n; ++k) {
    table[0][k] = b[k];
  }
  if (entries > 1) {
    mod_mul_var(b2, b, n, b, n, m, n);
    for (std::size_t k = 1; k < entries; ++k) {
      mod_mul_var(table[k], table[k - 1], n, b2, n, m, n);
    }
  }
  std::size_t i = ebits - 1;
  unsigned len = 0;
  limb win = window_at(e, i, w, len);
  for (std::size_t k = 0; k < n; ++k) {
    acc[k] = table[win >> 1][k];
  }
  std::size_t next = i + 1 - len;
  while (next > 0) {
    i = next - 1;
    if (!limb_bit(e, i)) {
      mod_mul_var(acc, acc, n, acc, n, m, n);
      next = i;
      continue;
    }
    win = window_at(e, i, w, len);
    for (unsigned s = 0; s < len; ++s) {
      mod_mul_var(acc, acc, n, acc, n, m, n);
    }
    mod_mul_var(acc, acc, n, table[win >> 1], n, m, n);
    next = i + 1 - len;
  }
  for (std::size_t k = 0; k < n; ++k) {
    r[k] = acc[k];
  }
  wipe(table, sizeof table);
}

// Modular exponentiation on limbs with the argument checks of big_mod_exp. r gets
// max(nm, 1) limbs; on failure r = 1.
int exp_checked(limb* r, const limb* b, std::size_t nb, const limb* e, std::size_t ne,
                const limb* m, std::size_t nm) {
  nb = trimmed(b, nb);
  ne = trimmed(e, ne);
  nm = trimmed(m, nm);
  int code = 0;
  if (ne == 0) {
    code = nb == 0 ? -1 : 0;
  } else if (nm == 0) {
    code = -2;
  } else if (cmp_var(b, nb, m, nm) >= 0) {
    code = -3;
  } else if (cmp_var(e, ne, m, nm) >= 0) {
    code = -4;
  } else {
    limbs bb;
    scrub sbb(bb);
    for (std::size_t k = 0; k < nm; ++k) {
      bb[k] = k < nb ? b[k] : 0;
    }
    if ((m[0] & 1) != 0) {
      mont_exp(r, bb, e, ne, m, nm);
    } else {
      plain_exp(r, bb, e, ne, m, nm);
    }
    return 0;
  }
  std::size_t nr = nm > 0 ? nm : 1;
  for (std::size_t k = 0; k < nr; ++k) {
    r[k] = 0;
  }
  r[0] = 1;
  return code;
}

}  // namespace

// ==== 16-bit unit operations ===========================================================

void big_use_portable_kernels(bool on) {
#if defined(__x86_64__)
  portable_only = on;
#else
  (void)on;
#endif
}

void big_init(unit* a, std::uint16_t value) {
  a[0] = value;
  for (std::size_t i = 1; i < working_units; ++i) {
    a[i] = 0;
  }
}

void big_copy(unit* destination, const unit* source) {
  if (destination != source) {
    std::memmove(destination, source, working_units * sizeof(unit));
  }
}

bool big_add(unit* a, const unit* b, bool carry) {
  std::uint32_t c = carry ? 1 : 0;
  for (std::size_t i = 0; i < working_units; ++i) {
    std::uint32_t s = std::uint32_t{a[i]} + b[i] + c;
    a[i] = static_cast<unit>(s);
    c = s >> 16;
  }
  return c != 0;
}

bool big_sub(unit* a, const unit* b, bool borrow) {
  std::uint32_t br = borrow ? 1 : 0;
  for (std::size_t i = 0; i < working_units; ++i) {
    std::uint32_t d = std::uint32_t{a[i]} - b[i] - br;
    a[i] = static_cast<unit>(d);
    br = (d >> 16) & 1;
  }
  return br != 0;
}

bool big_rotate_left(unit* a, bool carry) {
  unit c = carry ? 1 : 0;
  for (std::size_t i = 0; i < working_units; ++i) {
    unit top = static_cast<unit>(a[i] >> 15);
    a[i] = static_cast<unit>((a[i] << 1) | c);
    c = top;
  }
  return c != 0;
}

void big_shift_right_bits(unit* a, unsigned n) {
  assert(n >= 1 && n <= 16);
  for (std::size_t i = 0; i < working_units; ++i) {
    std::uint32_t pair = a[i];
    if (i + 1 < working_units) {
      pair |= std::uint32_t{a[i + 1]} << 16;
    }
    a[i] = static_cast<unit>(pair >> n);
  }
}

bool big_inc(unit* a) {
  for (std::size_t i = 0; i < working_units; ++i) {
    if (++a[i] != 0) {
      return false;
    }
  }
  return true;
}

bool big_dec(unit* a) {
  for (std::size_t i = 0; i < working_units; ++i) {
    if (a[i]-- != 0) {
      return false;
    }
  }
  return true;
}

void big_neg(unit* a) {
  for (std::size_t i = 0; i < working_units; ++i) {
    a[i] = static_cast<unit>(~a[i]);
  }
  (void)big_inc(a);
}

int big_compare(const unit* a, const unit* b) {
  for (std::size_t i = working_units; i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] > b[i] ? 1 : -1;
    }
  }
  return 0;
}

std::size_t big_unit_length(const unit* a) {
  std::size_t n = working_units;
  while (n > 0 && a[n - 1] == 0) {
    --n;
  }
  return n;
}

std::size_t big_bit_length(const unit* a) {
  std::size_t n = big_unit_length(a);
  if (n == 0) {
    return 0;
  }
  unsigned top = a[n - 1];
  std::size_t bits = 0;
  while (top != 0) {
    ++bits;
    top >>= 1;
  }
  return 16 * (n - 1) + bits;
}

bool big_is_zero(const unit* a) { return big_unit_length(a) == 0; }

void big_mul(unit* product, const unit* a, const unit* b) {
  limbs la;
  limbs lb;
  wide_limbs lp;
  scrub s1(la);
  scrub s2(lb);
  scrub s3(lp);
  std::size_t na = trimmed(la, load_limbs(la, a, working_units));
  std::size_t nb = trimmed(lb, load_limbs(lb, b, working_units));
  mul_var(lp, la, na, lb, nb);
  store_limbs(product, lp, na + nb, working_units);
}

int big_udiv(unit* remainder, unit* quotient, const unit* dividend, const unit* divisor) {
  limbs la;
  limbs lb;
  limbs lq;
  limbs lr;
  scrub s1(la);
  scrub s2(lb);
  scrub s3(lq);
  scrub s4(lr);
  std::size_t nb = trimmed(lb, load_limbs(lb, divisor, working_units));
  if (nb == 0) {
    return -1;
  }
  std::size_t na = trimmed(la, load_limbs(la, dividend, working_units));
  divrem(lq, lr, la, na, lb, nb);
  store_limbs(quotient, lq, na >= nb ? na - nb + 1 : 0, working_units);
  store_limbs(remainder, lr, nb, working_units);
  return 0;
}

int big_mod(unit* remainder, const unit* dividend, const unit* divisor) {
  limbs la;
  limbs lb;
  limbs lr;
  scrub s1(la);
  scrub s2(lb);
  scrub s4(lr);
  std::size_t nb = trimmed(lb, load_limbs(lb, divisor, working_units));
  if (nb == 0) {
    return -1;
  }
  std::size_t na = load_limbs(la, dividend, working_units);
  mod_var(lr, la, na, lb, nb);
  store_limbs(remainder, lr, nb, working_units);
  return 0;
}

int big_short_mod(const unit* a, std::uint16_t divisor) {
  if (divisor == 0) {
    return -1;
  }
  std::uint64_t r = 0;
  std::size_t i = big_unit_length(a);
  if (i % 2 != 0) {
    --i;
    r = a[i] % divisor;
  }
  // Two units per step: the remainder (below 2^16) and 32 new bits fit in 48 bits.
  while (i >= 2) {
    i -= 2;
    r = ((r << 32) | (std::uint64_t{a[i + 1]} << 16) | a[i]) % divisor;
  }
  return static_cast<int>(r);
}

int big_mod_mul(unit* product, const unit* a, const unit* b, const unit* modulus) {
  limbs la;
  limbs lb;
  limbs lm;
  limbs lr;
  scrub s1(la);
  scrub s2(lb);
  scrub s3(lm);
  scrub s4(lr);
  std::size_t nm = trimmed(lm, load_limbs(lm, modulus, working_units));
  if (nm == 0) {
    return -2;
  }
  std::size_t na = trimmed(la, load_limbs(la, a, working_units));
  std::size_t nb = trimmed(lb, load_limbs(lb, b, working_units));
  mod_mul_var(lr, la, na, lb, nb, lm, nm);
  store_limbs(product, lr, nm, working_units);
  return 0;
}

int big_mod_exp(unit* result, const unit* base, const unit* exponent, const unit* modulus) {
  limbs lb;
  limbs le;
  limbs lm;
  limbs lr;
  scrub s1(lb);
  scrub s2(le);
  scrub s3(lm);
  scrub s4(lr);
  std::size_t n = load_limbs(lb, base, working_units);
  load_limbs(le, exponent, working_units);
  load_limbs(lm, modulus, working_units);
  int code = exp_checked(lr, lb, n, le, n, lm, n);
  store_limbs(result, lr, trimmed(lm, n) > 0 ? trimmed(lm, n) : 1, working_units);
  return code;
}

int big_mod_exp_crt(unit* result, const unit* base, const unit* p, const unit* q,
                    const unit* dp, const unit* dq, const unit* u) {
  struct crt_state {
    limbs b, p, q, dp, dq, u, bp, bq, m1, m2, t, h;
    wide_limbs prod;
  } s;
  scrub ss(s);
  const std::size_t n = load_limbs(s.b, base, working_units);
  load_limbs(s.p, p, working_units);
  load_limbs(s.q, q, working_units);
  load_limbs(s.dp, dp, working_units);
  load_limbs(s.dq, dq, working_units);
  load_limbs(s.u, u, working_units);
  const std::size_t np = trimmed(s.p, n);
  const std::size_t nq = trimmed(s.q, n);

  auto fail = [&](int code) {
    big_init(result, 1);
    return code;
  };
  if (np == 0 || nq == 0) {
    return fail(-2);
  }
  mod_var(s.bp, s.b, n, s.p, np);
  mod_var(s.bq, s.b, n, s.q, nq);
  int code = exp_checked(s.m1, s.bp, np, s.dp, n, s.p, np);
  if (code != 0) {
    return fail(code);
  }
  code = exp_checked(s.m2, s.bq, nq, s.dq, n, s.q, nq);
  if (code != 0) {
    return fail(code);
  }
  // Garner: h := (m2 - m1) u mod q, with m1 first reduced mod q (p may exceed q) and the
  // product taken at full double length.
  mod_var(s.t, s.m1, np, s.q, nq);
  if (cmp_n(s.m2, s.t, nq) < 0) {
    add_n(s.m2, s.m2, s.q, nq);  // m2 + q fits: m2 < q, sum < 2q, top carry absorbed
  }
  sub_n(s.m2, s.m2, s.t, nq);  // now 0 <= m2 < q (a wrapped carry cancels here)
  std::size_t nu = trimmed(s.u, n);
  if (nu == 0) {
    for (std::size_t k = 0; k < nq; ++k) {
      s.h[k] = 0;
    }
  } else {
    mod_mul_var(s.h, s.m2, nq, s.u, nu, s.q, nq);
  }
  // result := m1 + p h, below pq.
  mul_var(s.prod, s.p, np, s.h, nq);
  std::size_t nprod = np + nq;
  limb c = add_n(s.prod, s.prod, s.m1, np);
  for (std::size_t k = np; c != 0 && k < nprod; ++k) {
    s.prod[k] += c;
    c = s.prod[k] == 0 ? 1 : 0;
  }
  store_limbs(result, s.prod, nprod, working_units);
  return 0;
}

void big_gcd(unit* result, const unit* a, const unit* b) {
  struct gcd_state {
    limbs x, y, r;
  } s;
  scrub ss(s);
  std::size_t nx = trimmed(s.x, load_limbs(s.x, a, working_units));
  std::size_t ny = trimmed(s.y, load_limbs(s.y, b, working_units));
  limb* x = s.x;
  limb* y = s.y;
  limb* r = s.r;
  while (ny != 0) {
    mod_var(r, x, nx, y, ny);
    std::size_t nr = trimmed(r, ny);
    limb* old = x;
    x = y;
    nx = ny;
    y = r;
    ny = nr;
    r = old;
  }
  store_limbs(result, x, nx, working_units);
}

void big_inverse(unit* result, const unit* a, const unit* modulus) {
  // Extended Euclid on the remainders r(i) of the modulus and a, keeping only the
  // magnitudes of the coefficients t(i) of a: their signs alternate (t1 = 1, t2 < 0, ...)
  // and |t(i+1)| = |t(i-1)| + q(i) |t(i)|, so no signed arithmetic is needed.
  struct inv_state {
    limbs m, r0, r1, r2, q, t0, t1;
    wide_limbs prod;
  } s;
  scrub ss(s);
  std::size_t nm = trimmed(s.m, load_limbs(s.m, modulus, working_units));
  if (nm == 0) {
    big_init(result, 0);
    return;
  }
  limbs& la = s.r2;
  std::size_t na = load_limbs(la, a, working_units);
  for (std::size_t k = 0; k < nm; ++k) {
    s.r0[k] = s.m[k];
  }
  mod_var(s.r1, la, na, s.m, nm);
  std::size_t n0 = nm;
  std::size_t n1 = trimmed(s.r1, nm);
  limb* r0 = s.r0;
  limb* r1 = s.r1;
  limb* r2 = s.r2;
  limb* t0 = s.t0;
  limb* t1 = s.t1;
  std::size_t nt0 = 0;
  std::size_t nt1 = 1;
  t1[0] = 1;
  bool last_negative = false;  // sign of t1
  while (n1 != 0) {
    divrem(s.q, r2, r0, n0, r1, n1);
    std::size_t nq = n0 >= n1 ? trimmed(s.q, n0 - n1 + 1) : 0;
    std::size_t n2 = trimmed(r2, n1);
    // t2 := t0 + q t1 in magnitude; stays within the modulus's size plus a limb.
    std::size_t np = 0;
    if (nq != 0 && nt1 != 0) {
      mul_var(s.prod, s.q, nq, t1, nt1);
      np = trimmed(s.prod, nq + nt1);
    }
    std::size_t len = np > nt0 ? np : nt0;
    for (std::size_t k = np; k < len + 1; ++k) {
      s.prod[k] = 0;
    }
    limb c = 0;
    for (std::size_t k = 0; k < len; ++k) {
      dlimb sum = static_cast<dlimb>(s.prod[k]) + (k < nt0 ? t0[k] : 0) + c;
      s.prod[k] = static_cast<limb>(sum);
      c = static_cast<limb>(sum >> 64);
    }
    s.prod[len] = c;
    std::size_t nt2 = trimmed(s.prod, len + 1);
    assert(nt2 <= nm);
    limb* tnew = t0;
    for (std::size_t k = 0; k < nt2; ++k) {
      tnew[k] = s.prod[k];
    }
    t0 = t1;
    nt0 = nt1;
    t1 = tnew;
    nt1 = nt2;
    last_negative = !last_negative;

    limb* old = r0;
    r0 = r1;
    n0 = n1;
    r1 = r2;
    n1 = n2;
    r2 = old;
  }
  // r0 is the gcd and t0 its coefficient (t0 has the sign before the last flip).
  bool coprime = n0 == 1 && r0[0] == 1;
  if (!coprime) {
    big_init(result, 0);
    return;
  }
  // t0 and t1 always have opposite signs (t0 = 0 before the first step).
  const bool negative = !last_negative;
  if (nt0 == 0 || !negative) {
    store_limbs(result, t0, nt0, working_units);
    return;
  }
  for (std::size_t k = nt0; k < nm; ++k) {
    t0[k] = 0;
  }
  sub_n(s.prod, s.m, t0, nm);
  store_limbs(result, s.prod, nm, working_units);
}

// ==== External form and byte utilities =================================================

int big_from_external(unit* a, const std::uint8_t* bytes) {
  const std::size_t bits = get_be16(bytes);
  const std::size_t k = (bits + 7) / 8;
  const std::size_t units = (k + 1) / 2;
  if (units > working_units) {
    return -1;
  }
  const std::uint8_t* value = bytes + 2;
  for (std::size_t i = 0; i < working_units; ++i) {
    // Unit i holds value bytes k-1-2i (low) and k-2-2i (high).
    unit v = 0;
    if (2 * i < k) {
      v = value[k - 1 - 2 * i];
    }
    if (2 * i + 1 < k) {
      v = static_cast<unit>(v | (value[k - 2 - 2 * i] << 8));
    }
    a[i] = v;
  }
  return static_cast<int>(units);
}

int big_from_external(unit* a, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) {
    return -1;
  }
  const std::size_t k = (std::size_t{get_be16(bytes.data())} + 7) / 8;
  if (bytes.size() - 2 < k) {
    return -1;
  }
  return big_from_external(a, bytes.data());
}

int big_to_external(std::uint8_t* bytes, const unit* a) {
  const std::size_t bits = big_bit_length(a);
  const std::size_t k = (bits + 7) / 8;
  bytes = put_be16(static_cast<std::uint16_t>(bits), bytes);
  for (std::size_t j = 0; j < k; ++j) {
    // Byte j from the most significant end is byte k-1-j from the least.
    std::size_t b = k - 1 - j;
    bytes[j] = static_cast<std::uint8_t>(a[b / 2] >> (8 * (b % 2)));
  }
  return static_cast<int>(k);
}

std::size_t big_external_size(const unit* a) { return 2 + (big_bit_length(a) + 7) / 8; }

std::uint16_t byte_sum(const std::uint8_t* bytes, std::size_t count) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += bytes[i];
  }
  return static_cast<std::uint16_t>(sum);
}

void reverse_bytes(std::uint8_t* buffer, std::size_t count) {
  for (std::size_t i = 0, j = count; i + 1 < j; ++i, --j) {
    std::uint8_t t = buffer[i];
    buffer[i] = buffer[j - 1];
    buffer[j - 1] = t;
  }
}

std::uint16_t get_be16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t get_be32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

std::uint8_t* put_be16(std::uint16_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value >> 8);
  bytes[1] = static_cast<std::uint8_t>(value);
  return bytes + 2;
}

std::uint8_t* put_be32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
  return bytes + 4;
}

void big_print_hex(const char* prefix, const unit* a) {
  std::fputs(prefix, stdout);
  std::size_t n = big_unit_length(a);
  if (n == 0) {
    std::fputs(" 0\n", stdout);
    return;
  }
  const std::size_t indent = std::strlen(prefix);
  for (std::size_t printed = 0; printed < n; ++printed) {
    if (printed != 0 && printed % 8 == 0) {
      std::printf("\n%*s", static_cast<int>(indent), "");
    }
    std::printf("%04X ", static_cast<unsigned>(a[n - 1 - printed]));
  }
  std::fputs("\n", stdout);
}

}  // namespace qex
