#pragma once
// Multiprecision unsigned integers for RSA: fixed arrays of 16-bit units, least
// significant unit first, all worked on at one process-wide precision, and their external
// byte form in packets and key rings (its bit count a big-endian field, base/byte_order.h).
//
// Integers are plain arrays of max_units units owned by the caller (for example
// `unit n[max_units]`, or `wiped<big_integer>` for secret values). Every operation reads,
// writes, compares and carries over exactly the first working_units() units of its
// operands and leaves the units above untouched. Unless a comment says otherwise a
// result may alias any operand. Nothing here prints or allocates (except the text of
// big_print_hex), and every internal temporary is cleared before returning.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/byte_order.h"

namespace qex {

using unit = std::uint16_t;
inline constexpr std::size_t max_units = 514;  // 8224 bits
inline constexpr std::size_t MAX_BIT_PRECISION = max_units * 16;
using big_integer = std::array<unit, max_units>;

// The working precision: the number of units every operation works on, 1 to max_units
// (max_units at start). Set by whoever starts a group of operations: (bits + 15) / 16 for
// a key's modulus, max_units before reading integers of unknown size, (bits + 16) / 16
// during key generation.
[[nodiscard]] std::size_t working_units() noexcept;

// The one way to change the working precision. A guard notes the precision in force when
// it is made and puts it back when it goes, on every path out of its scope; set() changes
// the precision meanwhile (units from 1 to max_units).
class precision_guard {
 public:
  precision_guard() noexcept;
  explicit precision_guard(std::size_t units) noexcept;
  precision_guard(const precision_guard&) = delete;
  precision_guard& operator=(const precision_guard&) = delete;
  ~precision_guard();

  void set(std::size_t units) noexcept;
  // The precision in force when the guard was made.
  [[nodiscard]] std::size_t saved() const noexcept { return m_saved; }

  // Sets the precision with nothing to put it back: only for the operations whose result
  // includes the precision (the ring readers fit it to the key they read, key generation
  // leaves it at the new key's size). A guard of an enclosing scope still restores its own.
  static void set_for_caller(std::size_t units) noexcept;

 private:
  std::size_t m_saved;
};

// ---- Arithmetic --------------------------------------------------------------------

void big_init(unit* a, std::uint16_t value);
void big_copy(unit* destination, const unit* source);
// a := a + b + carry; returns the carry out.
bool big_add(unit* a, const unit* b, bool carry);
// a := a - b - borrow; returns the borrow out.
bool big_sub(unit* a, const unit* b, bool borrow);
// a := 2a + carry; returns the bit shifted out at the top.
bool big_rotate_left(unit* a, bool carry);
// a := a / 2^n for n from 1 to 16.
void big_shift_right_bits(unit* a, unsigned n);
// a := a + 1 (a - 1); true when the value wrapped around.
bool big_inc(unit* a);
bool big_dec(unit* a);
// Two's complement negation at the working precision (the top bit is the sign).
void big_neg(unit* a);
// 1 if a > b, 0 if equal, -1 if a < b, unsigned.
[[nodiscard]] int big_compare(const unit* a, const unit* b);
// Units (bits) up to the highest non-zero unit (set bit); 0 for zero.
[[nodiscard]] std::size_t big_unit_length(const unit* a);
[[nodiscard]] std::size_t big_bit_length(const unit* a);
[[nodiscard]] bool big_is_zero(const unit* a);

// product := a x b, truncated to the working precision.
void big_mul(unit* product, const unit* a, const unit* b);
// -1 if the divisor is 0 (outputs untouched); else 0 with quotient and remainder.
// remainder and quotient must be different arrays.
[[nodiscard]] int big_udiv(unit* remainder, unit* quotient, const unit* dividend,
                           const unit* divisor);
// -1 if the divisor is 0 (remainder untouched); else 0.
[[nodiscard]] int big_mod(unit* remainder, const unit* dividend, const unit* divisor);
// a mod divisor (0 to divisor - 1); -1 for divisor 0.
[[nodiscard]] int big_short_mod(const unit* a, std::uint16_t divisor);
// product := (a x b) mod modulus, from the full double-length product, for any a and
// b at the working precision; 0, or -2 (modulus 0, product untouched).
[[nodiscard]] int big_mod_mul(unit* product, const unit* a, const unit* b, const unit* modulus);
// result := base^exponent mod modulus. 0; -1 for 0 to the power 0, -2 modulus 0,
// -3 base >= modulus, -4 exponent >= modulus (checked in this order; exponent 0 with
// a non-zero base gives 0). The result is 1 on every failure.
[[nodiscard]] int big_mod_exp(unit* result, const unit* base, const unit* exponent,
                              const unit* modulus);
// result := base^d mod pq from its residues, with dp = d mod (p - 1),
// dq = d mod (q - 1) and u = p^-1 mod q. p and q may come in either order and be of
// any sizes. dp and dq are taken as secret: the component exponentiations run a fixed
// window over the bits of p and q (of the longer one where they run side by side)
// whatever the exponents' bits are, and pick their table entries without
// secret-dependent addresses. 0, or the failure of a component
// exponentiation (result then 1).
[[nodiscard]] int big_mod_exp_crt(unit* result, const unit* base, const unit* p, const unit* q,
                                  const unit* dp, const unit* dq, const unit* u);
// result := gcd(a, b) (gcd(a, 0) = a).
void big_gcd(unit* result, const unit* a, const unit* b);
// result := a^-1 mod modulus; 0 when a and the modulus are not coprime or the
// modulus is 0.
void big_inverse(unit* result, const unit* a, const unit* modulus);

// Tests only: which kernels the exponentiation may use, so that each is checked on one
// machine. BEST: the processor's fastest (vector multiply-add where present); SCALAR: the
// 64-bit multiply and add-with-carry kernels even where vector ones are faster; PORTABLE:
// plain C++ only.
enum class mpi_kernels { BEST, SCALAR, PORTABLE };
void big_use_kernels(mpi_kernels which);
// big_use_kernels(on ? PORTABLE : BEST).
void big_use_portable_kernels(bool on);

// ---- External form and byte utilities -----------------------------------------------

// External form: 2-byte bit count b (most significant byte first), then (b + 7) / 8
// value bytes, most significant first.

// Reads an external form (at most 2 + 2 x working_units() bytes are read). Returns the
// number of units the value occupies, or -1 if that exceeds working_units() (integer
// untouched). The bit count is not checked against the value's top bit.
[[nodiscard]] int big_from_external(unit* a, const std::uint8_t* bytes);
// The same, also -1 when the form is longer than the bytes given.
[[nodiscard]] int big_from_external(unit* a, std::span<const std::uint8_t> bytes);
// Writes the external form with the exact bit count (2 + 2 x working_units() bytes at
// most); returns the number of value bytes after the 2-byte count.
int big_to_external(std::uint8_t* bytes, const unit* a);
// Bytes the external form of a takes, count included.
[[nodiscard]] std::size_t big_external_size(const unit* a);

// 16-bit sum of the bytes modulo 65536.
[[nodiscard]] std::uint16_t byte_sum(const std::uint8_t* bytes, std::size_t count);
void reverse_bytes(std::uint8_t* buffer, std::size_t count);

// The diagnostic listing of an integer, as text for the caller to show: the prefix, then
// the significant units from the most significant down as 4 upper-case hex digits and a
// space, 8 to a line, continuation lines indented by the prefix's length, and a line end;
// " 0" for zero. Not for secret values: the text is not wiped.
[[nodiscard]] std::string big_print_hex(const char* prefix, const unit* a);

}  // namespace qex
