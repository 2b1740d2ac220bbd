// Differential test of the integer package against OpenSSL's big numbers on random
// operands of random sizes up to the full precision. QEX_MPI_ORACLE_COUNT scales the
// number of cases (default small for the sanitizer build); QEX_TEST_SEED repeats a run.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/mpi.h"
#include "crypto/mpi_kernel.h"

namespace qex {
namespace {

struct bn_free {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
struct ctx_free {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

bn_ptr bn() {
  return bn_ptr(BN_new());
}

std::uint64_t seed() {
  static const std::uint64_t s = [] {
    const char* env = std::getenv("QEX_TEST_SEED");
    std::uint64_t v = env != nullptr ? std::strtoull(env, nullptr, 0) : std::random_device{}();
    std::printf("mpi oracle seed: QEX_TEST_SEED=%llu\n", static_cast<unsigned long long>(v));
    return v;
  }();
  return s;
}

int count(int base) {
  const char* env = std::getenv("QEX_MPI_ORACLE_COUNT");
  double scale = env != nullptr ? std::atof(env) / 100.0 : 1.0;
  int n = static_cast<int>(base * scale);
  return n < 1 ? 1 : n;
}

class Oracle : public testing::Test {
 protected:
  std::mt19937_64 rng{seed() ^ std::hash<std::string>{}(
                                   testing::UnitTest::GetInstance()->current_test_info()->name())};
  std::unique_ptr<BN_CTX, ctx_free> ctx{BN_CTX_new()};

  precision_guard precision;  // each test leaves the precision as it found it

  // A value of exactly `bits` bits (0 for 0), into both representations.
  big_integer random_value(std::size_t bits, BIGNUM* b) {
    std::vector<std::uint8_t> bytes((bits + 7) / 8);
    for (auto& x : bytes) {
      x = static_cast<std::uint8_t>(rng());
    }
    if (!bytes.empty()) {
      unsigned top = static_cast<unsigned>((bits - 1) % 8);
      bytes[0] = static_cast<std::uint8_t>((bytes[0] & ((2u << top) - 1)) | (1u << top));
    }
    BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b);
    return from_bn(b);
  }

  static big_integer from_bn(const BIGNUM* b) {
    std::vector<std::uint8_t> form(2 + static_cast<std::size_t>(BN_num_bytes(b)));
    std::size_t bits = static_cast<std::size_t>(BN_num_bits(b));
    form[0] = static_cast<std::uint8_t>(bits >> 8);
    form[1] = static_cast<std::uint8_t>(bits);
    BN_bn2bin(b, form.data() + 2);
    big_integer a{};
    EXPECT_GE(big_from_external(a.data(), form), 0);
    return a;
  }

  static void to_bn(const big_integer& a, BIGNUM* b) {
    std::vector<std::uint8_t> form(2 + 2 * max_units);
    const int length = big_to_external(form.data(), a.data());
    BN_bin2bn(form.data() + 2, length, b);
  }

  static std::string show(const BIGNUM* b) {
    char* h = BN_bn2hex(b);
    std::string s(h);
    OPENSSL_free(h);
    return s;
  }

  static bool same(const big_integer& a, const BIGNUM* b) {
    big_integer x = from_bn(b);
    return big_compare(a.data(), x.data()) == 0;
  }

