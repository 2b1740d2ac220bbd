#include "crypto/mpi.h"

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

std::size_t working_units() noexcept { return precision.units; }

precision_guard::precision_guard() noexcept : m_saved(precision.units) {}

precision_guard::precision_guard(std::size_t units) noexcept : m_saved(precision.units) {
  set(units);
}

precision_guard::~precision_guard() { precision.units = m_saved; }

void precision_guard::set(std::size_t units) noexcept { set_for_caller(units); }

void precision_guard::set_for_caller(std::size_t units) noexcept {
  assert(units >= 1 && units <= max_units);
  precision.units = units;
}

// ==== 16-bit unit operations ===========================================================
// The simple ones run here unit by unit; the heavy ones (multiplication, division,
// modular arithmetic, gcd, inverse) convert to 64-bit limbs and run on the kernels.

void big_use_portable_kernels(bool on) { limb_use_portable_kernels(on); }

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

bool big_is_zero(const unit* a) { return big_unit_length(a) == 0; }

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

int big_mod_exp_crt(unit* result, const unit* base, const unit* p, const unit* q,
                    const unit* dp, const unit* dq, const unit* u) {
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
  int code = limb_mod_exp_secret(s.m1, s.bp, np, s.dp, n, s.p, np);
  if (code != 0) {
    return fail(code);
  }
  code = limb_mod_exp_secret(s.m2, s.bq, nq, s.dq, n, s.q, nq);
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

void big_inverse(unit* result, const unit* a, const unit* modulus) {
  // Extended Euclid on the remainders r(i) of the modulus and a, keeping only the
  // magnitudes of the coefficients t(i) of a: their signs alternate (t1 = 1, t2 < 0, ...)
  // and |t(i+1)| = |t(i-1)| + q(i) |t(i)|, so no signed arithmetic is needed.
  struct inv_state {
    limbs m, r0, r1, r2, q, t0, t1;
    wide_limbs prod;
  } s;
  scrub ss(s);
  std::size_t nm = limb_trimmed(s.m, load_limbs(s.m, modulus, precision.units));
  if (nm == 0) {
    big_init(result, 0);
    return;
  }
  limbs& la = s.r2;
  std::size_t na = load_limbs(la, a, precision.units);
  for (std::size_t k = 0; k < nm; ++k) {
    s.r0[k] = s.m[k];
  }
  limb_mod(s.r1, la, na, s.m, nm);
  std::size_t n0 = nm;
  std::size_t n1 = limb_trimmed(s.r1, nm);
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
    limb_divrem(s.q, r2, r0, n0, r1, n1);
    std::size_t nq = n0 >= n1 ? limb_trimmed(s.q, n0 - n1 + 1) : 0;
    std::size_t n2 = limb_trimmed(r2, n1);
    // t2 := t0 + q t1 in magnitude; stays within the modulus's size plus a limb.
    std::size_t np = 0;
    if (nq != 0 && nt1 != 0) {
      limb_mul(s.prod, s.q, nq, t1, nt1);
      np = limb_trimmed(s.prod, nq + nt1);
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
    std::size_t nt2 = limb_trimmed(s.prod, len + 1);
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
    store_limbs(result, t0, nt0, precision.units);
    return;
  }
  for (std::size_t k = nt0; k < nm; ++k) {
    t0[k] = 0;
  }
  limb_sub(s.prod, s.m, t0, nm);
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
