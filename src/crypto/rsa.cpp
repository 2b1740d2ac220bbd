#include "crypto/rsa.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/raii.h"
#include "crypto/random.h"

namespace qex {

namespace {

rsa_pad_byte_source pad_source = strong_rand_byte;

// A block as bytes, most significant first, in a scratch area of two bytes per unit of
// the working precision; the block itself is its last k bytes. Wiped when it goes.
struct block_scratch {
  std::uint8_t bytes[2 * max_units];
  std::size_t size;  // 2 x working_units()
  std::size_t k;     // the block length

  block_scratch(const unit* n) : size(2 * working_units()), k((big_bit_length(n) + 7) / 8) {
    std::memset(bytes, 0, sizeof bytes);
  }
  block_scratch(const block_scratch&) = delete;
  block_scratch& operator=(const block_scratch&) = delete;
  ~block_scratch() { wipe(bytes, sizeof bytes); }

  std::uint8_t* block() { return bytes + (size - k); }

  // The scratch as an integer (units least significant first).
  void to_integer(unit* a) const {
    for (std::size_t i = 0; i < size / 2; ++i) {
      std::size_t lo = size - 1 - 2 * i;
      a[i] = static_cast<unit>(bytes[lo] | (bytes[lo - 1] << 8));
    }
  }
  void from_integer(const unit* a) {
    for (std::size_t i = 0; i < size / 2; ++i) {
      std::size_t lo = size - 1 - 2 * i;
      bytes[lo] = static_cast<std::uint8_t>(a[i]);
      bytes[lo - 1] = static_cast<std::uint8_t>(a[i] >> 8);
    }
  }
  // Every byte above the block and the block's first byte are zero.
  bool leading_zero() const {
    for (std::size_t i = 0; i <= size - k && i < size; ++i) {
      if (bytes[i] != 0) {
        return false;
      }
    }
    return true;
  }
};

// dp := d mod (p - 1), dq := d mod (q - 1).
struct reduced_exponents {
  big_integer dp{};
  big_integer dq{};
  ~reduced_exponents() {
    wipe(dp.data(), sizeof dp);
    wipe(dq.data(), sizeof dq);
  }
  int compute(const unit* d, const unit* p, const unit* q) {
    wiped<big_integer> t;
    big_copy(t->data(), p);
    (void)big_dec(t->data());
    if (big_mod(dp.data(), d, t->data()) != 0) {
      return RSA_EXP_FAILED;
    }
    big_copy(t->data(), q);
    (void)big_dec(t->data());
    if (big_mod(dq.data(), d, t->data()) != 0) {
      return RSA_EXP_FAILED;
    }
    return 0;
  }
};

// x, y := two random values below n, from one draw of the system's random source.
void random_below(unit* x, unit* y, const unit* n) {
  wiped<std::array<std::uint8_t, 4 * max_units>> bytes;
  const std::size_t units = working_units();
  fresh_random_bytes(bytes->data(), 4 * units);
  for (std::size_t i = 0; i < units; ++i) {
    x[i] = static_cast<unit>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
    y[i] = static_cast<unit>((*bytes)[2 * (units + i)] | ((*bytes)[2 * (units + i) + 1] << 8));
  }
  (void)big_mod(x, x, n);
  (void)big_mod(y, y, n);
}

// A fresh blinding pair for n: re := r^e mod n and r_inverse := r^-1 mod n for a random r.
// The inverse is taken of r s for a second random s and then multiplied by s, so that the
// running time of the inversion tells nothing about r. 0, or RSA_EXP_FAILED.
int make_blinding(unit* re, unit* r_inverse, const unit* e, const unit* n) {
  wiped<big_integer> r, s, rs, t;
  // A value sharing a factor with n turns up only for a broken n; a few draws suffice.
  for (int attempt = 0; attempt < 8; ++attempt) {
    random_below(r->data(), s->data(), n);
    if (big_mod_mul(rs->data(), r->data(), s->data(), n) != 0) {
      return RSA_EXP_FAILED;
    }
    big_inverse(t->data(), rs->data(), n);
    if (big_is_zero(t->data())) {
      continue;
    }
    if (big_mod_mul(r_inverse, t->data(), s->data(), n) != 0 ||
        big_mod_exp(re, r->data(), e, n) != 0) {
      return RSA_EXP_FAILED;
    }
    return 0;
  }
  return RSA_EXP_FAILED;
}

// out := in^d mod n by the Chinese remainder theorem, blinded, and released only when
// out^e mod n gives in back. 0; RSA_EXP_FAILED (in not below n, or an exponentiation
// fails); RSA_CHECK_FAILED. out is untouched on failure.
int private_operation(unit* out, const unit* in, const unit* e, const unit* d, const unit* p,
                      const unit* q, const unit* u, const unit* n) {
  if (big_compare(in, n) >= 0) {
    return RSA_EXP_FAILED;
  }
  reduced_exponents x;
  if (x.compute(d, p, q) != 0) {
    return RSA_EXP_FAILED;
  }
  wiped<big_integer> re, r_inverse, value, back;
  if (make_blinding(re->data(), r_inverse->data(), e, n) != 0 ||
      big_mod_mul(value->data(), in, re->data(), n) != 0 ||
      big_mod_exp_crt(value->data(), value->data(), p, q, x.dp.data(), x.dq.data(), u) != 0 ||
      big_mod_mul(value->data(), value->data(), r_inverse->data(), n) != 0) {
    return RSA_EXP_FAILED;
  }
  if (big_mod_exp(back->data(), value->data(), e, n) != 0 || big_compare(back->data(), in) != 0) {
    return RSA_CHECK_FAILED;
  }
  big_copy(out, value->data());
  return 0;
}

int copy_out(std::span<std::uint8_t> out, const std::uint8_t* data, std::size_t length) {
  if (length > out.size()) {
    return RSA_BAD_BLOCK;
  }
  if (length != 0) {
    std::memcpy(out.data(), data, length);  // an empty span may have no storage at all
  }
  return static_cast<int>(length);
}

}  // namespace

void set_rsa_pad_byte_source(rsa_pad_byte_source source) {
  pad_source = source != nullptr ? source : strong_rand_byte;
}

int rsa_encrypt_block(unit* out, const std::uint8_t* data, std::size_t length, const unit* e,
                      const unit* n) {
  block_scratch s(n);
  if (s.k < length + 4) {
    return RSA_DATA_TOO_LONG;
  }
  std::uint8_t* b = s.block();
  b[0] = 0x00;
  b[1] = 0x02;
  const std::size_t pad_end = s.k - length - 1;  // position of the 0x00 separator
  for (std::size_t i = 2; i < pad_end; ++i) {
    std::uint8_t r;
    do {
      r = pad_source();
    } while (r == 0);
    b[i] = r;
  }
  b[pad_end] = 0x00;
  if (length != 0) {
    std::memcpy(b + pad_end + 1, data, length);
  }
  wiped<big_integer> m;
  s.to_integer(m->data());
  return big_mod_exp(out, m->data(), e, n) == 0 ? 0 : RSA_EXP_FAILED;
}

int rsa_sign_block(unit* out, const std::uint8_t* data, std::size_t length, const unit* e,
                   const unit* d, const unit* p, const unit* q, const unit* u, const unit* n) {
  block_scratch s(n);
  if (s.k < length + 21) {
    return RSA_DATA_TOO_LONG;
  }
  std::uint8_t* b = s.block();
  b[0] = 0x00;
  b[1] = 0x01;
  const std::size_t sep = s.k - length - 19;  // the 0x00 before the prefix
  std::memset(b + 2, 0xFF, sep - 2);
  b[sep] = 0x00;
  std::memcpy(b + sep + 1, MD5_DIGEST_INFO_PREFIX, sizeof MD5_DIGEST_INFO_PREFIX);
  if (length != 0) {
    std::memcpy(b + sep + 19, data, length);
  }
  wiped<big_integer> m;
  s.to_integer(m->data());
  const int r = private_operation(out, m->data(), e, d, p, q, u, n);
  if (r != 0) {
    big_init(out, 1);
  }
  return r;
}

int rsa_recover_block(std::span<std::uint8_t> out, const unit* in, const unit* e, const unit* n) {
  wiped<big_integer> m;
  if (big_mod_exp(m->data(), in, e, n) != 0) {
    return RSA_EXP_FAILED;
  }
  block_scratch s(n);
  s.from_integer(m->data());
  const std::size_t k = s.k;
  if (k < 3 || !s.leading_zero()) {
    return RSA_BAD_BLOCK;
  }
  const std::uint8_t* b = s.block();
  if (k >= 18 && b[k - 1] == 0x01 && b[k - 17] == 0xFF && b[k - 18] == 0xFF) {
    // Older layout: 00 01 data 00 FF... 01, read from the end.
    if (b[1] != 0x01) {
      return RSA_PREFIX_MISMATCH;
    }
    std::size_t z = k - 2;
    while (z > 0 && b[z] == 0xFF) {
      --z;
    }
    if (b[z] != 0x00 || z < 2) {
      return RSA_BAD_BLOCK;
    }
    return copy_out(out, b + 2, z - 2);
  }
  if (b[1] != 0x01) {
    return RSA_BAD_BLOCK;
  }
  std::size_t i = 2;
  while (i < k && b[i] == 0xFF) {
    ++i;
  }
  if (i >= k || b[i] != 0x00) {
    return RSA_BAD_BLOCK;
  }
  ++i;
  if (k - i < sizeof MD5_DIGEST_INFO_PREFIX) {
    return RSA_BAD_BLOCK;
  }
  if (std::memcmp(b + i, MD5_DIGEST_INFO_PREFIX, sizeof MD5_DIGEST_INFO_PREFIX) != 0) {
    return RSA_PREFIX_MISMATCH;
  }
  i += sizeof MD5_DIGEST_INFO_PREFIX;
  return copy_out(out, b + i, k - i);
}

int rsa_decrypt_block(std::span<std::uint8_t> out, const unit* in, const unit* e, const unit* d,
                      const unit* p, const unit* q, const unit* u, const unit* n) {
  wiped<big_integer> m;
  if (const int r = private_operation(m->data(), in, e, d, p, q, u, n); r != 0) {
    return r;
  }
  block_scratch s(n);
  s.from_integer(m->data());
  const std::size_t k = s.k;
  if (k < 3 || !s.leading_zero()) {
    return RSA_BAD_BLOCK;
  }
  const std::uint8_t* b = s.block();
  if (b[1] == 0x02) {
    std::size_t i = 2;
    while (i < k && b[i] != 0x00) {
      ++i;
    }
    if (i >= k - 1 || i - 2 < RSA_MIN_PADDING) {
      return RSA_BAD_BLOCK;  // no separator, nothing after it, or too little padding
    }
    ++i;
    return copy_out(out, b + i, k - i);
  }
  if (b[k - 1] == 0x02) {
    // Older layout: 00 data 00 random... 02, the last 00 ending the data.
    std::size_t z = k - 1;
    while (z > 0 && b[z] != 0x00) {
      --z;
    }
    if (z <= 1 || k - 2 - z < RSA_MIN_PADDING) {
      return RSA_BAD_BLOCK;
    }
    return copy_out(out, b + 1, z - 1);
  }
  return RSA_BAD_BLOCK;
}

bool rsa_secret_key_consistent(const unit* e, const unit* d, const unit* p, const unit* q,
                               const unit* u) {
  wiped<big_integer> one, t, x;
  big_init(one->data(), 1);
  if (big_compare(p, one->data()) <= 0 || big_compare(q, one->data()) <= 0) {
    return false;
  }
  // u p mod q, then e d mod (p - 1) and mod (q - 1), each from the full product.
  if (big_mod_mul(x->data(), u, p, q) != 0 || big_compare(x->data(), one->data()) != 0) {
    return false;
  }
  for (const unit* prime : {p, q}) {
    big_copy(t->data(), prime);
    (void)big_dec(t->data());
    if (big_mod_mul(x->data(), e, d, t->data()) != 0 || big_compare(x->data(), one->data()) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace qex