  std::size_t size_up_to(std::size_t max_bits) {
    return 1 + static_cast<std::size_t>(rng() % max_bits);
  }
};

TEST_F(Oracle, Division) {
  auto A = bn(), B = bn(), Q = bn(), R = bn();
  for (int i = 0; i < count(1500); ++i) {
    std::size_t abits = size_up_to(MAX_BIT_PRECISION);
    std::size_t bbits = size_up_to(abits);
    precision.set(std::min<std::size_t>((abits + 15) / 16 + rng() % 3, max_units));
    big_integer a = random_value(abits, A.get());
    big_integer b = random_value(bbits, B.get());
    big_integer q{}, r{};
    ASSERT_EQ(big_udiv(r.data(), q.data(), a.data(), b.data()), 0);
    BN_div(Q.get(), R.get(), A.get(), B.get(), ctx.get());
    ASSERT_TRUE(same(q, Q.get()) && same(r, R.get()))
        << "case " << i << "\n a = " << show(A.get()) << "\n b = " << show(B.get());
  }
}

TEST_F(Oracle, Inverse) {
  auto A = bn(), M = bn(), I = bn();
  int done = 0;
  for (int i = 0; done < count(300); ++i) {
    std::size_t mbits = size_up_to(MAX_BIT_PRECISION);
    precision.set((mbits + 15) / 16);  // no spare unit: the modulus may fill the top bit
    big_integer m = random_value(mbits, M.get());
    big_integer a = random_value(size_up_to(mbits), A.get());
    big_integer r{};
    big_inverse(r.data(), a.data(), m.data());
    if (BN_mod_inverse(I.get(), A.get(), M.get(), ctx.get()) == nullptr) {
      ERR_clear_error();
      big_integer zero{};
      ASSERT_EQ(big_compare(r.data(), zero.data()), 0) << "not coprime, case " << i;
      continue;
    }
    ++done;
    ASSERT_TRUE(same(r, I.get())) << "case " << i << "\n a = " << show(A.get())
                                  << "\n m = " << show(M.get());
  }
}

class OracleKernels : public Oracle, public testing::WithParamInterface<mpi_kernels> {
 protected:
  void SetUp() override { big_use_kernels(GetParam()); }
  void TearDown() override {
    big_use_kernels(mpi_kernels::BEST);
    Oracle::TearDown();
  }
  bool portable() const { return GetParam() == mpi_kernels::PORTABLE; }

  enum shape { ONE, TOP_BIT, ALL_ONES, RANDOM };
  // x := an exponent below m of the given shape (all ones: m - 2).
  static void exponent_below(BIGNUM* x, const BIGNUM* m, int form) {
    switch (form) {
      case ONE:
        BN_one(x);
        break;
      case TOP_BIT:
        BN_zero(x);
        BN_set_bit(x, BN_num_bits(m) - 1);
        if (BN_cmp(x, m) >= 0) {
          BN_rshift1(x, x);
        }
        break;
      case ALL_ONES:
        BN_sub(x, m, BN_value_one());
        BN_sub(x, x, BN_value_one());
        break;
      default:
        BN_rand_range(x, m);
        if (BN_is_zero(x)) {
          BN_one(x);
        }
        break;
    }
  }

