#include "crypto/mpi_kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <algorithm>
#include <type_traits>
#include <utility>

#include "crypto/cpu_features.h"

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
      dlimb rr =
          (static_cast<dlimb>(u[j + nb]) << 64 | u[j + nb - 1]) - static_cast<dlimb>(qhat) * vtop;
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

// The Montgomery product for 8 limbs with the running sum in ten registers, so that no
// partial result goes through memory: per limb b_i one row adds a b_i, the next adds q m
// for q = t_0 (-m^-1) mod 2^64, each with two carry chains at once, and the lowest
// register, now 0, becomes the top one of the next row. With a, b < m the sum stays
// below 2^578 within a row and below 2m between rows.
struct adx8_kernels {
  // The operands in one block, reached through one register (every other one is in
  // use): a, b, m, -m^-1 mod 2^64, then the 9-limb result below 2m, at the limb offsets
  // the assembly below spells out.
  static constexpr std::size_t A = 0;
  static constexpr std::size_t B = 8;
  static constexpr std::size_t M = 16;
  static constexpr std::size_t MINV = 24;
  static constexpr std::size_t T = 25;

  static void product(limb* o) {
    __asm__ volatile(
        // x += the low half of 8 bytes at off times rdx, y += the high half.
        ".macro qex_step8 off, x, y\n\t"
        "mulxq \\off(%[o]), %%rax, %%rdi\n\t"
        "adcxq %%rax, \\x\n\t"
        "adoxq %%rdi, \\y\n\t"
        ".endm\n\t"
        // t0..t9 += the 8 limbs at off times rdx, both carries into t8 and t9.
        ".macro qex_row8 off, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9\n\t"
        "xorl %%eax, %%eax\n\t"
        "qex_step8 \\off, \\t0, \\t1\n\t"
        "qex_step8 \\off+8, \\t1, \\t2\n\t"
        "qex_step8 \\off+16, \\t2, \\t3\n\t"
        "qex_step8 \\off+24, \\t3, \\t4\n\t"
        "qex_step8 \\off+32, \\t4, \\t5\n\t"
        "qex_step8 \\off+40, \\t5, \\t6\n\t"
        "qex_step8 \\off+48, \\t6, \\t7\n\t"
        "qex_step8 \\off+56, \\t7, \\t8\n\t"
        "movl $0, %%eax\n\t"
        "adcxq %%rax, \\t8\n\t"
        "adoxq %%rax, \\t9\n\t"
        "adcxq %%rax, \\t9\n\t"
        ".endm\n\t"
        // One limb b_i: a b_i, then q m, which clears t0.
        ".macro qex_limb8 i, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9\n\t"
        "movq 8*8+8*\\i(%[o]), %%rdx\n\t"
        "qex_row8 0, \\t0, \\t1, \\t2, \\t3, \\t4, \\t5, \\t6, \\t7, \\t8, \\t9\n\t"
        "movq \\t0, %%rdx\n\t"
        "imulq 8*24(%[o]), %%rdx\n\t"
        "qex_row8 8*16, \\t0, \\t1, \\t2, \\t3, \\t4, \\t5, \\t6, \\t7, \\t8, \\t9\n\t"
        ".endm\n\t"
        "xorl %%r8d, %%r8d\n\t"
        "xorl %%r9d, %%r9d\n\t"
        "xorl %%r10d, %%r10d\n\t"
        "xorl %%r11d, %%r11d\n\t"
        "xorl %%r12d, %%r12d\n\t"
        "xorl %%r13d, %%r13d\n\t"
        "xorl %%r14d, %%r14d\n\t"
        "xorl %%r15d, %%r15d\n\t"
        "xorl %%ebx, %%ebx\n\t"
        "xorl %%ecx, %%ecx\n\t"
        "qex_limb8 0, %%r8, %%r9, %%r10, %%r11, %%r12, %%r13, %%r14, %%r15, %%rbx, %%rcx\n\t"
        "qex_limb8 1, %%r9, %%r10, %%r11, %%r12, %%r13, %%r14, %%r15, %%rbx, %%rcx, %%r8\n\t"
        "qex_limb8 2, %%r10, %%r11, %%r12, %%r13, %%r14, %%r15, %%rbx, %%rcx, %%r8, %%r9\n\t"
        "qex_limb8 3, %%r11, %%r12, %%r13, %%r14, %%r15, %%rbx, %%rcx, %%r8, %%r9, %%r10\n\t"
        "qex_limb8 4, %%r12, %%r13, %%r14, %%r15, %%rbx, %%rcx, %%r8, %%r9, %%r10, %%r11\n\t"
        "qex_limb8 5, %%r13, %%r14, %%r15, %%rbx, %%rcx, %%r8, %%r9, %%r10, %%r11, %%r12\n\t"
        "qex_limb8 6, %%r14, %%r15, %%rbx, %%rcx, %%r8, %%r9, %%r10, %%r11, %%r12, %%r13\n\t"
        "qex_limb8 7, %%r15, %%rbx, %%rcx, %%r8, %%r9, %%r10, %%r11, %%r12, %%r13, %%r14\n\t"
        "movq %%rbx, 8*25(%[o])\n\t"
        "movq %%rcx, 8*26(%[o])\n\t"
        "movq %%r8, 8*27(%[o])\n\t"
        "movq %%r9, 8*28(%[o])\n\t"
        "movq %%r10, 8*29(%[o])\n\t"
        "movq %%r11, 8*30(%[o])\n\t"
        "movq %%r12, 8*31(%[o])\n\t"
        "movq %%r13, 8*32(%[o])\n\t"
        "movq %%r14, 8*33(%[o])\n\t"
        ".purgem qex_limb8\n\t"
        ".purgem qex_row8\n\t"
        ".purgem qex_step8\n\t"
        :
        : [o] "r"(o)
        : "rax", "rbx", "rcx", "rdx", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
          "cc", "memory");
  }

