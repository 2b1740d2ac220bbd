/*
 * Keeps an entropy pool and a block-cipher generator in one process-wide state. Clock samples, key
 * codes and system bytes are XORed into the pool; the MD5 stir mixes them before a byte leaves it.
 * The generator draws its key (when no keyer supplies one) and eight bytes per output block from
 * the same pool. The count of true bits is separate bookkeeping: pool reads don't lower it, so
 * users of true bits must call consume_true_bits themselves. Nothing here locks the state, so
 * calls from several threads must be serialised by the callers.
 */
#include "crypto/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <span>

#include "base/raii.h"
#include "crypto/idea_cfb.h"
#include "crypto/md5.h"
#include "platform/clock.h"

namespace qex {
namespace {

// 384 words; stir_pass walks them in fours, so the count must stay a multiple of four.
constexpr std::size_t POOLWORDS = RANDPOOLSIZE / 4;
constexpr std::size_t KEYWORDS = 16;  // the stirring key: one MD5 block

// ---- process-wide random state ---------------------------------------------------------

struct pool_state {
  std::uint8_t bytes[RANDPOOLSIZE];
  std::uint32_t key[KEYWORDS];
  std::size_t add_pos;
  std::size_t get_pos;  // RANDPOOLSIZE: a stir is due before the next output
};

struct rng_state {
  std::uint8_t output[8];
  std::uint16_t subkeys[IDEA_SUBKEYS];
  // Unused bytes of output, handed out from the highest index down; 0 makes the next request
  // encrypt a new block.
  std::int16_t bytes_left;
  std::uint8_t seed[8];
};

// Everything the pool, the generator and the keystroke accounting keep between calls.
struct random_state {
  pool_state pool{{}, {}, 0, RANDPOOLSIZE};
  rng_state rng{};
  bool rng_keyed = false;
  generator_keyer keyer = nullptr;  // installed once; not part of a reset
  // Kept within 0 to MAX_TRUE_BITS (12288) by clamping at each change, so the narrowing casts lose
  // nothing.
  std::uint16_t trueRandBits = 0;
  std::uint16_t pending_bits = 0;
  std::uint16_t last_key = 0;
  std::uint16_t key_before = 0;
  std::uint16_t previous_timer = 0;
};

random_state state;

// Stores v over four bytes, least significant first; whatever p held is replaced, not summed.
void add_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// One pass of the stir: each group of four words is XORed with the MD5 compression of
// the chaining block under the pool key and becomes the next chaining block.
void stir_pass(std::uint32_t* words, std::uint32_t (&chain)[4]) {
  for (std::size_t g = 0; g < POOLWORDS; g += 4) {
    md5_transform(chain, state.pool.key);
    for (std::size_t i = 0; i < 4; ++i) {
      words[g + i] ^= chain[i];
      chain[i] = words[g + i];
    }
  }
}

// Bytes of the system's random source into buffer; the count it gave (less than count
// only when the system has no source).
std::size_t system_random(std::uint8_t* buffer, std::size_t count) {
  std::size_t filled = 0;
  // getrandom may deliver less than asked or be interrupted by a signal, so the loop goes on from
  // what has arrived; an error other than EINTR ends it with a short count.
  while (filled < count) {
    const ssize_t n = getrandom(buffer + filled, count - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  return filled;
}

void ensure_keyed() {
  if (state.rng_keyed) {
    return;
  }
  // The keyer has to end in cipher_rng_init to count. If it returns without having done so, the
  // generator is keyed from 24 pool bytes, 16 for the key and 8 for the seed. A keyer must not ask
  // for a generator byte before that call, or it would be entered again.
  if (state.keyer != nullptr) {
    state.keyer();
  }
  if (!state.rng_keyed) {
    std::uint8_t buf[24];
    pool_get(buf, sizeof buf);
    cipher_rng_init(buf, buf + 16);
    wipe(buf, sizeof buf);
  }
}

}  // namespace

// ---- the pool --------------------------------------------------------------------------

bool random_start() {
  std::uint8_t buf[256];
  // Without a system source the pool still has the clocks and the keystrokes.
  const std::size_t filled = system_random(buf, sizeof buf);
  pool_add(buf, filled);
  wipe(buf, sizeof buf);
  // Also sets previous_timer, so the first key's interval is measured from here and not from zero.
  // No true bits are credited at start-up.
  static_cast<void>(timer_noise());
  return filled == sizeof buf;
}

int pool_add_system_bits(unsigned count) {
  std::uint8_t buf[256];
  // Rounded up to whole bytes, and the credit follows the bytes: a count of 12 fetches 2 bytes and
  // credits 16 bits.
  std::size_t wanted = (std::size_t{count} + 7) / 8;
  bool complete = true;
  unsigned credit = 0;
  while (wanted > 0 && complete) {
    const std::size_t piece = std::min(wanted, sizeof buf);
    const std::size_t got = system_random(buf, piece);
    pool_add(buf, got);
    complete = got == piece;
    credit += static_cast<unsigned>(8 * got);
    wanted -= piece;
  }
  wipe(buf, sizeof buf);
  if (!complete) {
    return -1;
  }
  state.trueRandBits =
      static_cast<std::uint16_t>(std::min(state.trueRandBits + credit, MAX_TRUE_BITS));
  return 0;
}

void fresh_random_bytes(std::uint8_t* buffer, std::size_t count) {
  const std::size_t filled = system_random(buffer, count);
  if (filled < count) {
    pool_get(buffer + filled, count - filled);
  }
}

unsigned true_rand_bits() {
  return state.trueRandBits;
}

void pool_add(const std::uint8_t* bytes, std::size_t count) {
  // Input that overruns the space left fills the pool to its end and stirs, which sets add_pos
  // back to 0. Input that fits exactly leaves add_pos at 1536; the next non-empty call then finds
  // no room and stirs first.
  while (count > RANDPOOLSIZE - state.pool.add_pos) {
    const std::size_t room = RANDPOOLSIZE - state.pool.add_pos;
    for (std::size_t i = 0; i < room; ++i) {
      state.pool.bytes[state.pool.add_pos + i] ^= bytes[i];
    }
    bytes += room;
    count -= room;
    pool_stir();
  }
  for (std::size_t i = 0; i < count; ++i) {
    state.pool.bytes[state.pool.add_pos + i] ^= bytes[i];
  }
  state.pool.add_pos += count;
  // Makes the next read stir first, so new input affects all later output and unstirred bytes are
  // not given out. This holds even for a count of 0.
  state.pool.get_pos = RANDPOOLSIZE;
}

// One stir yields 1536 - 64 = 1472 bytes; longer reads stir again on the way.
void pool_get(std::uint8_t* buffer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (state.pool.get_pos >= RANDPOOLSIZE) {
      pool_stir();
    }
    buffer[i] = state.pool.bytes[state.pool.get_pos++];
  }
}

std::uint8_t pool_get_byte() {
  std::uint8_t b;
  pool_get(&b, 1);
  return b;
}

void pool_stir() {
  // The words are read least significant byte first and written back most significant
  // byte first; the pool format of the seed file depends on exactly this.
  wiped<std::uint32_t[POOLWORDS]> words_holder;
  std::uint32_t* words = *words_holder;
  for (std::size_t i = 0; i < POOLWORDS; ++i) {
    const std::uint8_t* p = state.pool.bytes + 4 * i;
    words[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  std::uint32_t chain[4];
  // The chain starts from the pool's last four words, so the end of the pool already influences
  // the first group.
  std::memcpy(chain, words + POOLWORDS - 4, sizeof chain);
  stir_pass(words, chain);
  // The second pass runs under a key taken from the first pass's result; the key copied after it
  // serves the next stir.
  std::memcpy(state.pool.key, words, sizeof state.pool.key);
  stir_pass(words, chain);
  std::memcpy(state.pool.key, words, sizeof state.pool.key);
  wipe(chain, sizeof chain);
  for (std::size_t i = 0; i < POOLWORDS; ++i) {
    std::uint8_t* p = state.pool.bytes + 4 * i;
    p[0] = static_cast<std::uint8_t>(words[i] >> 24);
    p[1] = static_cast<std::uint8_t>(words[i] >> 16);
    p[2] = static_cast<std::uint8_t>(words[i] >> 8);
    p[3] = static_cast<std::uint8_t>(words[i]);
  }
  state.pool.add_pos = 0;
  // The first 64 bytes became the key; they are never given out.
  state.pool.get_pos = sizeof state.pool.key;
}

void random_flush() {
  static_cast<void>(timer_noise());
  for (int i = 0; i < 4; ++i) {
    pool_stir();
  }
}

// ---- true randomness -------------------------------------------------------------------

std::uint16_t timer_noise() {
  std::uint8_t sample[10];
  add_le32(sample, millis_since_start());
  add_le32(sample + 4, time_of_day());
  const std::uint16_t t = timer_sample();
  sample[8] = static_cast<std::uint8_t>(t);
  sample[9] = static_cast<std::uint8_t>(t >> 8);
  pool_add(sample, sizeof sample);
  wipe(sample, sizeof sample);
  // The cast keeps the difference right across a timer wrap: from 65530 to 4 gives 10.
  const auto d = static_cast<std::uint16_t>(t - state.previous_timer);
  state.previous_timer = t;
  return d;
}

unsigned key_event(std::uint16_t key_code) {
  // Timing and code enter the pool before the repeat check, so even a key that earns nothing is
  // mixed in.
  const std::uint16_t d = timer_noise();
  const std::uint8_t code[2] = {static_cast<std::uint8_t>(key_code),
                                static_cast<std::uint8_t>(key_code >> 8)};
  pool_add(code, sizeof code);
  // A held-down key repeats its code at the keyboard's rate: nothing to earn.
  if (key_code == state.last_key && key_code == state.key_before) {
    return 0;
  }
  state.key_before = state.last_key;
  state.last_key = key_code;
  unsigned bits = 0;
  // Credits the bit length of the interval, at most 8: an interval of 0 earns 0, 100 earns 7, and
  // 128 or more earns 8.
  for (unsigned v = d; v != 0; v >>= 1) {
    ++bits;
  }
  bits = std::min(bits, 8u);
  state.trueRandBits =
      static_cast<std::uint16_t>(std::min(state.trueRandBits + bits, MAX_TRUE_BITS));
  return bits;
}

void request_true_bits(unsigned count) {
  state.pending_bits =
      static_cast<std::uint16_t>(std::min(state.pending_bits + count, MAX_TRUE_BITS));
}

unsigned pending_true_bits() noexcept {
  return state.pending_bits;
}

unsigned take_pending_true_bits() noexcept {
  const unsigned n = state.pending_bits;
  state.pending_bits = 0;
  return n;
}

void consume_true_bits(unsigned count) {
  assert(state.trueRandBits >= count && "random: bits consumed before they were collected");
  // Where assert is compiled out, the count stops at 0 instead of wrapping to a large value.
  state.trueRandBits = static_cast<std::uint16_t>(state.trueRandBits -
                                                  std::min<unsigned>(count, state.trueRandBits));
}

// ---- the generator ---------------------------------------------------------------------

void cipher_rng_init(const std::uint8_t key[16], const std::uint8_t seed[8]) {
  idea_key_schedule(std::span<const std::uint8_t, 16>(key, 16), state.rng.subkeys);
  std::memcpy(state.rng.seed, seed, sizeof state.rng.seed);
  // Drops bytes left from an earlier key, so the first byte after keying comes from a new block.
  state.rng.bytes_left = 0;
  state.rng_keyed = true;
}

std::uint8_t cipher_rng_byte() {
  ensure_keyed();
  if (state.rng.bytes_left <= 0) {
    std::uint8_t t[8];
    std::uint8_t x[8];
    // With t fresh from the pool, the output is E(seed ^ t) and the next seed E(output ^ t). The
    // output must be computed first, since the new seed depends on it.
    pool_get(t, sizeof t);
    for (int i = 0; i < 8; ++i) {
      x[i] = static_cast<std::uint8_t>(state.rng.seed[i] ^ t[i]);
    }
    idea_encrypt_block(x, state.rng.output, state.rng.subkeys);
    for (int i = 0; i < 8; ++i) {
      x[i] = static_cast<std::uint8_t>(state.rng.output[i] ^ t[i]);
    }
    idea_encrypt_block(x, state.rng.seed, state.rng.subkeys);
    wipe(t, sizeof t);
    wipe(x, sizeof x);
    state.rng.bytes_left = 8;
  }
  --state.rng.bytes_left;
  return state.rng.output[state.rng.bytes_left];
}

bool cipher_rng_keyed() noexcept {
  return state.rng_keyed;
}

// Has no effect on a generator already keyed; the keyer is consulted only while rng_keyed is
// false.
void set_generator_keyer(generator_keyer k) noexcept {
  state.keyer = k;
}

std::uint8_t strong_rand_byte() {
  return cipher_rng_byte();
}

void random_reset() noexcept {
  const generator_keyer keyer = state.keyer;
  wipe(&state, sizeof state);
  // Zero bytes alone are not the starting state: get_pos must be RANDPOOLSIZE, so that the first
  // read stirs.
  state = random_state{};
  state.keyer = keyer;
}

}  // namespace qex
