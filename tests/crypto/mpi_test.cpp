// The integer package against answers computed independently (vectors/mpi.vec, written
// by vectors/mpi_gen.py with Python integers), plus the edge cases of the interface.

#include "crypto/mpi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "crypto/mpi_test_util.h"

namespace qex {
namespace {

using test::from_hex;
using test::guard_intact;
using test::guarded;
using test::hex;
using test::to_hex;

// One data line of the vector file, split at white space. The fields are positional: fields[1] is
// the working precision in units, and the operands and expected answers follow in an order that
// each operation's test knows. The line number serves only the failure messages.
struct vector_line {
  int line;
  std::vector<std::string> fields;  // fields[0] is the operation
};

// Reads the vector file on the first call and keeps the table for the whole run, grouped by
// operation and in file order within each. A file that cannot be opened leaves the table empty,
// which for_each_vector then reports as missing vectors.
const std::map<std::string, std::vector<vector_line>>& vectors() {
  static const auto table = [] {
    std::map<std::string, std::vector<vector_line>> t;
    std::ifstream in(QEX_TEST_DATA_DIR "/vectors/mpi.vec");
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      // Counted before blank and comment lines are skipped, so the number matches the line in the
      // file.
      ++number;
      if (text.empty() || text[0] == '#') {
        continue;
      }
      std::istringstream fields(text);
      vector_line v{number, {}};
      for (std::string f; fields >> f;) {
        v.fields.push_back(f);
      }
      t[v.fields[0]].push_back(v);
    }
    return t;
  }();
  return table;
}

// Runs `check` for every vector of one operation, at the vector's working precision.
template <class F>
void for_each_vector(const std::string& op, std::size_t fields, F check) {
  const auto& all = vectors();
  auto it = all.find(op);
  ASSERT_NE(it, all.end()) << "no vectors for " << op;
  // A cut-down vector file must fail here and not pass on a case or two.
  ASSERT_GE(it->second.size(), 3u);
  // Puts the caller's precision back on leaving, also when an ASSERT below returns early.
  precision_guard precision;
  for (const auto& v : it->second) {
    SCOPED_TRACE("mpi.vec line " + std::to_string(v.line));
    ASSERT_EQ(v.fields.size(), fields);
    // This has to come before the check, whose operands, guards and results all depend on the
    // working precision. A fatal ASSERT inside the check returns from that lambda only, so the
    // remaining vectors still run.
    precision.set(std::stoul(v.fields[1]));
    check(v.fields);
  }
}

TEST(MpiVectors, AddAndSub) {
  for_each_vector("add", 7, [](const auto& f) {
    big_integer a = hex(f[2]);
    big_integer b = hex(f[3]);
    // The sum replaces a. Field 4 is the carry going in and field 6 the carry that must come out
    // of the top working unit.
    bool carry = big_add(a.data(), b.data(), f[4] == "1");
    EXPECT_EQ(to_hex(a), f[5]);
    EXPECT_EQ(carry, f[6] == "1");
    EXPECT_TRUE(guard_intact(a));
  });
  for_each_vector("sub", 7, [](const auto& f) {
    big_integer a = hex(f[2]);
    big_integer b = hex(f[3]);
    bool borrow = big_sub(a.data(), b.data(), f[4] == "1");
    EXPECT_EQ(to_hex(a), f[5]);
    EXPECT_EQ(borrow, f[6] == "1");
    EXPECT_TRUE(guard_intact(a));
  });
}

TEST(MpiVectors, Mul) {
  for_each_vector("mul", 5, [](const auto& f) {
    big_integer a = hex(f[2]);
    big_integer b = hex(f[3]);
    // The units above the working precision hold a guard value, so a product written past the
    // precision shows up in guard_intact.
    big_integer p = guarded();
    big_mul(p.data(), a.data(), b.data());
    EXPECT_EQ(to_hex(p), f[4]);
    EXPECT_TRUE(guard_intact(p));
    big_mul(a.data(), a.data(), b.data());  // the product may alias an operand
    EXPECT_EQ(to_hex(a), f[4]);
  });
}

TEST(MpiVectors, DivisionAndRemainder) {
  for_each_vector("udiv", 6, [](const auto& f) {
    big_integer a = hex(f[2]);
    big_integer b = hex(f[3]);
    big_integer q = guarded();
    big_integer r = guarded();
    // A dash for the quotient marks a division that must be refused. The 77 shows that a refusal
    // leaves the quotient alone, and the early return keeps the dash from being compared as a
    // number.
    if (f[4] == "-") {
      q[0] = 77;
      EXPECT_EQ(big_udiv(r.data(), q.data(), a.data(), b.data()), -1);
      EXPECT_EQ(q[0], 77);
      EXPECT_EQ(big_mod(r.data(), a.data(), b.data()), -1);
      return;
    }
    ASSERT_EQ(big_udiv(r.data(), q.data(), a.data(), b.data()), 0);
    EXPECT_EQ(to_hex(q), f[4]);
    EXPECT_EQ(to_hex(r), f[5]);
    EXPECT_TRUE(guard_intact(q) && guard_intact(r));
  });
  for_each_vector("mod", 5, [](const auto& f) {
    big_integer a = hex(f[2]);
    big_integer b = hex(f[3]);
    ASSERT_EQ(big_mod(a.data(), a.data(), b.data()), 0);  // remainder over its dividend
    EXPECT_EQ(to_hex(a), f[4]);
    EXPECT_TRUE(guard_intact(a));
    // The remainder has overwritten a, so the dividend is parsed again.
    big_integer a2 = hex(f[2]);
    // big_short_mod takes a 16-bit divisor, so only moduli of up to four hex digits are tried:
    // "ca1" gives 3233, while "10001" becomes 0 and is skipped.
    const unsigned long small = std::stoul(f[3].size() <= 4 ? f[3] : "0", nullptr, 16);
    if (small != 0) {
      EXPECT_EQ(big_short_mod(a2.data(), static_cast<std::uint16_t>(small)),
                static_cast<int>(std::stoul(f[4], nullptr, 16)));
    }
  });
}

TEST(MpiVectors, GcdAndInverse) {
  for_each_vector("gcd", 5, [](const auto& f) {
    big_integer a = hex(f[2]);
    big_integer b = hex(f[3]);
    big_integer g = guarded();
    big_gcd(g.data(), a.data(), b.data());
    EXPECT_EQ(to_hex(g), f[4]);
    EXPECT_TRUE(guard_intact(g));
  });
  for_each_vector("inverse", 5, [](const auto& f) {
    big_integer a = hex(f[2]);
    big_integer m = hex(f[3]);
    big_integer r = guarded();
    big_inverse(r.data(), a.data(), m.data());
    EXPECT_EQ(to_hex(r), f[4]);
    EXPECT_TRUE(guard_intact(r));
  });
}

TEST(MpiVectors, ModExp) {
  for_each_vector("mod_exp", 7, [](const auto& f) {
    big_integer b = hex(f[2]);
    big_integer e = hex(f[3]);
    big_integer m = hex(f[4]);
    big_integer r = guarded();
    // Leftovers at both ends of the result: the call has to overwrite every working unit, not just
    // those the modulus occupies. At a precision of one unit r[0] is also the top unit and is
    // already marked.
    r[0] = 0x1234;
    if (working_units() > 1) {
      r[working_units() - 1] = 0xFFFF;  // stale units above the modulus's length
    }
    // The expected status comes from the vector, and the result is compared whatever that status
    // is, so the value left behind by a failing call is checked too.
    EXPECT_EQ(big_mod_exp(r.data(), b.data(), e.data(), m.data()), std::stoi(f[6]));
    EXPECT_EQ(to_hex(r), f[5]);
    EXPECT_TRUE(guard_intact(r));
  });
}

TEST(MpiVectors, ExternalForm) {
  for_each_vector("external", 4, [](const auto& f) {
    big_integer v = hex(f[2]);
    // Two count bytes, the longest value, and eight spare bytes in which an overrun would disturb
    // the 0xEE filling.
    std::uint8_t out[2 + 2 * max_units + 8];
    std::memset(out, 0xEE, sizeof out);
    const int k = big_to_external(out, v.data());
    std::string bytes;
    char buf[3];
    for (int i = 0; i < 2 + k; ++i) {
      std::snprintf(buf, sizeof buf, "%02x", out[i]);
      bytes += buf;
    }
    EXPECT_EQ(bytes, f[3]);
    EXPECT_EQ(out[2 + k], 0xEE);
    EXPECT_EQ(big_external_size(v.data()), static_cast<std::size_t>(2 + k));
    big_integer back = guarded();
    // Stale units inside the precision prove that the reader clears what the form does not cover.
    // The fill also wipes the guard units, so the loop below plants them again.
    back.fill(0x5555);
    for (std::size_t i = working_units(); i < max_units; ++i) {
      back[i] = test::GUARD;
    }
    // The reader returns units, not bytes: k = 3 bytes take (3 + 1) / 2 = 2 units.
    EXPECT_EQ(big_from_external(back.data(), std::span<const std::uint8_t>(out, 2 + k)),
              static_cast<int>((k + 1) / 2));
    EXPECT_EQ(to_hex(back), f[2]);
    EXPECT_TRUE(guard_intact(back));
    // One byte short of the form.
    EXPECT_EQ(big_from_external(back.data(), std::span<const std::uint8_t>(out, 1 + k)), -1);
  });
  for_each_vector("external_short", 3, [](const auto& f) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < f[2].size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(f[2].substr(i, 2), nullptr, 16)));
    }
    big_integer a = guarded();
    a[0] = 99;
    // This overload gets only a pointer, so it can refuse only on what the form itself says. The
    // span overload below must refuse the same bytes.
    EXPECT_EQ(big_from_external(a.data(), bytes.data()), -1);
    EXPECT_EQ(big_from_external(a.data(), bytes), -1);
    EXPECT_EQ(a[0], 99);  // untouched
  });
}