  // t is the caller's scratch (wiped by it), which holds the operand block.
  static void mul(limb* r, const limb* a, const limb* b, const mont_ctx& c, limb* t) {
    for (std::size_t i = 0; i < 8; ++i) {
      t[A + i] = a[i];
      t[B + i] = b[i];
      t[M + i] = c.m[i];
    }
    t[MINV] = c.minv;
    product(t);
    final_subtract(r, t + T, c.m, 8, t[T + 8]);
  }
  static void sqr(limb* r, const limb* a, const mont_ctx& c, limb* t) { mul(r, a, a, c, t); }
};

// Which exponentiation kernels run: the processor's best unless slower ones are asked
// for.
struct kernel_state {
  mpi_kernels allowed = mpi_kernels::BEST;
};

kernel_state kernel_choice;

bool cpu_has_adx() {
  return kernel_choice.allowed != mpi_kernels::PORTABLE && cpu().adx_bmi2;
}
bool cpu_has_ifma() {
  return kernel_choice.allowed == mpi_kernels::BEST && cpu().avx512_ifma;
}

#define QEX_ADX_CASE(N)                                  \
  case N:                                                \
    if (cpu_has_adx()) {                                 \
      return {adx_kernels<N>::mul, adx_kernels<N>::sqr}; \
    }                                                    \
    return {fixed_kernels<N>::mul, fixed_kernels<N>::sqr};
#define QEX_ADX8_CASE                                \
  case 8:                                            \
    if (cpu_has_adx()) {                             \
      return {adx8_kernels::mul, adx8_kernels::sqr}; \
    }                                                \
    return {fixed_kernels<8>::mul, fixed_kernels<8>::sqr};
#else
#define QEX_ADX_CASE(N) \
  case N:               \
    return {fixed_kernels<N>::mul, fixed_kernels<N>::sqr};
#define QEX_ADX8_CASE QEX_ADX_CASE(8)
#endif

