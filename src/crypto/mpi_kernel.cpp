#include "crypto/mpi_kernel.h"

#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qex {

namespace {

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

}  // namespace

void limb_divrem(limb* q, limb* r, const limb* a, std::size_t na, const limb* b, std::size_t nb) {
  assert(nb > 0 && b[nb - 1] != 0);
  na = limb_trimmed(a, na);
  if (na < nb || (na == nb && limb_compare(a, b, nb) < 0)) {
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
      limb c = limb_add(u + j, u + j, v, nb);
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


namespace {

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

// The value as the compiler cannot see through, so that a mask made from it stays a
// mask instead of turning back into a branch.
inline limb value_barrier(limb v) {
#if defined(__GNUC__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// All ones when a == b, else 0, without a branch on either.
inline limb equal_mask(limb a, limb b) {
  const limb d = a ^ b;
  return value_barrier(((d | (0 - d)) >> 63) - 1);
}

// The last step of a reduction: r := hi - m when the top carry is set or hi >= m, else
// hi; both are computed and one is kept by a mask, so that the time does not tell which.
// r must not overlap hi.
inline void final_subtract(limb* r, const limb* hi, const limb* m, std::size_t n, limb top) {
  const limb borrow = limb_sub(r, hi, m, n);
  const limb keep_hi = 0 - value_barrier(borrow & (top ^ 1));
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = (hi[i] & keep_hi) | (r[i] & ~keep_hi);
  }
}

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
  final_subtract(r, t + static_cast<std::size_t>(n), m, static_cast<std::size_t>(n), top);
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
    final_subtract(r, t + N, c.m, N, top);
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

// Asks the processor itself (leaf 7, sub-leaf 0: BMI2 is bit 8 and ADX bit 19 of EBX):
// not every compiler's __builtin_cpu_supports knows "adx", and this runs during static
// initialisation, possibly before the compiler's own probe.
bool probe_adx() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
    return false;
  }
  constexpr unsigned BMI2 = 1u << 8;
  constexpr unsigned ADX = 1u << 19;
  return (ebx & (BMI2 | ADX)) == (BMI2 | ADX);
}

// Which exponentiation kernels run: the processor's best, probed once at start-up,
// unless the portable ones are asked for.
struct kernel_state {
  bool adx = probe_adx();
  bool portable_only = false;
};

kernel_state kernel_choice;

bool cpu_has_adx() { return kernel_choice.adx && !kernel_choice.portable_only; }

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
  limb_mod(c.r2, big, 2 * n + 1, m, n);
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
  n = limb_trimmed(a, n);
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

// Window width of the fixed-window walk over an exponent of the given bit length: the
// fewest products, one per window and one per table entry.
unsigned fixed_window_bits(std::size_t bits) {
  if (bits > 320) {
    return 5;
  }
  if (bits > 96) {
    return 4;
  }
  if (bits > 24) {
    return 3;
  }
  if (bits > 4) {
    return 2;
  }
  return 1;
}

// The w bits of e (n limbs; bits above read as 0) from bit position pos up.
limb window_bits_at(const limb* e, std::size_t n, std::size_t pos, unsigned w) {
  const std::size_t li = pos / 64;
  const std::size_t sh = pos % 64;
  limb v = li < n ? e[li] >> sh : 0;
  if (sh + w > 64 && li + 1 < n) {
    v |= e[li + 1] << (64 - sh);
  }
  return v & ((limb{1} << w) - 1);
}

// out := table[v] (n limbs) by reading every entry and keeping the one wanted through a
// mask: which entry was wanted shows neither in the addresses read nor in the branches.
// Four limbs at a time are gathered in registers over all the entries.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void select_entry(limb* out, const limb (*table)[MAX_LIMBS], std::size_t entries, limb v,
                  std::size_t n) {
  limb masks[MAX_TABLE];
  for (std::size_t k = 0; k < entries; ++k) {
    masks[k] = equal_mask(static_cast<limb>(k), v);
  }
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    limb a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (std::size_t k = 0; k < entries; ++k) {
      const limb* t = table[k] + i;
      const limb m = masks[k];
      a0 |= t[0] & m;
      a1 |= t[1] & m;
      a2 |= t[2] & m;
      a3 |= t[3] & m;
    }
    out[i] = a0;
    out[i + 1] = a1;
    out[i + 2] = a2;
    out[i + 3] = a3;
  }
  for (; i < n; ++i) {
    limb a = 0;
    for (std::size_t k = 0; k < entries; ++k) {
      a |= table[k][i] & masks[k];
    }
    out[i] = a;
  }
}