TEST(Mpi, ExternalFormsOfSmallValues) {
  const precision_guard precision(4);
  struct {
    std::uint16_t value;
    std::vector<std::uint8_t> form;
  } cases[] = {{0, {0, 0}}, {1, {0, 1, 1}}, {256, {0, 9, 1, 0}}};
  for (const auto& c : cases) {
    big_integer a{};
    big_init(a.data(), c.value);
    std::uint8_t out[8];
    ASSERT_EQ(big_to_external(out, a.data()), static_cast<int>(c.form.size() - 2));
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + c.form.size()), c.form);
    big_integer back = guarded();
    back[0] = 0x5555;
    // Zero occupies no units, yet the stale 0x5555 must still be cleared.
    EXPECT_EQ(big_from_external(back.data(), c.form), c.value == 0 ? 0 : 1);
    EXPECT_EQ(back[0], c.value);
    EXPECT_TRUE(guard_intact(back));
  }
  // A reader takes the bytes the count calls for and does not check the count against the
  // value's top bit: units come from the count.
  struct {
    std::vector<std::uint8_t> form;
    int units;
  } loose[] = {{{0, 16, 0, 1}, 1}, {{0, 17, 0, 0, 1}, 2}, {{0, 64, 0, 0, 0, 0, 0, 0, 0, 0}, 4}};
  // The count is rounded up to bytes and then to units: 17 bits are 3 bytes and so 2 units,
  // although the value is only 1. The 64-bit zero fills all four units of this precision.
  for (const auto& c : loose) {
    big_integer back = guarded();
    back.fill(0x5555);
    EXPECT_EQ(big_from_external(back.data(), c.form), c.units);
    EXPECT_EQ(to_hex(back), c.form.back() == 1 ? "1" : "0");
  }
}

