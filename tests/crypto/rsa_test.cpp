// RSA blocks with a 1024-bit key made from a fixed pool and used as a ring reader would
// (precision fitted to n, no spare unit). Blocks are inspected by undoing the RSA step
// with the other exponent, and hand-made blocks test the opening rules.

#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "crypto/mpi_test_util.h"
#include "crypto/primes.h"
#include "crypto/random.h"
#include "support/fixed_pool.h"

namespace qex {
namespace {

using bytes = std::vector<std::uint8_t>;

struct rsa_key {
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
  std::size_t k = 0;
};

const rsa_key& key1024() {
  static const rsa_key key = [] {
    rsa_key k;
    const precision_guard precision;
    test::fixed_pool pool(4242);
    int r = rsa_make_key_pair(k.n.data(), k.e.data(), k.d.data(), k.p.data(), k.q.data(),
                              k.u.data(), 1024, 0);
    EXPECT_EQ(r, 0);
    k.k = (big_bit_length(k.n.data()) + 7) / 8;
    return k;
  }();
  return key;
}

// Pads with a fixed pattern that includes zero bytes, which must be drawn again.
std::uint8_t pad_byte() {
  static unsigned i = 0;
  ++i;
  return static_cast<std::uint8_t>(i % 3 == 0 ? 0 : i);
}

class Rsa : public testing::Test {
 protected:
  const rsa_key& key = key1024();
  precision_guard precision{(big_bit_length(key.n.data()) + 15) / 16};
  void SetUp() override { set_rsa_pad_byte_source(pad_byte); }
  void TearDown() override { set_rsa_pad_byte_source(nullptr); }

  // The integer's k bytes, most significant first.
  bytes to_block(const big_integer& m) const {
    bytes b(key.k);
    for (std::size_t j = 0; j < key.k; ++j) {
      std::size_t idx = key.k - 1 - j;
      b[j] = static_cast<std::uint8_t>(m[idx / 2] >> (8 * (idx % 2)));
    }
    return b;
  }
  big_integer from_block(const bytes& b) const {
    big_integer m{};
    for (std::size_t j = 0; j < b.size(); ++j) {
      std::size_t idx = b.size() - 1 - j;
      m[idx / 2] = static_cast<unit>(m[idx / 2] | (b[j] << (8 * (idx % 2))));
    }
    return m;
  }
  // The raw operations, to inspect and forge blocks.
  big_integer raw(const big_integer& m, const big_integer& exponent) const {
    big_integer r{};
    EXPECT_EQ(big_mod_exp(r.data(), m.data(), exponent.data(), key.n.data()), 0);
    return r;
  }
  int recover(const bytes& block, bytes& out) const {
    out.assign(2 * max_units, 0);
    int r =
        rsa_recover_block(out, raw(from_block(block), key.d).data(), key.e.data(), key.n.data());
    if (r >= 0) {
      out.resize(static_cast<std::size_t>(r));
    }
    return r;
  }
  int decrypt(const bytes& block, bytes& out) const {
    out.assign(2 * max_units, 0);
    int r = rsa_decrypt_block(out, raw(from_block(block), key.e).data(), key.e.data(), key.d.data(),
                              key.p.data(), key.q.data(), key.u.data(), key.n.data());
    if (r >= 0) {
      out.resize(static_cast<std::size_t>(r));
    }
    return r;
  }
};

TEST_F(Rsa, SessionKeyBlockLayoutAndRoundTrip) {
  ASSERT_EQ(key.k, 128u);
  bytes data(19);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7);  // zero bytes inside the data too
  }
  big_integer c{};
  ASSERT_EQ(rsa_encrypt_block(c.data(), data.data(), data.size(), key.e.data(), key.n.data()), 0);
  bytes b = to_block(raw(c, key.d));
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x02);
  for (std::size_t i = 2; i < 2 + 106; ++i) {
    ASSERT_NE(b[i], 0x00) << i;
  }
  EXPECT_EQ(b[108], 0x00);
  EXPECT_EQ(bytes(b.begin() + 109, b.end()), data);

  std::uint8_t out[2 * max_units];
  EXPECT_EQ(rsa_decrypt_block(out, c.data(), key.e.data(), key.d.data(), key.p.data(), key.q.data(),
                              key.u.data(), key.n.data()),
            19);
  EXPECT_EQ(bytes(out, out + 19), data);
  // A buffer too small for the data is not overrun.
  std::uint8_t small[18];
  EXPECT_EQ(rsa_decrypt_block(small, c.data(), key.e.data(), key.d.data(), key.p.data(),
                              key.q.data(), key.u.data(), key.n.data()),
            RSA_BAD_BLOCK);
}