mont_ops kernels_for(std::size_t n) {
  switch (n) {
    QEX_ADX_CASE(4)
    QEX_ADX8_CASE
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
#undef QEX_ADX8_CASE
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

bool limb_bit(const limb* e, std::size_t i) {
  return ((e[i / 64] >> (i % 64)) & 1) != 0;
}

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
__attribute__((always_inline)) inline void select_entry_body(limb* out,
                                                             const limb (*table)[MAX_LIMBS],
                                                             std::size_t entries, limb v,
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

void select_entry_portable(limb* out, const limb (*table)[MAX_LIMBS], std::size_t entries, limb v,
                           std::size_t n) {
  select_entry_body(out, table, entries, v, n);
}

#if defined(__x86_64__)
// The same gathering in the 256-bit registers, for the processors that have them.
__attribute__((target("avx2"))) void select_entry_avx2(limb* out, const limb (*table)[MAX_LIMBS],
                                                       std::size_t entries, limb v, std::size_t n) {
  select_entry_body(out, table, entries, v, n);
}
#endif

void select_entry(limb* out, const limb (*table)[MAX_LIMBS], std::size_t entries, limb v,
                  std::size_t n) {
#if defined(__x86_64__)
  if (cpu().avx2) {
    select_entry_avx2(out, table, entries, v, n);
    return;
  }
#endif
  select_entry_portable(out, table, entries, v, n);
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

#if defined(__x86_64__)
// ==== Montgomery arithmetic in 52-bit digits, two moduli at once =======================
// The vector multiply-add instructions multiply eight pairs of 52-bit digits at once and
// add the low or the high 52 bits of each 104-bit product to 64-bit lanes. A number of L
// digits takes ceil(L / 8) vectors, its lanes above L zero. With R = 2^(52 L) and
// 4 m <= R, the Montgomery product of two values below 2m is again below 2m
// ((ab + qm) / R < (4m^2 + Rm) / R <= 2m), so that a walk needs no subtraction until its
// very end. Between two normalisations a lane gathers at most 4L parts below 2^52, which
// 64 bits hold for every size here.
//
// One product is L dependent steps, each a few instruction latencies long (the next
// quotient digit needs the lane the step before wrote). Two independent products, one
// per modulus, share every step, so that the processor fills the waits of one with the
// work of the other.

#define QEX_IFMA __attribute__((target("avx512f,avx512ifma")))
#define QEX_IFMA_INLINE __attribute__((target("avx512f,avx512ifma"), always_inline)) inline

// The compiler's own intrinsics start some results from a deliberately undefined vector,
// which its uninitialised-use warnings take for a fault.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

constexpr limb DIGIT_MASK = (limb{1} << 52) - 1;
constexpr std::size_t MAX_DIGIT_VECTORS = 8;  // 64 digits: moduli up to 3326 bits
constexpr std::size_t MAX_DIGITS = 8 * MAX_DIGIT_VECTORS;

// x (n limbs) as `digits` digits of 52 bits; digits above x are 0.
void to_digits(limb* out, std::size_t digits, const limb* x, std::size_t n) {
  for (std::size_t j = 0; j < digits; ++j) {
    const std::size_t li = 52 * j / 64;
    const std::size_t sh = 52 * j % 64;
    limb v = li < n ? x[li] >> sh : 0;
    if (sh > 12 && li + 1 < n) {
      v |= x[li + 1] << (64 - sh);
    }
    out[j] = v & DIGIT_MASK;
  }
}

// The digits (below 2^52 each) as n limbs; the value must fit them.
void from_digits(limb* out, std::size_t n, const limb* d, std::size_t digits) {
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = 0;
  }
  for (std::size_t j = 0; j < digits; ++j) {
    const std::size_t li = 52 * j / 64;
    const std::size_t sh = 52 * j % 64;
    if (li < n) {
      out[li] |= d[j] << sh;
    }
    if (sh > 12 && li + 1 < n) {
      out[li + 1] |= d[j] >> (64 - sh);
    }
  }
}

// One modulus in digits with its constants.
struct alignas(64) digit_modulus {
  limb m[MAX_DIGITS];
  limb r2[MAX_DIGITS];  // R^2 mod m
  limb k0;              // -m^-1 mod 2^52
};

// For an odd m of n limbs (top limb non-zero), with R = 2^(52 digits).
void digit_setup(digit_modulus& c, const limb* m, std::size_t n, std::size_t digits) {
  to_digits(c.m, MAX_DIGITS, m, n);
  limb x = m[0];
  for (int i = 0; i < 5; ++i) {
    x *= 2 - m[0] * x;
  }
  c.k0 = (~x + 1) & DIGIT_MASK;
  wide_limbs big;
  limbs r2;
  scrub sb(big);
  scrub sr(r2);
  const std::size_t top = 104 * digits;
  for (std::size_t i = 0; i <= top / 64; ++i) {
    big[i] = 0;
  }
  big[top / 64] = limb{1} << (top % 64);
  limb_mod(r2, big, top / 64 + 1, m, n);
  to_digits(c.r2, MAX_DIGITS, r2, n);
}

template <std::size_t K>
struct digit_kernels {
  // Carries every lane's bits above 52 into the lanes above, leaving digits; the value
  // must fit the K vectors. One pass leaves carries of at most 1, which run on through
  // lanes of all ones; where they run is found for all lanes at once by one addition on
  // masks of one bit per lane. No branch, no address depends on the value.
  QEX_IFMA static void normalise(__m512i (&t)[K]) {
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(DIGIT_MASK));
    __m512i c[K];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      c[k] = _mm512_srli_epi64(t[k], 52);
      t[k] = _mm512_and_si512(t[k], mask);
    }
    t[0] = _mm512_add_epi64(t[0], _mm512_alignr_epi64(c[0], _mm512_setzero_si512(), 7));
#pragma GCC unroll 8
    for (std::size_t k = 1; k < K; ++k) {
      t[k] = _mm512_add_epi64(t[k], _mm512_alignr_epi64(c[k], c[k - 1], 7));
    }
    std::uint64_t generate = 0;
    std::uint64_t propagate = 0;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      generate |= std::uint64_t{_mm512_cmpgt_epu64_mask(t[k], mask)} << (8 * k);
      propagate |= std::uint64_t{_mm512_cmpeq_epu64_mask(t[k], mask)} << (8 * k);
    }
    // A lane takes a carry when the lane below makes one, or passes one on.
    const std::uint64_t carried = ((generate << 1) + propagate) ^ propagate;
    const __m512i one = _mm512_set1_epi64(1);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      const auto lanes = static_cast<__mmask8>(carried >> (8 * k));
      t[k] = _mm512_and_si512(_mm512_mask_add_epi64(t[k], lanes, t[k], one), mask);
    }
  }

  // One Montgomery product on its way: the running sum in three parts, so that the
  // steps' dependent instructions form short chains. Lane j of each part stands for
  // digit i + j at step i; p gathers the products of a and b (none of which waits for a
  // quotient digit), t the low and h the high halves of the multiples of m.
  struct product {
    __m512i t[K];
    __m512i h[K];
    __m512i p[K];
    __m512i k0;
    // Read from memory where they are needed: held in registers they would push the
    // sums out.
    const limb* x;
    const limb* n;
    const limb* b;
    std::size_t digits;

    QEX_IFMA_INLINE void start(const limb* a, const limb* b_digits, const digit_modulus& m,
                               std::size_t count) {
      const __m512i zero = _mm512_setzero_si512();
      const __m512i y = _mm512_set1_epi64(static_cast<long long>(b_digits[0]));
      x = a;
      n = m.m;
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        t[k] = zero;
        h[k] = zero;
        p[k] = _mm512_madd52lo_epu64(zero, _mm512_load_si512(x + 8 * k), y);
      }
      k0 = _mm512_set1_epi64(static_cast<long long>(m.k0));
      b = b_digits;
      digits = count;
    }

    // Step i: adds q_i m, where the quotient digit q_i makes digit i of the sum a
    // multiple of 2^52, and moves down one digit, carrying what digit i held above 52
    // bits into the next; then adds the products of a with b_i (high halves) and b_i+1
    // (low halves).
    QEX_IFMA_INLINE void step(std::size_t i) {
      // Opaque to the compiler, so that it does not hoist the operands' loads out of the
      // loop and then spill them.
      const limb* x = this->x;
      const limb* n = this->n;
      __asm__("" : "+r"(x), "+r"(n));
      const __m512i zero = _mm512_setzero_si512();
      const __m512i mask = _mm512_set1_epi64(static_cast<long long>(DIGIT_MASK));
      // The multiply-add reads the low 52 bits of its operands only, so that the
      // quotient may be summed from the three parts, and its bits above 52 are ignored.
      const __m512i q = _mm512_madd52lo_epu64(
          _mm512_madd52lo_epu64(
              _mm512_madd52lo_epu64(zero, _mm512_broadcastq_epi64(_mm512_castsi512_si128(p[0])),
                                    k0),
              _mm512_broadcastq_epi64(_mm512_castsi512_si128(h[0])), k0),
          _mm512_broadcastq_epi64(_mm512_castsi512_si128(t[0])), k0);
      // Digit i plus the low half of q_i m_0 is its value rounded up to a multiple of
      // 2^52: the carry is the sum plus 2^52 - 1, shifted down.
      const __m512i carry = _mm512_srli_epi64(
          _mm512_add_epi64(t[0], _mm512_add_epi64(h[0], _mm512_add_epi64(p[0], mask))), 52);
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        t[k] = _mm512_madd52lo_epu64(t[k], _mm512_load_si512(n + 8 * k), q);
      }
      down(t);
      down(h);
      down(p);
      h[0] = _mm512_mask_add_epi64(h[0], 1, h[0], carry);
      const __m512i y = _mm512_set1_epi64(static_cast<long long>(b[i]));
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        p[k] = _mm512_madd52hi_epu64(p[k], _mm512_load_si512(x + 8 * k), y);
      }
      if (i + 1 < digits) {
        const __m512i y_next = _mm512_set1_epi64(static_cast<long long>(b[i + 1]));
#pragma GCC unroll 8
        for (std::size_t k = 0; k < K; ++k) {
          p[k] = _mm512_madd52lo_epu64(p[k], _mm512_load_si512(x + 8 * k), y_next);
        }
      }
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        h[k] = _mm512_madd52hi_epu64(h[k], _mm512_load_si512(n + 8 * k), q);
      }
    }

    QEX_IFMA_INLINE void finish(limb* r) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        t[k] = _mm512_add_epi64(t[k], _mm512_add_epi64(h[k], p[k]));
      }
      normalise(t);
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        _mm512_store_si512(r + 8 * k, t[k]);
      }
    }
  };

  // v := v / 2^64 lane-wise across the K vectors: every lane one down, 0 into the top.
  QEX_IFMA_INLINE static void down(__m512i (&v)[K]) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k + 1 < K; ++k) {
      v[k] = _mm512_alignr_epi64(v[k + 1], v[k], 1);
    }
    v[K - 1] = _mm512_alignr_epi64(_mm512_setzero_si512(), v[K - 1], 1);
  }

  // r0 := a0 b0 / R mod m0 and r1 := a1 b1 / R mod m1, each below 2m when its a and b
  // are, on `digits` digits in K vectors each. r may be a or b.
  QEX_IFMA static void mul(limb* r0, const limb* a0, const limb* b0, const digit_modulus& m0,
                           limb* r1, const limb* a1, const limb* b1, const digit_modulus& m1,
                           std::size_t digits) {
    if constexpr (K <= 4) {
      product first;
      product second;
      first.start(a0, b0, m0, digits);
      second.start(a1, b1, m1, digits);
      for (std::size_t i = 0; i < digits; ++i) {
        first.step(i);
        second.step(i);
      }
      first.finish(r0);
      second.finish(r1);
    } else {
      // Larger sums leave too few registers for two at once, and one product alone has
      // work enough to fill the waits.
      single(r0, a0, b0, m0, digits);
      single(r1, a1, b1, m1, digits);
    }
  }

  QEX_IFMA_INLINE static void single(limb* r, const limb* a, const limb* b, const digit_modulus& m,
                                     std::size_t digits) {
    product sum;
    sum.start(a, b, m, digits);
    for (std::size_t i = 0; i < digits; ++i) {
      sum.step(i);
    }
    sum.finish(r);
  }

  // out := table[v] (entries of 8K lanes), every entry read and the one wanted kept by
  // a mask.
  QEX_IFMA static void select(limb* out, const limb* table, std::size_t entries, limb v) {
    __m512i acc[K];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      acc[k] = _mm512_setzero_si512();
    }
    for (std::size_t e = 0; e < entries; ++e) {
      const __m512i keep = _mm512_set1_epi64(static_cast<long long>(equal_mask(e, v)));
#pragma GCC unroll 8
      for (std::size_t k = 0; k < K; ++k) {
        acc[k] = _mm512_or_si512(
            acc[k], _mm512_and_si512(_mm512_load_si512(table + (e * K + k) * 8), keep));
      }
    }
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) {
      _mm512_store_si512(out + 8 * k, acc[k]);
    }
  }
};

