#include "crypto/mpi.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "base/raii.h"
#include "crypto/mpi_kernel.h"

namespace qex {

// ==== The working precision ============================================================

namespace {

// Written only through precision_guard.
struct precision_state {
  std::size_t units = max_units;
};

precision_state precision;

}  // namespace

std::size_t working_units() noexcept {
  return precision.units;
}

precision_guard::precision_guard() noexcept : m_saved(precision.units) {}

precision_guard::precision_guard(std::size_t units) noexcept : m_saved(precision.units) {
  set(units);
}

precision_guard::~precision_guard() {
  precision.units = m_saved;
}

void precision_guard::set(std::size_t units) noexcept {
  set_for_caller(units);
}

void precision_guard::set_for_caller(std::size_t units) noexcept {
  assert(units >= 1 && units <= max_units);
  precision.units = units;
}

// ==== 16-bit unit operations ===========================================================
// The simple ones run here unit by unit; the heavy ones (multiplication, division,
// modular arithmetic, gcd, inverse) convert to 64-bit limbs and run on the kernels.

void big_use_kernels(mpi_kernels which) {
  limb_use_kernels(which);
}

void big_use_portable_kernels(bool on) {
  limb_use_kernels(on ? mpi_kernels::PORTABLE : mpi_kernels::BEST);
}

void big_init(unit* a, std::uint16_t value) {
  a[0] = value;
  for (std::size_t i = 1; i < precision.units; ++i) {
    a[i] = 0;
  }
}

void big_copy(unit* destination, const unit* source) {
  if (destination != source) {
    std::memmove(destination, source, precision.units * sizeof(unit));
  }
}

bool big_add(unit* a, const unit* b, bool carry) {
  std::uint32_t c = carry ? 1 : 0;
  for (std::size_t i = 0; i < precision.units; ++i) {
    std::uint32_t s = std::uint32_t{a[i]} + b[i] + c;
    a[i] = static_cast<unit>(s);
    c = s >> 16;
  }
  return c != 0;
}

bool big_sub(unit* a, const unit* b, bool borrow) {
  std::uint32_t br = borrow ? 1 : 0;
  for (std::size_t i = 0; i < precision.units; ++i) {
    std::uint32_t d = std::uint32_t{a[i]} - b[i] - br;
    a[i] = static_cast<unit>(d);
    br = (d >> 16) & 1;
  }
  return br != 0;
}

bool big_rotate_left(unit* a, bool carry) {
  unit c = carry ? 1 : 0;
  for (std::size_t i = 0; i < precision.units; ++i) {
    unit top = static_cast<unit>(a[i] >> 15);
    a[i] = static_cast<unit>((a[i] << 1) | c);
    c = top;
  }
  return c != 0;
}

void big_shift_right_bits(unit* a, unsigned n) {
  assert(n >= 1 && n <= 16);
  for (std::size_t i = 0; i < precision.units; ++i) {
    std::uint32_t pair = a[i];
    if (i + 1 < precision.units) {
      pair |= std::uint32_t{a[i + 1]} << 16;
    }
    a[i] = static_cast<unit>(pair >> n);
  }
}

bool big_inc(unit* a) {
  for (std::size_t i = 0; i < precision.units; ++i) {
    if (++a[i] != 0) {
      return false;
    }
  }
  return true;
}

bool big_dec(unit* a) {
  for (std::size_t i = 0; i < precision.units; ++i) {
    if (a[i]-- != 0) {
      return false;
    }
  }
  return true;
}

void big_neg(unit* a) {
  for (std::size_t i = 0; i < precision.units; ++i) {
    a[i] = static_cast<unit>(~a[i]);
  }
  (void)big_inc(a);
}

int big_compare(const unit* a, const unit* b) {
  for (std::size_t i = precision.units; i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] > b[i] ? 1 : -1;
    }
  }
  return 0;
}