TEST(Mpi, ShiftsAndCounters) {
  const precision_guard precision(3);
  big_integer a = hex("8000ffff0001");
  // The carry passed in becomes the lowest bit and the old top bit is returned: 8000ffff0001
  // doubled plus 1 is 10001fffe0003, whose leading 1 falls out of the 48 bits.
  EXPECT_TRUE(big_rotate_left(a.data(), true));
  EXPECT_EQ(to_hex(a), "1fffe0003");
  big_shift_right_bits(a.data(), 16);
  EXPECT_EQ(to_hex(a), "1fffe");
  big_shift_right_bits(a.data(), 1);
  EXPECT_EQ(to_hex(a), "ffff");
  EXPECT_EQ(big_bit_length(a.data()), 16u);
  EXPECT_EQ(big_unit_length(a.data()), 1u);

  a = hex("ffffffffffff");
  // True reports a wrap past the precision, here from all ones to 0; the decrement below wraps
  // back the same way.
  EXPECT_TRUE(big_inc(a.data()));
  EXPECT_EQ(to_hex(a), "0");
  EXPECT_TRUE(big_dec(a.data()));
  EXPECT_EQ(to_hex(a), "ffffffffffff");
  EXPECT_FALSE(big_dec(a.data()));
  big_integer one = hex("1");
  big_neg(one.data());
  EXPECT_EQ(to_hex(one), "ffffffffffff");
  // The negated 1 is ffffffffffff, while a has since been decremented to fffffffffffe.
  EXPECT_EQ(big_compare(one.data(), a.data()), 1);
  EXPECT_EQ(big_compare(a.data(), one.data()), -1);
  EXPECT_EQ(big_compare(a.data(), a.data()), 0);
  EXPECT_EQ(big_short_mod(a.data(), 0), -1);
}