struct digit_ops {
  void (*mul)(limb* r0, const limb* a0, const limb* b0, const digit_modulus& m0, limb* r1,
              const limb* a1, const limb* b1, const digit_modulus& m1, std::size_t digits);
  void (*select)(limb* out, const limb* table, std::size_t entries, limb v);
};

template <std::size_t K>
constexpr digit_ops digit_ops_for() {
  return {digit_kernels<K>::mul, digit_kernels<K>::select};
}

digit_ops digit_kernels_for(std::size_t vectors) {
  switch (vectors) {
    case 1:
      return digit_ops_for<1>();
    case 2:
      return digit_ops_for<2>();
    case 3:
      return digit_ops_for<3>();
    case 4:
      return digit_ops_for<4>();
    case 5:
      return digit_ops_for<5>();
    case 6:
      return digit_ops_for<6>();
    case 7:
      return digit_ops_for<7>();
    default:
      return digit_ops_for<8>();
  }
}

// The digits the walk over moduli of up to `bits` bits takes (4 m <= R).
std::size_t digits_for(std::size_t bits) {
  return (bits + 2 + 51) / 52;
}

// One of the two exponentiations: r := b^e mod m for an odd m of n limbs, b < m (nb
// limbs), 0 < e < m (ne limbs).
struct digit_job {
  limb* r;
  const limb* b;
  std::size_t nb;
  const limb* e;
  std::size_t ne;
  const limb* m;
  std::size_t n;
};