// r := b^e mod m for odd m of n limbs, b < m (n limbs), e < m (ne limbs), for a secret
// e: the number of windows comes from m's bit length, every window is w squarings and
// one product (by the entry for 1 when its bits are 0), and the entry is picked by
// select_entry. What e is shows only in the values computed.
void mont_exp_fixed(limb* r, const limb* b, const limb* e, std::size_t ne, const limb* m,
                    std::size_t n) {
  mont_ctx c;
  scrub sc(c);
  mont_setup(c, m, n);
  const mont_ops ops = kernels_for(n);
  const std::size_t bits = limb_bit_length(m, n);
  const unsigned w = fixed_window_bits(bits);
  const std::size_t entries = std::size_t{1} << w;

  limb table[MAX_TABLE][MAX_LIMBS];
  limbs exponent;
  limbs acc;
  limbs pick;
  limbs one;
  wide_limbs t;
  scrub se(exponent);
  scrub sa(acc);
  scrub sp(pick);
  scrub st(t);
  for (std::size_t k = 0; k < n; ++k) {
    exponent[k] = k < ne ? e[k] : 0;
    one[k] = k == 0 ? 1 : 0;
  }

  ops.mul(table[0], one, c.r2, c, t);  // R: 1 in Montgomery form
  ops.mul(table[1], b, c.r2, c, t);    // b R
  for (std::size_t k = 2; k < entries; ++k) {
    ops.mul(table[k], table[k - 1], table[1], c, t);
  }

  const std::size_t windows = (bits + w - 1) / w;
  for (std::size_t i = windows; i-- > 0;) {
    select_entry(pick, table, entries, window_bits_at(exponent, n, i * w, w), n);
    if (i + 1 == windows) {
      for (std::size_t k = 0; k < n; ++k) {
        acc[k] = pick[k];
      }
      continue;
    }
    for (unsigned s = 0; s < w; ++s) {
      ops.sqr(acc, acc, c, t);
    }
    ops.mul(acc, acc, pick, c, t);
  }
  for (std::size_t k = 0; k < 2 * n; ++k) {
    t[k] = k < n ? acc[k] : 0;
  }
  mont_redc(r, t, c.m, c.minv, n);
  for (std::size_t k = 0; k < entries; ++k) {
    wipe(table[k], sizeof(limb) * n);
  }
}

}  // namespace

void limb_mod_mul(limb* r, const limb* a, std::size_t na, const limb* b, std::size_t nb,
                  const limb* m, std::size_t nm) {
  wide_limbs p;
  scrub sp(p);
  limb_mul(p, a, na, b, nb);
  limb_mod(r, p, na + nb, m, nm);
}

namespace {

// r := b^e mod m for any modulus (the even ones come here), by a plain sliding window
// with a division after each product.
void plain_exp(limb* r, const limb* b, const limb* e, std::size_t ne, const limb* m,
               std::size_t n) {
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
    limb_mod_mul(b2, b, n, b, n, m, n);
    for (std::size_t k = 1; k < entries; ++k) {
      limb_mod_mul(table[k], table[k - 1], n, b2, n, m, n);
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
      limb_mod_mul(acc, acc, n, acc, n, m, n);
      next = i;
      continue;
    }
    win = window_at(e, i, w, len);
    for (unsigned s = 0; s < len; ++s) {
      limb_mod_mul(acc, acc, n, acc, n, m, n);
    }
    limb_mod_mul(acc, acc, n, table[win >> 1], n, m, n);
    next = i + 1 - len;
  }
  for (std::size_t k = 0; k < n; ++k) {
    r[k] = acc[k];
  }
  wipe(table, sizeof table);
}

}  // namespace

namespace {

int mod_exp(limb* r, const limb* b, std::size_t nb, const limb* e, std::size_t ne, const limb* m,
            std::size_t nm, bool secret_exponent) {
  nb = limb_trimmed(b, nb);
  ne = limb_trimmed(e, ne);
  nm = limb_trimmed(m, nm);
  int code = 0;
  if (ne == 0) {
    code = nb == 0 ? -1 : 0;
  } else if (nm == 0) {
    code = -2;
  } else if (limb_compare_var(b, nb, m, nm) >= 0) {
    code = -3;
  } else if (limb_compare_var(e, ne, m, nm) >= 0) {
    code = -4;
  } else {
    limbs bb;
    scrub sbb(bb);
    for (std::size_t k = 0; k < nm; ++k) {
      bb[k] = k < nb ? b[k] : 0;
    }
    if ((m[0] & 1) == 0) {
      // Even moduli are no part of a sound secret key; their walk is the plain one.
      plain_exp(r, bb, e, ne, m, nm);
    } else if (secret_exponent) {
      mont_exp_fixed(r, bb, e, ne, m, nm);
    } else {
      mont_exp(r, bb, e, ne, m, nm);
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

int limb_mod_exp(limb* r, const limb* b, std::size_t nb, const limb* e, std::size_t ne,
                 const limb* m, std::size_t nm) {
  return mod_exp(r, b, nb, e, ne, m, nm, false);
}

int limb_mod_exp_secret(limb* r, const limb* b, std::size_t nb, const limb* e, std::size_t ne,
                        const limb* m, std::size_t nm) {
  return mod_exp(r, b, nb, e, ne, m, nm, true);
}

void limb_use_portable_kernels(bool on) noexcept {
#if defined(__x86_64__)
  kernel_choice.portable_only = on;
#else
  (void)on;
#endif
}

}  // namespace qex