TEST(Mpi, ModExpWritesTheWholePrecisionAndRestoresIt) {
  const precision_guard precision(20);
  big_integer r;
  r.fill(0xFFFF);
  big_integer b = hex("3");
  big_integer e = hex("5");
  big_integer m = hex("10001");
  ASSERT_EQ(big_mod_exp(r.data(), b.data(), e.data(), m.data()), 0);
  // 3^5 = 243 = f3. The modulus needs only two units, so the other eighteen must have been cleared
  // of the 0xFFFF filling.
  EXPECT_EQ(to_hex(r), "f3");
  EXPECT_EQ(working_units(), 20u);
  // The first unit above the precision keeps its filling.
  EXPECT_EQ(r[20], 0xFFFF);
}

// Guards put back what they found, innermost first and on every way out of their scope;
// a precision set for the caller lasts until the enclosing guard goes.
TEST(Mpi, PrecisionGuardsRestoreWhatTheyFound) {
  const std::size_t start = working_units();
  {
    precision_guard outer(40);
    EXPECT_EQ(working_units(), 40u);
    {
      precision_guard inner;
      EXPECT_EQ(inner.saved(), 40u);
      EXPECT_EQ(working_units(), 40u);  // made without a precision: nothing changes yet
      inner.set(7);
      EXPECT_EQ(working_units(), 7u);
      // Changes the precision without a guard of its own, so it is undone by inner, which returns
      // to the 40 it found and not to the 7 it set.
      precision_guard::set_for_caller(9);
      EXPECT_EQ(working_units(), 9u);
    }
    EXPECT_EQ(working_units(), 40u);
    const auto leave_early = [](bool early) {
      const precision_guard scoped(3);
      if (early) {
        // The return value is read before the guard is destroyed, so the caller sees 3 even though
        // the precision is 40 again by then.
        return working_units();
      }
      throw std::runtime_error("out by an exception");
    };
    EXPECT_EQ(leave_early(true), 3u);
    EXPECT_EQ(working_units(), 40u);
    EXPECT_THROW(leave_early(false), std::runtime_error);
    EXPECT_EQ(working_units(), 40u);
    precision_guard::set_for_caller(12);
    EXPECT_EQ(working_units(), 12u);
  }
  EXPECT_EQ(working_units(), start);
}

// Textbook key: p = 61, q = 53, n = 3233, e = 17, d = 2753, at one unit of precision.
TEST(Mpi, CrtEqualsPlainForEveryBase) {
  const precision_guard precision(1);
  big_integer p = hex("3d"), q = hex("35"), n = hex("ca1"), d = hex("ac1");
  big_integer e = hex("11"), inv{};
  big_integer m{};
  // (61 - 1) * (53 - 1) = 3120, and 17 * 2753 = 46801 = 15 * 3120 + 1, so the inverse found must
  // be d.
  m[0] = 3120;
  big_inverse(inv.data(), e.data(), m.data());
  EXPECT_EQ(inv[0], 2753);
  // Runs with the larger prime first and then second. The coefficient u is the inverse of the
  // first modulo the second, so it has to be computed anew for each order.
  for (int order = 0; order < 2; ++order) {
    big_integer& first = order == 0 ? p : q;
    big_integer& second = order == 0 ? q : p;
    big_integer u{}, dp{}, dq{}, t{};
    big_inverse(u.data(), first.data(), second.data());
    t = first;
    (void)big_dec(t.data());
    // d is reduced modulo the prime less one: 2753 mod 60 = 53 for p and 2753 mod 52 = 49 for q.
    // The exponents must be below their primes, or the call is refused.
    ASSERT_EQ(big_mod(dp.data(), d.data(), t.data()), 0);
    t = second;
    (void)big_dec(t.data());
    ASSERT_EQ(big_mod(dq.data(), d.data(), t.data()), 0);
    // Covers 0 and the multiples of 61 and 53 too, which have no inverse modulo n.
    for (unit base = 0; base < 3233; ++base) {
      big_integer b{}, plain{}, crt{};
      b[0] = base;
      ASSERT_EQ(big_mod_exp(plain.data(), b.data(), d.data(), n.data()), 0);
      ASSERT_EQ(big_mod_exp_crt(crt.data(), b.data(), first.data(), second.data(), dp.data(),
                                dq.data(), u.data()),
                0);
      ASSERT_EQ(crt[0], plain[0]) << "base " << base << " order " << order;
    }
  }
}