// Both exponentiations of the pair by one fixed-window walk over the bits of the longer
// modulus, as mont_exp_fixed: the operations and addresses depend on the moduli's sizes
// only.
void digit_exp_pair(const digit_job& j0, const digit_job& j1) {
  const std::size_t bits = std::max(limb_bit_length(j0.m, j0.n), limb_bit_length(j1.m, j1.n));
  const std::size_t digits = digits_for(bits);
  const std::size_t vectors = (digits + 7) / 8;
  const std::size_t lanes = 8 * vectors;
  const digit_ops ops = digit_kernels_for(vectors);
  const unsigned w = fixed_window_bits(bits);
  const std::size_t entries = std::size_t{1} << w;

  struct alignas(64) walk_state {
    digit_modulus mod[2];
    limb table[2][MAX_TABLE * MAX_DIGITS];
    limb acc[2][MAX_DIGITS];
    limb pick[2][MAX_DIGITS];
    limb base[2][MAX_DIGITS];
    limb one[MAX_DIGITS];
    limbs out;
  };
  walk_state s;
  const digit_job* job[2] = {&j0, &j1};
  for (std::size_t t = 0; t < 2; ++t) {
    digit_setup(s.mod[t], job[t]->m, job[t]->n, digits);
    to_digits(s.base[t], lanes, job[t]->b, job[t]->nb);
  }
  to_digits(s.one, lanes, nullptr, 0);
  s.one[0] = 1;

  limb* table0 = s.table[0];
  limb* table1 = s.table[1];
  ops.mul(table0, s.one, s.mod[0].r2, s.mod[0], table1, s.one, s.mod[1].r2, s.mod[1], digits);
  ops.mul(table0 + lanes, s.base[0], s.mod[0].r2, s.mod[0], table1 + lanes, s.base[1], s.mod[1].r2,
          s.mod[1], digits);
  for (std::size_t k = 2; k < entries; ++k) {
    ops.mul(table0 + k * lanes, table0 + (k - 1) * lanes, table0 + lanes, s.mod[0],
            table1 + k * lanes, table1 + (k - 1) * lanes, table1 + lanes, s.mod[1], digits);
  }

  const std::size_t windows = (bits + w - 1) / w;
  for (std::size_t i = windows; i-- > 0;) {
    ops.select(s.pick[0], table0, entries, window_bits_at(j0.e, j0.ne, i * w, w));
    ops.select(s.pick[1], table1, entries, window_bits_at(j1.e, j1.ne, i * w, w));
    if (i + 1 == windows) {
      for (std::size_t k = 0; k < lanes; ++k) {
        s.acc[0][k] = s.pick[0][k];
        s.acc[1][k] = s.pick[1][k];
      }
      continue;
    }
    for (unsigned q = 0; q < w; ++q) {
      ops.mul(s.acc[0], s.acc[0], s.acc[0], s.mod[0], s.acc[1], s.acc[1], s.acc[1], s.mod[1],
              digits);
    }
    ops.mul(s.acc[0], s.acc[0], s.pick[0], s.mod[0], s.acc[1], s.acc[1], s.pick[1], s.mod[1],
            digits);
  }
  // Out of Montgomery form, by a product with 1: the result is at most m, and m itself
  // stands for 0.
  ops.mul(s.acc[0], s.acc[0], s.one, s.mod[0], s.acc[1], s.acc[1], s.one, s.mod[1], digits);
  for (std::size_t t = 0; t < 2; ++t) {
    from_digits(s.out, job[t]->n, s.acc[t], lanes);
    final_subtract(job[t]->r, s.out, job[t]->m, job[t]->n, 0);
  }
  wipe(s.table[0], sizeof(limb) * entries * lanes);
  wipe(s.table[1], sizeof(limb) * entries * lanes);
  wipe(s.mod, sizeof s.mod);
  wipe(s.acc, sizeof s.acc);
  wipe(s.pick, sizeof s.pick);
  wipe(s.base, sizeof s.base);
  wipe(s.out, sizeof s.out);
}