// Encryption builds a block with as little as one padding byte; opening one takes at
// least RSA_MIN_PADDING, in either layout.
TEST_F(Rsa, EncryptionNeedsOnePaddingByteOpeningEight) {
  big_integer c{};
  bytes data(key.k - 3, 0x41);
  EXPECT_EQ(rsa_encrypt_block(c.data(), data.data(), data.size(), key.e.data(), key.n.data()),
            RSA_DATA_TOO_LONG);
  data.pop_back();  // k - 4: exactly one padding byte
  ASSERT_EQ(rsa_encrypt_block(c.data(), data.data(), data.size(), key.e.data(), key.n.data()), 0);
  bytes b = to_block(raw(c, key.d));
  EXPECT_NE(b[2], 0);
  EXPECT_EQ(b[3], 0);
  bytes out;
  EXPECT_EQ(decrypt(b, out), RSA_BAD_BLOCK);
  for (std::size_t padding = 1; padding <= RSA_MIN_PADDING + 1; ++padding) {
    const int want =
        padding < RSA_MIN_PADDING ? RSA_BAD_BLOCK : static_cast<int>(key.k - 3 - padding);
    // 00 02 padding 00 data
    bytes current(key.k, 0x41);
    current[0] = 0x00;
    current[1] = 0x02;
    std::fill_n(current.begin() + 2, padding, std::uint8_t{0x99});
    current[2 + padding] = 0x00;
    EXPECT_EQ(decrypt(current, out), want) << "current layout, padding " << padding;
    // 00 data 00 padding 02
    bytes older(key.k, 0x41);
    older[0] = 0x00;
    older[key.k - 2 - padding] = 0x00;
    std::fill_n(older.end() - 1 - static_cast<long>(padding), padding, std::uint8_t{0x99});
    older[key.k - 1] = 0x02;
    EXPECT_EQ(decrypt(older, out), want) << "older layout, padding " << padding;
  }
}