std::size_t big_unit_length(const unit* a) {
  std::size_t n = precision.units;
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

bool big_is_zero(const unit* a) {
  return big_unit_length(a) == 0;
}

void big_mul(unit* product, const unit* a, const unit* b) {
  limbs la;
  limbs lb;
  wide_limbs lp;
  scrub s1(la);
  scrub s2(lb);
  scrub s3(lp);
  std::size_t na = limb_trimmed(la, load_limbs(la, a, precision.units));
  std::size_t nb = limb_trimmed(lb, load_limbs(lb, b, precision.units));
  limb_mul(lp, la, na, lb, nb);
  store_limbs(product, lp, na + nb, precision.units);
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
  std::size_t nb = limb_trimmed(lb, load_limbs(lb, divisor, precision.units));
  if (nb == 0) {
    return -1;
  }
  std::size_t na = limb_trimmed(la, load_limbs(la, dividend, precision.units));
  limb_divrem(lq, lr, la, na, lb, nb);
  store_limbs(quotient, lq, na >= nb ? na - nb + 1 : 0, precision.units);
  store_limbs(remainder, lr, nb, precision.units);
  return 0;
}

int big_mod(unit* remainder, const unit* dividend, const unit* divisor) {
  limbs la;
  limbs lb;
  limbs lr;
  scrub s1(la);
  scrub s2(lb);
  scrub s4(lr);
  std::size_t nb = limb_trimmed(lb, load_limbs(lb, divisor, precision.units));
  if (nb == 0) {
    return -1;
  }
  std::size_t na = load_limbs(la, dividend, precision.units);
  limb_mod(lr, la, na, lb, nb);
  store_limbs(remainder, lr, nb, precision.units);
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
  std::size_t nm = limb_trimmed(lm, load_limbs(lm, modulus, precision.units));
  if (nm == 0) {
    return -2;
  }
  std::size_t na = limb_trimmed(la, load_limbs(la, a, precision.units));
  std::size_t nb = limb_trimmed(lb, load_limbs(lb, b, precision.units));
  limb_mod_mul(lr, la, na, lb, nb, lm, nm);
  store_limbs(product, lr, nm, precision.units);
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
  std::size_t n = load_limbs(lb, base, precision.units);
  load_limbs(le, exponent, precision.units);
  load_limbs(lm, modulus, precision.units);
  int code = limb_mod_exp(lr, lb, n, le, n, lm, n);
  store_limbs(result, lr, limb_trimmed(lm, n) > 0 ? limb_trimmed(lm, n) : 1, precision.units);
  return code;
}

int big_mod_exp_crt(unit* result, const unit* base, const unit* p, const unit* q, const unit* dp,
                    const unit* dq, const unit* u) {
  struct crt_state {
    limbs b, p, q, dp, dq, u, bp, bq, m1, m2, t, h;
    wide_limbs prod;
  } s;
  scrub ss(s);
  const std::size_t n = load_limbs(s.b, base, precision.units);
  load_limbs(s.p, p, precision.units);
  load_limbs(s.q, q, precision.units);
  load_limbs(s.dp, dp, precision.units);
  load_limbs(s.dq, dq, precision.units);
  load_limbs(s.u, u, precision.units);
  const std::size_t np = limb_trimmed(s.p, n);
  const std::size_t nq = limb_trimmed(s.q, n);

  auto fail = [&](int code) {
    big_init(result, 1);
    return code;
  };
  if (np == 0 || nq == 0) {
    return fail(-2);
  }
  limb_mod(s.bp, s.b, n, s.p, np);
  limb_mod(s.bq, s.b, n, s.q, nq);
  const int code = limb_mod_exp_secret_pair({s.m1, s.bp, np, s.dp, n, s.p, np},
                                            {s.m2, s.bq, nq, s.dq, n, s.q, nq});
  if (code != 0) {
    return fail(code);
  }
  // Garner: h := (m2 - m1) u mod q, with m1 first reduced mod q (p may exceed q) and the
  // product taken at full double length.
  limb_mod(s.t, s.m1, np, s.q, nq);
  if (limb_compare(s.m2, s.t, nq) < 0) {
    limb_add(s.m2, s.m2, s.q, nq);  // m2 + q fits: m2 < q, sum < 2q, top carry absorbed
  }
  limb_sub(s.m2, s.m2, s.t, nq);  // now 0 <= m2 < q (a wrapped carry cancels here)
  std::size_t nu = limb_trimmed(s.u, n);
  if (nu == 0) {
    for (std::size_t k = 0; k < nq; ++k) {
      s.h[k] = 0;
    }
  } else {
    limb_mod_mul(s.h, s.m2, nq, s.u, nu, s.q, nq);
  }
  // result := m1 + p h, below pq.
  limb_mul(s.prod, s.p, np, s.h, nq);
  std::size_t nprod = np + nq;
  limb c = limb_add(s.prod, s.prod, s.m1, np);
  for (std::size_t k = np; c != 0 && k < nprod; ++k) {
    s.prod[k] += c;
    c = s.prod[k] == 0 ? 1 : 0;
  }
  store_limbs(result, s.prod, nprod, precision.units);
  return 0;
}

void big_gcd(unit* result, const unit* a, const unit* b) {
  struct gcd_state {
    limbs x, y, r;
  } s;
  scrub ss(s);
  std::size_t nx = limb_trimmed(s.x, load_limbs(s.x, a, precision.units));
  std::size_t ny = limb_trimmed(s.y, load_limbs(s.y, b, precision.units));
  limb* x = s.x;
  limb* y = s.y;
  limb* r = s.r;
  while (ny != 0) {
    limb_mod(r, x, nx, y, ny);
    std::size_t nr = limb_trimmed(r, ny);
    limb* old = x;
    x = y;
    nx = ny;
    y = r;
    ny = nr;
    r = old;
  }
  store_limbs(result, x, nx, precision.units);
}

namespace {

// Lehmer's form of Euclid's algorithm (Knuth, vol. 2, 4.5.2, algorithm L): the quotients
// are found from the leading LEHMER_BITS bits of the two remainders for as long as they
// are sure to be the true ones, and the steps so found are applied to the full numbers
// at once, as one 2 x 2 matrix of single words.
constexpr std::size_t LEHMER_BITS = 61;
constexpr std::int64_t LEHMER_BOUND = std::int64_t{1} << 61;

// The LEHMER_BITS bits of a (n limbs) from bit position pos up.
std::int64_t leading_bits(const limb* a, std::size_t n, std::size_t pos) {
  const std::size_t li = pos / 64;
  const std::size_t sh = pos % 64;
  limb v = li < n ? a[li] >> sh : 0;
  if (sh != 0 && li + 1 < n) {
    v |= a[li + 1] << (64 - sh);
  }
  return static_cast<std::int64_t>(v & ((limb{1} << LEHMER_BITS) - 1));
}

// out := x a + y b for single-word signed x and y, the result known to be non-negative and
// to fit n limbs (a and b of n limbs). out may be a or b.
void signed_combination(limb* out, const limb* a, const limb* b, std::size_t n, std::int64_t x,
                        std::int64_t y) {
  __int128 carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const __int128 t = static_cast<__int128>(x) * static_cast<__int128>(a[i]) +
                       static_cast<__int128>(y) * static_cast<__int128>(b[i]) + carry;
    out[i] = static_cast<limb>(t);
    carry = t >> 64;
  }
  assert(carry == 0);
}

// out := x a + y b for single-word x, y >= 0 (a and b of n limbs); out gets n + 1 limbs.
// out may be a or b.
void unsigned_combination(limb* out, const limb* a, const limb* b, std::size_t n, limb x, limb y) {
  dlimb carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const dlimb t = static_cast<dlimb>(x) * a[i] + static_cast<dlimb>(y) * b[i] + carry;
    out[i] = static_cast<limb>(t);
    carry = t >> 64;
  }
  out[n] = static_cast<limb>(carry);
}