TEST(Mpi, CrtReportsAComponentFailure) {
  const precision_guard precision(2);
  big_integer r = hex("77"), b = hex("5"), p = hex("0"), q = hex("35"), x = hex("7");
  // A zero modulus gives -2, and the result is set to 1 in place of the old 77.
  EXPECT_EQ(big_mod_exp_crt(r.data(), b.data(), p.data(), q.data(), x.data(), x.data(), x.data()),
            -2);
  EXPECT_EQ(to_hex(r), "1");
  p = hex("3d");
  // Equal to p is already too large: the exponent has to be strictly below its modulus.
  big_integer big_dp = hex("3d");  // dp not below p
  EXPECT_EQ(
      big_mod_exp_crt(r.data(), b.data(), p.data(), q.data(), big_dp.data(), x.data(), x.data()),
      -4);
  EXPECT_EQ(to_hex(r), "1");
  // The previous failure left 1 in r, so it is overwritten to show that this call writes the 1
  // itself.
  r = hex("77");
  big_integer big_dq = hex("35");  // the second component fails, the first one would not
  EXPECT_EQ(
      big_mod_exp_crt(r.data(), b.data(), p.data(), q.data(), x.data(), big_dq.data(), x.data()),
      -4);
  EXPECT_EQ(to_hex(r), "1");
}

TEST(Mpi, ModMulUsesTheFullProduct) {
  const precision_guard precision(2);
  // The operands are 10 and 9 above the modulus, so the answer is 90 = 5a. A product cut to the 32
  // working bits would be 30 and give 1e.
  big_integer a = hex("fffffffb"), b = hex("fffffffa"), m = hex("fffffff1"), r{};
  ASSERT_EQ(big_mod_mul(r.data(), a.data(), b.data(), m.data()), 0);
  EXPECT_EQ(to_hex(r), "5a");  // computed with Python
}

TEST(Mpi, PrintHexBreaksAfterEightUnits) {
  const precision_guard precision(16);
  big_integer a{};
  for (std::size_t i = 0; i < 16; ++i) {
    a[i] = static_cast<unit>(0x0A01 + i);
  }
  big_integer z{};
  // Units are stored lowest first but printed highest first, so a[15] leads. The second row is
  // indented by the width of the label.
  EXPECT_EQ(big_print_hex("n = ", a.data()),
            "n = 0A10 0A0F 0A0E 0A0D 0A0C 0A0B 0A0A 0A09 \n"
            "    0A08 0A07 0A06 0A05 0A04 0A03 0A02 0A01 \n");
  EXPECT_EQ(big_print_hex("z", z.data()), "z 0\n");
}

TEST(Mpi, ByteUtilities) {
  std::uint8_t b[6] = {1, 2, 3, 0xFF, 0xFE, 0x80};
  EXPECT_EQ(byte_sum(b, 6), 1 + 2 + 3 + 0xFF + 0xFE + 0x80);
  std::uint8_t many[300];
  std::memset(many, 0xFF, sizeof many);
  // The sum is kept modulo 2^16: 300 * 255 = 76500 leaves 10964.
  EXPECT_EQ(byte_sum(many, sizeof many), (300 * 255) % 65536);
  EXPECT_EQ(get_be16(b), 0x0102);
  EXPECT_EQ(get_be32(b + 2), 0x03FFFE80u);
  std::uint8_t out[6];
  // The writers return the position after what they wrote, so calls can be chained.
  EXPECT_EQ(put_be32(0xDEADBEEF, out), out + 4);
  EXPECT_EQ(put_be16(0x1234, out + 4), out + 6);
  EXPECT_EQ(get_be32(out), 0xDEADBEEFu);
  EXPECT_EQ(get_be16(out + 4), 0x1234);
  // An odd length leaves the middle byte in place, and the sixth byte, outside the range, must not
  // move.
  reverse_bytes(b, 5);
  EXPECT_EQ(std::vector<std::uint8_t>(b, b + 6),
            (std::vector<std::uint8_t>{0xFE, 0xFF, 3, 2, 1, 0x80}));
}

}  // namespace
}  // namespace qex