TEST_F(Rsa, SignatureBlockLayoutAndRecovery) {
  bytes digest(16);
  for (std::size_t i = 0; i < 16; ++i) {
    digest[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  big_integer s{};
  ASSERT_EQ(rsa_sign_block(s.data(), digest.data(), 16, key.e.data(), key.d.data(), key.p.data(),
                           key.q.data(), key.u.data(), key.n.data()),
            0);
  bytes b = to_block(raw(s, key.e));
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(bytes(b.begin() + 2, b.begin() + 93), bytes(91, 0xFF));
  EXPECT_EQ(b[93], 0x00);
  EXPECT_EQ(bytes(b.begin() + 94, b.begin() + 112),
            bytes(MD5_DIGEST_INFO_PREFIX, MD5_DIGEST_INFO_PREFIX + 18));
  EXPECT_EQ(bytes(b.begin() + 112, b.end()), digest);
  std::uint8_t out[2 * max_units];
  ASSERT_EQ(rsa_recover_block(out, s.data(), key.e.data(), key.n.data()), 16);
  EXPECT_EQ(bytes(out, out + 16), digest);
  // Matches the plain exponentiation by d.
  EXPECT_EQ(big_compare(s.data(), raw(from_block(b), key.d).data()), 0);
}

TEST_F(Rsa, SignatureBlockBoundary) {
  big_integer s{};
  bytes data(key.k - 21, 0x33);  // no 0xFF byte at all
  ASSERT_EQ(rsa_sign_block(s.data(), data.data(), data.size(), key.e.data(), key.d.data(),
                           key.p.data(), key.q.data(), key.u.data(), key.n.data()),
            0);
  bytes b = to_block(raw(s, key.e));
  EXPECT_EQ(b[2], 0x00);
  std::uint8_t out[2 * max_units];
  EXPECT_EQ(rsa_recover_block(out, s.data(), key.e.data(), key.n.data()),
            static_cast<int>(data.size()));
  data.push_back(0x33);
  EXPECT_EQ(rsa_sign_block(s.data(), data.data(), data.size(), key.e.data(), key.d.data(),
                           key.p.data(), key.q.data(), key.u.data(), key.n.data()),
            RSA_DATA_TOO_LONG);
}

// Blocks without data: a signature of nothing recovers as 0 bytes; an enciphered
// nothing is built but does not open (a session-key block carries at least one byte).
TEST_F(Rsa, BlocksWithoutData) {
  big_integer s{};
  ASSERT_EQ(rsa_sign_block(s.data(), nullptr, 0, key.e.data(), key.d.data(), key.p.data(),
                           key.q.data(), key.u.data(), key.n.data()),
            0);
  EXPECT_EQ(rsa_recover_block({}, s.data(), key.e.data(), key.n.data()), 0);
  big_integer c{};
  ASSERT_EQ(rsa_encrypt_block(c.data(), nullptr, 0, key.e.data(), key.n.data()), 0);
  const bytes b = to_block(raw(c, key.d));
  EXPECT_EQ(b[key.k - 1], 0x00);
  std::uint8_t out[2 * max_units];
  EXPECT_EQ(rsa_decrypt_block(out, c.data(), key.e.data(), key.d.data(), key.p.data(), key.q.data(),
                              key.u.data(), key.n.data()),
            RSA_BAD_BLOCK);
}

bytes signature_block(std::size_t k, const bytes& digest) {
  bytes b(k, 0xFF);
  b[0] = 0x00;
  b[1] = 0x01;
  b[k - 16 - 19] = 0x00;
  std::memcpy(&b[k - 16 - 18], MD5_DIGEST_INFO_PREFIX, 18);
  std::memcpy(&b[k - 16], digest.data(), 16);
  return b;
}

TEST_F(Rsa, RecoveryRules) {
  const bytes digest(16, 0x5C);
  bytes out;
  ASSERT_EQ(recover(signature_block(key.k, digest), out), 16);
  EXPECT_EQ(out, digest);
  for (std::size_t at = key.k - 34; at < key.k - 16; ++at) {
    bytes b = signature_block(key.k, digest);
    b[at] ^= 0x01;  // one prefix byte differs
    EXPECT_EQ(recover(b, out), RSA_PREFIX_MISMATCH) << at;
  }
  struct {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  } malformed[] = {
      {"block type", 1, 0x02}, {"first byte", 0, 0x01}, {"no separator", key.k - 35, 0xFF}};
  ASSERT_GT(to_block(key.n)[0], 0x01);  // a first byte of 01 still gives a value below n
  for (const auto& m : malformed) {
    bytes b = signature_block(key.k, digest);
    b[m.at] = m.value;
    EXPECT_EQ(recover(b, out), RSA_BAD_BLOCK) << m.what;
  }
  // No data at all after the prefix: length 0, even into no buffer.
  bytes empty(key.k, 0xFF);
  empty[0] = 0x00;
  empty[1] = 0x01;
  empty[key.k - 19] = 0x00;
  std::memcpy(&empty[key.k - 18], MD5_DIGEST_INFO_PREFIX, 18);
  EXPECT_EQ(rsa_recover_block({}, raw(from_block(empty), key.d).data(), key.e.data(), key.n.data()),
            0);
  // An integer not below n.
  std::uint8_t buf[2 * max_units];
  EXPECT_EQ(rsa_recover_block(buf, key.n.data(), key.e.data(), key.n.data()), RSA_EXP_FAILED);
  // Data that does not fit the caller's buffer.
  std::uint8_t small[15];
  EXPECT_EQ(rsa_recover_block(small, raw(from_block(signature_block(key.k, digest)), key.d).data(),
                              key.e.data(), key.n.data()),
            RSA_BAD_BLOCK);
}

TEST_F(Rsa, OlderSignatureLayout) {
  // 00 01 data 00 FF x (at least 17) 01
  const bytes data = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11};
  bytes b(key.k, 0xFF);
  b[0] = 0x00;
  b[1] = 0x01;
  std::memcpy(&b[2], data.data(), data.size());
  b[2 + data.size()] = 0x00;
  b[key.k - 1] = 0x01;
  bytes out;
  ASSERT_EQ(recover(b, out), static_cast<int>(data.size()));
  EXPECT_EQ(out, data);
  b[1] = 0x02;
  EXPECT_EQ(recover(b, out), RSA_PREFIX_MISMATCH);
}

// A failed exponentiation is -1, and the enciphered or signed output is left at 1.
TEST_F(Rsa, ExponentiationFailures) {
  const bytes data(16, 0x42);
  const big_integer one = test::hex("1");
  big_integer out{};
  out.fill(0x7777);
  EXPECT_EQ(rsa_encrypt_block(out.data(), data.data(), data.size(), key.n.data(), key.n.data()),
            RSA_EXP_FAILED);  // e not below n
  EXPECT_EQ(big_compare(out.data(), one.data()), 0);
  big_integer zero{}, unit_one = test::hex("1");
  for (const big_integer* bad_p : {&zero, &unit_one}) {  // no modulus; p - 1 = 0
    out.fill(0x7777);
    EXPECT_EQ(rsa_sign_block(out.data(), data.data(), data.size(), key.e.data(), key.d.data(),
                             bad_p->data(), key.q.data(), key.u.data(), key.n.data()),
              RSA_EXP_FAILED);
    EXPECT_EQ(big_compare(out.data(), one.data()), 0);
    std::uint8_t buf[2 * max_units];
    EXPECT_EQ(rsa_decrypt_block(buf, key.n.data(), key.e.data(), key.d.data(), bad_p->data(),
                                key.q.data(), key.u.data(), key.n.data()),
              RSA_EXP_FAILED);
  }
}

TEST_F(Rsa, DecryptionRules) {
  bytes out;
  // Current layout without the 00 that ends the padding; and with nothing after it.
  bytes b(key.k, 0x77);
  b[0] = 0x00;
  b[1] = 0x02;
  EXPECT_EQ(decrypt(b, out), RSA_BAD_BLOCK);
  b[key.k - 1] = 0x00;
  EXPECT_EQ(decrypt(b, out), RSA_BAD_BLOCK);
  // Older layout: 00 data 00 random 02.
  bytes old(key.k, 0x66);
  old[0] = 0x00;
  const bytes data = {1, 2, 3, 4, 5};
  std::memcpy(&old[1], data.data(), data.size());
  old[1 + data.size()] = 0x00;
  old[key.k - 1] = 0x02;
  ASSERT_EQ(decrypt(old, out), static_cast<int>(data.size()));
  EXPECT_EQ(out, data);
  old[1 + data.size()] = 0x66;
  old[1] = 0x00;  // the only 00 right after the first byte: no data
  EXPECT_EQ(decrypt(old, out), RSA_BAD_BLOCK);
  // Neither layout.
  bytes neither(key.k, 0x12);
  neither[0] = 0x00;
  EXPECT_EQ(decrypt(neither, out), RSA_BAD_BLOCK);
}

// Blinding changes nothing in the results: every signature and every opened block is
// the one the plain exponentiation by d gives, whatever r each operation drew; also at
// the precision of key generation (one unit above the modulus).
TEST_F(Rsa, BlindedOperationsGiveThePlainResults) {
  for (const std::size_t spare : {0, 1}) {
    precision.set((big_bit_length(key.n.data()) + 15) / 16 + spare);
    for (int i = 0; i < 12; ++i) {
      bytes digest(16);
      for (std::size_t j = 0; j < digest.size(); ++j) {
        digest[j] = static_cast<std::uint8_t>(31 * i + 7 * j);
      }
      big_integer s{};
      ASSERT_EQ(rsa_sign_block(s.data(), digest.data(), digest.size(), key.e.data(), key.d.data(),
                               key.p.data(), key.q.data(), key.u.data(), key.n.data()),
                0);
      EXPECT_EQ(
          big_compare(s.data(), raw(from_block(signature_block(key.k, digest)), key.d).data()), 0)
          << "spare " << spare << " case " << i;
      bytes out;
      bytes block(key.k, static_cast<std::uint8_t>(0x80 + i));
      block[0] = 0x00;
      block[1] = 0x02;
      block[key.k - 20] = 0x00;
      ASSERT_EQ(decrypt(block, out), 19) << "spare " << spare << " case " << i;
      EXPECT_EQ(out, bytes(block.end() - 19, block.end()));
    }
  }
}

// The blinding values come from the system's source: a private operation keys no
// generator and uses up no pool bits, so it can never ask for keystrokes or lead to a
// seed file being written.
TEST_F(Rsa, PrivateOperationsLeaveTheGeneratorAlone) {
  random_reset();
  const bytes digest(16, 0x11);
  big_integer s{};
  ASSERT_EQ(rsa_sign_block(s.data(), digest.data(), digest.size(), key.e.data(), key.d.data(),
                           key.p.data(), key.q.data(), key.u.data(), key.n.data()),
            0);
  bytes out;
  bytes block(key.k, 0x21);
  block[0] = 0x00;
  block[1] = 0x02;
  block[key.k - 20] = 0x00;
  ASSERT_EQ(decrypt(block, out), 19);
  EXPECT_FALSE(cipher_rng_keyed());
  EXPECT_EQ(true_rand_bits(), 0u);
}

// A key whose parts do not belong together (as a damaged ring or a fault would give)
// releases nothing: the result fails its check under e. Its signature would otherwise
// give away p through gcd(s^e - m, n).
TEST_F(Rsa, DamagedKeysReleaseNothing) {
  struct damage {
    const char* what;
    big_integer d, p, q, u;
  };
  std::vector<damage> damaged;
  damaged.push_back({"u changed in one bit", key.d, key.p, key.q, key.u});
  damaged.back().u[0] ^= 0x0004;
  damaged.push_back({"d changed in one bit", key.d, key.p, key.q, key.u});
  damaged.back().d[3] ^= 0x0100;
  damaged.push_back({"p and q swapped", key.d, key.q, key.p, key.u});
  const bytes digest(16, 0x3C);
  bytes block(key.k, 0x5A);
  block[0] = 0x00;
  block[1] = 0x02;
  block[key.k - 20] = 0x00;
  const big_integer c = raw(from_block(block), key.e);
  const big_integer one = test::hex("1");
  for (const damage& k : damaged) {
    EXPECT_FALSE(
        rsa_secret_key_consistent(key.e.data(), k.d.data(), k.p.data(), k.q.data(), k.u.data()))
        << k.what;
    big_integer s{};
    EXPECT_EQ(rsa_sign_block(s.data(), digest.data(), digest.size(), key.e.data(), k.d.data(),
                             k.p.data(), k.q.data(), k.u.data(), key.n.data()),
              RSA_CHECK_FAILED)
        << k.what;
    EXPECT_EQ(big_compare(s.data(), one.data()), 0) << k.what;
    bytes out(2 * max_units, 0xEE);
    EXPECT_EQ(rsa_decrypt_block(out, c.data(), key.e.data(), k.d.data(), k.p.data(), k.q.data(),
                                k.u.data(), key.n.data()),
              RSA_CHECK_FAILED)
        << k.what;
    EXPECT_EQ(out, bytes(2 * max_units, 0xEE)) << k.what << ": nothing copied out";
  }
}

TEST_F(Rsa, SecretKeyConsistency) {
  EXPECT_TRUE(rsa_secret_key_consistent(key.e.data(), key.d.data(), key.p.data(), key.q.data(),
                                        key.u.data()));
  struct row {
    const char* what;
    big_integer e, d, p, q, u;
  };
  std::vector<row> rows;
  rows.push_back({"u + 1", key.e, key.d, key.p, key.q, key.u});
  (void)big_inc(rows.back().u.data());
  rows.push_back({"d + 2", key.e, key.d, key.p, key.q, key.u});
  (void)big_inc(rows.back().d.data());
  (void)big_inc(rows.back().d.data());
  rows.push_back({"e + 2", key.e, key.d, key.p, key.q, key.u});
  (void)big_inc(rows.back().e.data());
  (void)big_inc(rows.back().e.data());
  rows.push_back({"p = 1", key.e, key.d, test::hex("1"), key.n, test::hex("1")});
  rows.push_back({"q = 0", key.e, key.d, key.p, test::hex("0"), key.u});
  for (const row& r : rows) {
    EXPECT_FALSE(
        rsa_secret_key_consistent(r.e.data(), r.d.data(), r.p.data(), r.q.data(), r.u.data()))
        << r.what;
  }
}

}  // namespace
}  // namespace qex