limb magnitude(std::int64_t v) {
  return v < 0 ? static_cast<limb>(-v) : static_cast<limb>(v);
}

std::size_t bit_length(const limb* a, std::size_t n) {
  n = limb_trimmed(a, n);
  return n == 0 ? 0 : 64 * n - static_cast<std::size_t>(__builtin_clzll(a[n - 1]));
}

}  // namespace

void big_inverse(unit* result, const unit* a, const unit* modulus) {
  // Euclid on the remainders u > v, starting from the modulus and a, keeping only the
  // magnitudes tu and tv of the coefficients of a (tu a = +-u mod the modulus): their
  // signs alternate, so that every step adds magnitudes, and one flag keeps tu's sign.
  struct inv_state {
    limbs m, u, v, w, q;
    limb tu[MAX_LIMBS + 1], tv[MAX_LIMBS + 1], tw[MAX_LIMBS + 1];
    wide_limbs prod;
  } s;
  scrub ss(s);
  const std::size_t nm = limb_trimmed(s.m, load_limbs(s.m, modulus, precision.units));
  if (nm == 0) {
    big_init(result, 0);
    return;
  }
  const std::size_t na = load_limbs(s.w, a, precision.units);
  limb_mod(s.v, s.w, na, s.m, nm);
  for (std::size_t k = 0; k < nm; ++k) {
    s.u[k] = s.m[k];
    s.tu[k] = 0;
    s.tv[k] = 0;
  }
  s.tv[0] = 1;
  std::size_t nu = nm;
  std::size_t nv = limb_trimmed(s.v, nm);
  std::size_t nt = 1;      // limbs that tu and tv may occupy
  bool u_negative = true;  // tu = 0 at first; tv = 1 has the other sign
  while (nv != 0) {
    for (std::size_t k = nv; k < nu; ++k) {
      s.v[k] = 0;
    }
    const std::size_t bits = bit_length(s.u, nu);
    const std::size_t pos = bits > LEHMER_BITS ? bits - LEHMER_BITS : 0;
    std::int64_t uh = leading_bits(s.u, nu, pos);
    std::int64_t vh = leading_bits(s.v, nu, pos);
    std::int64_t A = 1, B = 0, C = 0, D = 1;
    int steps = 0;
    for (;;) {
      // Every value here is below 2^62 in magnitude, so that the sums and the divisions
      // fit single words; a product that would not fit ends the run of steps, as one
      // outside the bound does (stopping early is always sound).
      const std::int64_t dc = vh + C;
      const std::int64_t dd = vh + D;
      if (dc == 0 || dd == 0) {
        break;
      }
      const std::int64_t q = (uh + A) / dc;
      if (q != (uh + B) / dd) {
        break;
      }
      std::int64_t qc, qd, qv, nc, nd, t;
      if (__builtin_mul_overflow(q, C, &qc) || __builtin_mul_overflow(q, D, &qd) ||
          __builtin_mul_overflow(q, vh, &qv) || __builtin_sub_overflow(A, qc, &nc) ||
          __builtin_sub_overflow(B, qd, &nd) || __builtin_sub_overflow(uh, qv, &t)) {
        break;
      }
      if (nc >= LEHMER_BOUND || nc <= -LEHMER_BOUND || nd >= LEHMER_BOUND || nd <= -LEHMER_BOUND ||
          t >= 2 * LEHMER_BOUND || t <= -2 * LEHMER_BOUND) {
        break;
      }
      A = C;
      C = nc;
      B = D;
      D = nd;
      uh = vh;
      vh = t;
      ++steps;
    }
    if (B == 0) {
      // No step could be told from the leading bits: one full division.
      limb_divrem(s.q, s.w, s.u, nu, s.v, nv);
      const std::size_t nq = limb_trimmed(s.q, nu - nv + 1);
      const std::size_t nw = limb_trimmed(s.w, nv);
      // tw := tu + q tv (q >= 1, so that the product has at least nt limbs)
      limb_mul(s.prod, s.q, nq, s.tv, nt);
      const std::size_t np = nq + nt + 1;
      s.prod[np - 1] = 0;
      limb c = 0;
      for (std::size_t k = 0; k < np; ++k) {
        const dlimb sum = static_cast<dlimb>(s.prod[k]) + (k < nt ? s.tu[k] : 0) + c;
        s.prod[k] = static_cast<limb>(sum);
        c = static_cast<limb>(sum >> 64);
      }
      const std::size_t ntw = limb_trimmed(s.prod, np);
      assert(ntw <= nm);
      for (std::size_t k = 0; k <= nm; ++k) {
        s.tu[k] = s.tv[k];
        s.tv[k] = k < ntw ? s.prod[k] : 0;
      }
      for (std::size_t k = 0; k < nv; ++k) {
        s.u[k] = s.v[k];
        s.v[k] = s.w[k];
      }
      nt = std::max(nt, ntw);
      nu = nv;
      nv = nw;
      u_negative = !u_negative;
      continue;
    }
    // The steps at once: u, v := A u + B v, C u + D v; the coefficients' magnitudes grow as
    // |A| tu + |B| tv and |C| tu + |D| tv.
    signed_combination(s.w, s.u, s.v, nu, A, B);
    signed_combination(s.v, s.u, s.v, nu, C, D);
    for (std::size_t k = 0; k < nu; ++k) {
      s.u[k] = s.w[k];
    }
    nu = limb_trimmed(s.u, nu);
    nv = limb_trimmed(s.v, nu);
    unsigned_combination(s.tw, s.tu, s.tv, nt, magnitude(A), magnitude(B));
    unsigned_combination(s.tv, s.tu, s.tv, nt, magnitude(C), magnitude(D));
    for (std::size_t k = 0; k <= nt; ++k) {
      s.tu[k] = s.tw[k];
    }
    nt = std::max(limb_trimmed(s.tu, nt + 1), limb_trimmed(s.tv, nt + 1));
    assert(nt <= nm);
    if (steps % 2 != 0) {
      u_negative = !u_negative;
    }
  }
  // u is the gcd and tu its coefficient.
  if (nu != 1 || s.u[0] != 1) {
    big_init(result, 0);
    return;
  }
  const std::size_t ntu = limb_trimmed(s.tu, nt);
  if (ntu == 0 || !u_negative) {
    store_limbs(result, s.tu, ntu, precision.units);
    return;
  }
  for (std::size_t k = ntu; k < nm; ++k) {
    s.tu[k] = 0;
  }
  limb_sub(s.prod, s.m, s.tu, nm);
  store_limbs(result, s.prod, nm, precision.units);
}

// ==== External form and byte utilities =================================================

int big_from_external(unit* a, const std::uint8_t* bytes) {
  const std::size_t bits = get_be16(bytes);
  const std::size_t k = (bits + 7) / 8;
  const std::size_t units = (k + 1) / 2;
  if (units > precision.units) {
    return -1;
  }
  const std::uint8_t* value = bytes + 2;
  for (std::size_t i = 0; i < precision.units; ++i) {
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

std::size_t big_external_size(const unit* a) {
  return 2 + (big_bit_length(a) + 7) / 8;
}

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

std::string big_print_hex(const char* prefix, const unit* a) {
  std::string text = prefix;
  const std::size_t n = big_unit_length(a);
  if (n == 0) {
    return text + " 0\n";
  }
  const std::size_t indent = text.size();
  for (std::size_t printed = 0; printed < n; ++printed) {
    if (printed != 0 && printed % 8 == 0) {
      text += '\n';
      text.append(indent, ' ');
    }
    char digits[6];
    std::snprintf(digits, sizeof digits, "%04X ", static_cast<unsigned>(a[n - 1 - printed]));
    text += digits;
  }
  return text + '\n';
}

}  // namespace qex