  // big_mod_exp_crt for coprime p and q, exponents below them and a base below pq: the
  // result must be the one value below pq with the residues b^dp mod p and b^dq mod q.
  void expect_crt(const BIGNUM* P, const BIGNUM* Q, const BIGNUM* B, const BIGNUM* Dp,
                  const BIGNUM* Dq, const std::string& what) {
    auto N = bn(), U = bn(), T = bn(), X = bn(), R = bn();
    BN_mul(N.get(), P, Q, ctx.get());
    ASSERT_NE(BN_mod_inverse(U.get(), P, Q, ctx.get()), nullptr) << what;
    precision.set((static_cast<std::size_t>(BN_num_bits(N.get())) + 15) / 16);
    const big_integer p = from_bn(P), q = from_bn(Q), u = from_bn(U.get()), n = from_bn(N.get());
    const big_integer dp = from_bn(Dp), dq = from_bn(Dq), b = from_bn(B);
    big_integer r{};
    ASSERT_EQ(
        big_mod_exp_crt(r.data(), b.data(), p.data(), q.data(), dp.data(), dq.data(), u.data()), 0)
        << what;
    ASSERT_LT(big_compare(r.data(), n.data()), 0) << what;
    to_bn(r, X.get());
    // The two exponentiations as the recombination runs them, each result reduced.
    limbs x[2][4];  // base, exponent, modulus, result
    const std::pair<const BIGNUM*, const BIGNUM*> parts[2] = {{P, Dp}, {Q, Dq}};
    for (int k = 0; k < 2; ++k) {
      BN_mod(T.get(), B, parts[k].first, ctx.get());
      load_limbs(x[k][0], from_bn(T.get()).data(), working_units());
      load_limbs(x[k][1], from_bn(parts[k].second).data(), working_units());
      load_limbs(x[k][2], from_bn(parts[k].first).data(), working_units());
    }
    const std::size_t nl = (working_units() + 3) / 4;
    const std::size_t np = limb_trimmed(x[0][2], nl), nq = limb_trimmed(x[1][2], nl);
    ASSERT_EQ(limb_mod_exp_secret_pair({x[0][3], x[0][0], np, x[0][1], nl, x[0][2], np},
                                       {x[1][3], x[1][0], nq, x[1][1], nl, x[1][2], nq}),
              0)
        << what;
    for (int k = 0; k < 2; ++k) {
      const auto& [M, D] = parts[k];
      BN_mod(T.get(), B, M, ctx.get());
      BN_mod_exp(R.get(), T.get(), D, M, ctx.get());
      big_integer alone{};
      store_limbs(alone.data(), x[k][3], k == 0 ? np : nq, working_units());
      ASSERT_TRUE(same(alone, R.get()))
          << what << " (alone)\n b = " << show(B) << "\n m = " << show(M) << "\n d = " << show(D);
      BN_mod(T.get(), X.get(), M, ctx.get());
      ASSERT_EQ(BN_cmp(T.get(), R.get()), 0)
          << what << "\n b = " << show(B) << "\n m = " << show(M) << "\n d = " << show(D);
    }
  }
};

TEST_P(OracleKernels, ModExp) {
  auto B = bn(), E = bn(), M = bn(), R = bn();
  for (int i = 0; i < count(portable() ? 40 : 100); ++i) {
    // Mostly key-sized moduli; every tenth case anywhere up to the full precision with
    // a shorter exponent so that the run stays quick.
    // The first cases fill each limb count that has its own unrolled kernel.
    static const std::size_t kernel_limbs[] = {4, 8, 12, 16, 24, 32, 48, 64};
    std::size_t mbits = i < 16        ? 64 * kernel_limbs[i / 2] - (i % 2 == 0 ? 0 : rng() % 63)
                        : i % 10 == 9 ? size_up_to(MAX_BIT_PRECISION)
                                      : size_up_to(2100);
    precision.set((mbits + 15) / 16);
    big_integer m = random_value(mbits, M.get());
    if (i < 16) {
      BN_set_bit(M.get(), 0);
      m = from_bn(M.get());
    } else if (i % 3 == 0) {
      BN_clear_bit(M.get(), 0);  // even moduli take the other path
      if (BN_is_zero(M.get())) {
        continue;
      }
      m = from_bn(M.get());
    }
    std::size_t ebits = mbits > 2100 ? size_up_to(i < 16 ? 1200 : 300) : size_up_to(mbits);
    big_integer e = random_value(ebits, E.get());
    if (BN_cmp(E.get(), M.get()) >= 0) {
      BN_rshift1(E.get(), M.get());
      if (BN_is_zero(E.get())) {
        continue;
      }
      e = from_bn(E.get());
    }
    big_integer b = random_value(size_up_to(mbits), B.get());
    BN_mod(B.get(), B.get(), M.get(), ctx.get());
    b = from_bn(B.get());
    big_integer r{};
    ASSERT_EQ(big_mod_exp(r.data(), b.data(), e.data(), m.data()), 0);
    BN_mod_exp(R.get(), B.get(), E.get(), M.get(), ctx.get());
    ASSERT_TRUE(same(r, R.get())) << "case " << i << "\n b = " << show(B.get())
                                  << "\n e = " << show(E.get()) << "\n m = " << show(M.get());
  }
}

// The exponentiations of the recombination treat their exponents as secret (a fixed
// window over the modulus's bits). Each kernel, each unrolled limb count, each window
// width (from moduli of a few bits up) and exponents of every shape: 1, a lone top bit,
// all ones, random.
TEST_P(OracleKernels, SecretExponentsThroughCrt) {
  auto P = bn(), Q = bn(), G = bn(), U = bn(), Dp = bn(), Dq = bn(), X = bn(), Bs = bn(), N = bn(),
       T = bn(), M1 = bn(), M2 = bn();
  std::vector<std::size_t> sizes = {3, 5, 12, 24, 25, 60, 96, 97, 200, 320, 321};
  for (const std::size_t limbs : {4, 8, 12, 16, 24, 32, 48, 64}) {
    sizes.push_back(64 * limbs);
    sizes.push_back(64 * limbs - 1 - rng() % 62);
  }
  sizes.push_back(64 * 20 - 5);  // no unrolled kernel for this size
  enum shape { ONE, TOP_BIT, ALL_ONES, RANDOM };
  for (const std::size_t pbits : sizes) {
    for (const shape exponent : {ONE, TOP_BIT, ALL_ONES, RANDOM}) {
      precision.set(max_units);
      const std::size_t qbits = pbits < 64 ? pbits + 61 : pbits;
      do {
        random_value(pbits, P.get());
        random_value(qbits, Q.get());
        BN_set_bit(P.get(), 0);
        BN_set_bit(Q.get(), 0);
        BN_gcd(G.get(), P.get(), Q.get(), ctx.get());
      } while (!BN_is_one(G.get()) || BN_cmp(P.get(), Q.get()) == 0);
      for (BIGNUM* x : {Dp.get(), Dq.get()}) {
        const BIGNUM* m = x == Dp.get() ? P.get() : Q.get();
        const int bits = BN_num_bits(m);
        switch (exponent) {
          case ONE:
            BN_one(x);
            break;
          case TOP_BIT:
            BN_zero(x);
            BN_set_bit(x, bits - 1);  // below the odd modulus with the same top bit
            break;
          case ALL_ONES:
            BN_sub(x, m, BN_value_one());
            BN_sub(x, x, BN_value_one());  // m - 2
            break;
          case RANDOM:
            BN_rand_range(x, m);
            if (BN_is_zero(x)) {
              BN_one(x);
            }
            break;
        }
      }
      BN_mul(N.get(), P.get(), Q.get(), ctx.get());
      precision.set((static_cast<std::size_t>(BN_num_bits(N.get())) + 15) / 16);
      const big_integer p = from_bn(P.get()), q = from_bn(Q.get());
      BN_mod_inverse(U.get(), P.get(), Q.get(), ctx.get());
      const big_integer u = from_bn(U.get()), dp = from_bn(Dp.get()), dq = from_bn(Dq.get());
      BN_rand_range(Bs.get(), N.get());
      const big_integer b = from_bn(Bs.get());
      big_integer r{};
      ASSERT_EQ(
          big_mod_exp_crt(r.data(), b.data(), p.data(), q.data(), dp.data(), dq.data(), u.data()),
          0)
          << pbits << " bits, shape " << exponent;
      BN_mod(T.get(), Bs.get(), P.get(), ctx.get());
      BN_mod_exp(M1.get(), T.get(), Dp.get(), P.get(), ctx.get());
      BN_mod(T.get(), Bs.get(), Q.get(), ctx.get());
      BN_mod_exp(M2.get(), T.get(), Dq.get(), Q.get(), ctx.get());
      BN_mod_sub(T.get(), M2.get(), M1.get(), Q.get(), ctx.get());
      BN_mod_mul(T.get(), T.get(), U.get(), Q.get(), ctx.get());
      BN_mul(X.get(), T.get(), P.get(), ctx.get());
      BN_add(X.get(), X.get(), M1.get());
      ASSERT_TRUE(same(r, X.get())) << pbits << " bits, shape " << exponent
                                    << "\n p = " << show(P.get()) << "\n dp = " << show(Dp.get());
    }
  }
}

// The secret-exponent walks at the sizes where the kernels change shape: the last and
// first modulus sizes of a digit count (52-bit digits, four times the modulus no more
// than 2^(52 digits)), of a vector count (eight digits each) and of the vector walk as a
// whole, and of the limb counts of the usual primes (8 limbs, held in registers, and 16).
// Moduli of all ones (the largest digits and limbs everywhere) and random ones; bases 0,
// 1, -1 and random; the two exponents of every call of different shapes, so that the
// two walks, which run interleaved, cannot pass for each other.
TEST_P(OracleKernels, SecretExponentsAtKernelBoundaries) {
  auto P = bn(), Q = bn(), G = bn(), Dp = bn(), Dq = bn(), Bs = bn(), N = bn();
  std::vector<std::size_t> sizes;
  for (const std::size_t digits : {1, 8, 9, 16, 17, 20, 24, 25, 32, 40, 48, 56, 64}) {
    sizes.push_back(52 * digits - 2);
    sizes.push_back(52 * digits - 1);
  }
  for (const std::size_t limbs : {8, 16}) {
    sizes.push_back(64 * limbs - 1);
    sizes.push_back(64 * limbs);
    sizes.push_back(64 * limbs + 1);
  }
  int form = 0;
  for (const std::size_t bits : sizes) {
    for (const bool all_ones : {true, false}) {
      if (all_ones) {
        // 2^a - 1 and 2^b - 1 are coprime when a and b are.
        BN_zero(P.get());
        BN_set_bit(P.get(), static_cast<int>(bits));
        BN_sub(P.get(), P.get(), BN_value_one());
        BN_zero(Q.get());
        BN_set_bit(Q.get(), static_cast<int>(bits) - 1);
        BN_sub(Q.get(), Q.get(), BN_value_one());
      } else {
        do {
          random_value(bits, P.get());
          random_value(bits, Q.get());
          BN_set_bit(P.get(), 0);
          BN_set_bit(Q.get(), 0);
          BN_gcd(G.get(), P.get(), Q.get(), ctx.get());
        } while (!BN_is_one(G.get()) || BN_cmp(P.get(), Q.get()) == 0);
      }
      if (BN_is_one(Q.get())) {
        continue;  // 2^1 - 1 leaves no exponent below it
      }
      BN_mul(N.get(), P.get(), Q.get(), ctx.get());
      for (const int base : {0, 1, -1, 2}) {
        if (base == 0) {
          BN_zero(Bs.get());
        } else if (base == 1) {
          BN_one(Bs.get());
        } else if (base == -1) {
          BN_sub(Bs.get(), N.get(), BN_value_one());
        } else {
          BN_rand_range(Bs.get(), N.get());
        }
        exponent_below(Dp.get(), P.get(), form % 4);
        exponent_below(Dq.get(), Q.get(), (form + 1 + form / 4) % 4);
        ++form;
        expect_crt(P.get(), Q.get(), Bs.get(), Dp.get(), Dq.get(),
                   std::to_string(bits) + " bits, " + (all_ones ? "all ones" : "random") +
                       ", base " + std::to_string(base));
        if (HasFatalFailure()) {
          return;
        }
      }
    }
  }
}

// A walk whose value turns into a multiple of a composite modulus on the way (a base
// sharing a factor with it) ends at 0, not at the modulus, which stands for 0 as well in
// a Montgomery walk.
TEST_P(OracleKernels, SecretExponentsThroughZeroDivisors) {
  auto P = bn(), Q = bn(), Three = bn(), K = bn(), Dp = bn(), Dq = bn(), Bs = bn(), N = bn();
  BN_set_word(Three.get(), 3);
  for (const int k : {2, 20, 33, 100, 300, 650, 2000}) {
    // p = 3^k, q = 2^b - 1 for an odd b (then not a multiple of 3) of about p's size.
    BN_set_word(K.get(), static_cast<unsigned long>(k));
    BN_exp(P.get(), Three.get(), K.get(), ctx.get());
    const int b = BN_num_bits(P.get()) | 1;
    BN_zero(Q.get());
    BN_set_bit(Q.get(), b);
    BN_sub(Q.get(), Q.get(), BN_value_one());
    BN_mul(N.get(), P.get(), Q.get(), ctx.get());
    for (int i = 0; i < 4; ++i) {
      // A base of 3 x something, an exponent of at least k: the residue mod p is 0.
      BN_rand_range(Bs.get(), N.get());
      BN_mul_word(Bs.get(), 3);
      BN_mod(Bs.get(), Bs.get(), N.get(), ctx.get());
      exponent_below(Dp.get(), P.get(), i % 2 == 0 ? ALL_ONES : RANDOM);
      if (BN_cmp(Dp.get(), K.get()) < 0) {
        BN_copy(Dp.get(), K.get());
      }
      exponent_below(Dq.get(), Q.get(), RANDOM);
      expect_crt(P.get(), Q.get(), Bs.get(), Dp.get(), Dq.get(), "3^" + std::to_string(k));
      if (HasFatalFailure()) {
        return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Each, OracleKernels,
                         testing::Values(mpi_kernels::BEST, mpi_kernels::SCALAR,
                                         mpi_kernels::PORTABLE),
                         [](const testing::TestParamInfo<mpi_kernels>& p) {
                           switch (p.param) {
                             case mpi_kernels::BEST:
                               return std::string("Native");
                             case mpi_kernels::SCALAR:
                               return std::string("Scalar");
                             default:
                               return std::string("Portable");
                           }
                         });

// The recombination for coprime moduli of any sizes, in either order, at the precision
// of their product with no spare unit: the result must be the x < pq with the two
// residues, whatever the moduli are (they need not be prime for that).
TEST_F(Oracle, CrtRecombination) {
  auto P = bn(), Q = bn(), N = bn(), G = bn(), U = bn(), Dp = bn(), Dq = bn(), X = bn();
  auto Bs = bn(), M1 = bn(), M2 = bn(), T = bn();
  for (int i = 0; i < count(120); ++i) {
    std::size_t nbits = 64 + size_up_to(i % 10 == 9 ? 8000 : 2048);
    std::size_t pbits = i % 4 == 0 ? 16 + size_up_to(nbits / 8) : nbits / 2 - rng() % 17;
    std::size_t qbits = nbits - pbits;
    precision.set(max_units);
    big_integer p, q;
    do {
      p = random_value(pbits, P.get());
      q = random_value(qbits, Q.get());
      BN_set_bit(P.get(), 0);
      BN_set_bit(Q.get(), 0);
      BN_gcd(G.get(), P.get(), Q.get(), ctx.get());
    } while (!BN_is_one(G.get()) || BN_cmp(P.get(), Q.get()) == 0);
    if (i % 2 == 1) {
      BN_swap(P.get(), Q.get());  // p > q as well
    }
    BN_mul(N.get(), P.get(), Q.get(), ctx.get());
    precision.set((static_cast<std::size_t>(BN_num_bits(N.get())) + 15) / 16);
    p = from_bn(P.get());
    q = from_bn(Q.get());
    BN_mod_inverse(U.get(), P.get(), Q.get(), ctx.get());
    big_integer u = from_bn(U.get());
    big_integer dp =
        random_value(size_up_to(static_cast<std::size_t>(BN_num_bits(P.get())) - 1), Dp.get());
    big_integer dq =
        random_value(size_up_to(static_cast<std::size_t>(BN_num_bits(Q.get())) - 1), Dq.get());
    BN_rand_range(Bs.get(), N.get());
    big_integer b = from_bn(Bs.get());
    big_integer r{};
    ASSERT_EQ(
        big_mod_exp_crt(r.data(), b.data(), p.data(), q.data(), dp.data(), dq.data(), u.data()), 0);
    BN_mod(T.get(), Bs.get(), P.get(), ctx.get());
    BN_mod_exp(M1.get(), T.get(), Dp.get(), P.get(), ctx.get());
    BN_mod(T.get(), Bs.get(), Q.get(), ctx.get());
    BN_mod_exp(M2.get(), T.get(), Dq.get(), Q.get(), ctx.get());
    // Expected x: m1 + p (((m2 - m1) u) mod q).
    BN_mod_sub(T.get(), M2.get(), M1.get(), Q.get(), ctx.get());
    BN_mod_mul(T.get(), T.get(), U.get(), Q.get(), ctx.get());
    BN_mul(X.get(), T.get(), P.get(), ctx.get());
    BN_add(X.get(), X.get(), M1.get());
    ASSERT_TRUE(same(r, X.get())) << "case " << i << "\n p = " << show(P.get())
                                  << "\n q = " << show(Q.get()) << "\n b = " << show(Bs.get());
  }
}

// With real primes and exponents CRT equals the plain exponentiation, for keys whose
// primes differ much in size as well.
TEST_F(Oracle, CrtEqualsPlainForRealKeys) {
  auto P = bn(), Q = bn(), N = bn(), Phi = bn(), E = bn(), D = bn(), U = bn(), T = bn();
  auto One = bn(), Bs = bn(), R = bn();
  BN_one(One.get());
  BN_set_word(E.get(), 65537);
  const std::pair<int, int> sizes[] = {{256, 256}, {255, 257}, {96, 700}, {700, 96}, {512, 512}};
  for (const auto& [pb, qb] : sizes) {
    BN_generate_prime_ex(P.get(), pb, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(Q.get(), qb, 0, nullptr, nullptr, nullptr);
    BN_mul(N.get(), P.get(), Q.get(), ctx.get());
    BN_sub(T.get(), P.get(), One.get());
    BN_sub(Phi.get(), Q.get(), One.get());
    BN_mul(Phi.get(), Phi.get(), T.get(), ctx.get());
    if (BN_mod_inverse(D.get(), E.get(), Phi.get(), ctx.get()) == nullptr) {
      continue;
    }
    BN_mod_inverse(U.get(), P.get(), Q.get(), ctx.get());
    precision.set((static_cast<std::size_t>(BN_num_bits(N.get())) + 15) / 16);
    big_integer p = from_bn(P.get()), q = from_bn(Q.get()), d = from_bn(D.get());
    big_integer n = from_bn(N.get()), u = from_bn(U.get()), dp{}, dq{}, t{};
    t = p;
    (void)big_dec(t.data());
    ASSERT_EQ(big_mod(dp.data(), d.data(), t.data()), 0);
    t = q;
    (void)big_dec(t.data());
    ASSERT_EQ(big_mod(dq.data(), d.data(), t.data()), 0);
    for (int i = 0; i < 10; ++i) {
      BN_rand_range(Bs.get(), N.get());
      big_integer b = from_bn(Bs.get()), crt{}, plain{};
      ASSERT_EQ(
          big_mod_exp_crt(crt.data(), b.data(), p.data(), q.data(), dp.data(), dq.data(), u.data()),
          0);
      ASSERT_EQ(big_mod_exp(plain.data(), b.data(), d.data(), n.data()), 0);
      BN_mod_exp(R.get(), Bs.get(), D.get(), N.get(), ctx.get());
      ASSERT_EQ(big_compare(crt.data(), plain.data()), 0) << pb << "/" << qb;
      ASSERT_TRUE(same(crt, R.get())) << pb << "/" << qb;
    }
  }
}

}  // namespace
}  // namespace qex