#pragma GCC diagnostic pop

bool digit_walk_fits(std::size_t bits) {
  return digits_for(bits) <= MAX_DIGITS;
}
#endif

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

// Trims the sizes and checks the arguments of an exponentiation, in their order: true
// when the walk is to run; false with r = 1 (max(nm, 1) limbs) and the result in code.
bool exp_arguments(limb* r, const limb* b, std::size_t& nb, const limb* e, std::size_t& ne,
                   const limb* m, std::size_t& nm, int& code) {
  nb = limb_trimmed(b, nb);
  ne = limb_trimmed(e, ne);
  nm = limb_trimmed(m, nm);
  code = 0;
  if (ne == 0) {
    code = nb == 0 ? -1 : 0;
  } else if (nm == 0) {
    code = -2;
  } else if (limb_compare_var(b, nb, m, nm) >= 0) {
    code = -3;
  } else if (limb_compare_var(e, ne, m, nm) >= 0) {
    code = -4;
  } else {
    return true;
  }
  std::size_t nr = nm > 0 ? nm : 1;
  for (std::size_t k = 0; k < nr; ++k) {
    r[k] = 0;
  }
  r[0] = 1;
  return false;
}

int mod_exp(limb* r, const limb* b, std::size_t nb, const limb* e, std::size_t ne, const limb* m,
            std::size_t nm, bool secret_exponent) {
  int code = 0;
  if (!exp_arguments(r, b, nb, e, ne, m, nm, code)) {
    return code;
  }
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

}  // namespace

int limb_mod_exp(limb* r, const limb* b, std::size_t nb, const limb* e, std::size_t ne,
                 const limb* m, std::size_t nm) {
  return mod_exp(r, b, nb, e, ne, m, nm, false);
}

int limb_mod_exp_secret(limb* r, const limb* b, std::size_t nb, const limb* e, std::size_t ne,
                        const limb* m, std::size_t nm) {
  return mod_exp(r, b, nb, e, ne, m, nm, true);
}

int limb_mod_exp_secret_pair(const limb_exp_job& first, const limb_exp_job& second) {
#if defined(__x86_64__)
  if (cpu_has_ifma()) {
    limb_exp_job x = first;
    limb_exp_job y = second;
    int code_x = 0;
    int code_y = 0;
    const bool run_x = exp_arguments(x.r, x.b, x.nb, x.e, x.ne, x.m, x.nm, code_x);
    const bool run_y = exp_arguments(y.r, y.b, y.nb, y.e, y.ne, y.m, y.nm, code_y);
    if (run_x && run_y && (x.m[0] & 1) != 0 && (y.m[0] & 1) != 0 &&
        digit_walk_fits(std::max(limb_bit_length(x.m, x.nm), limb_bit_length(y.m, y.nm)))) {
      digit_exp_pair({x.r, x.b, x.nb, x.e, x.ne, x.m, x.nm},
                     {y.r, y.b, y.nb, y.e, y.ne, y.m, y.nm});
      return 0;
    }
  }
#endif
  const int code_first =
      limb_mod_exp_secret(first.r, first.b, first.nb, first.e, first.ne, first.m, first.nm);
  const int code_second =
      limb_mod_exp_secret(second.r, second.b, second.nb, second.e, second.ne, second.m, second.nm);
  return code_first != 0 ? code_first : code_second;
}

void limb_use_kernels(mpi_kernels which) noexcept {
#if defined(__x86_64__)
  kernel_choice.allowed = which;
#else
  (void)which;
#endif
}

}  // namespace qex
