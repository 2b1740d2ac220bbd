#include "crypto/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "crypto/idea_cfb.h"
#include "crypto/md5.h"
#include "driver/dispatch.h"
#include "env/platform/clock.h"
#include "env/platform/console.h"
#include "env/platform/signals.h"
#include "env/raii.h"
#include "env/translate.h"
#include "process_state.h"

namespace qex {
namespace {

constexpr std::size_t POOLWORDS = RANDPOOLSIZE / 4;
constexpr std::size_t KEYWORDS = 16;  // the stirring key: one MD5 block
constexpr std::size_t SEED_HEAD = 24;  // generator key and seed block in the seed file
constexpr std::size_t SEED_PIECE = 256;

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
  std::int16_t bytes_left;
  std::uint8_t seed[8];
};

pool_state pool{{}, {}, 0, RANDPOOLSIZE};
rng_state rng{};
bool rng_keyed = false;
bool saved_under_key = false;

std::uint16_t trueRandBits = 0;
std::uint16_t pending_true_bits = 0;
std::uint16_t last_key = 0;
std::uint16_t key_before = 0;
std::uint16_t previous_timer = 0;

std::uint8_t seed_digest[16] = {};
bool seed_digest_set = false;

void add_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// One pass of the stir: each group of four words is XORed with the MD5 compression of
// the chaining block under the pool key and becomes the next chaining block.
void stir_pass(std::uint32_t* words, std::uint32_t (&chain)[4]) {
  for (std::size_t g = 0; g < POOLWORDS; g += 4) {
    md5_transform(chain, pool.key);
    for (std::size_t i = 0; i < 4; ++i) {
      words[g + i] ^= chain[i];
      chain[i] = words[g + i];
    }
  }
}

// Keystroke collection cannot go on: no terminal to read from, or its input has ended.
[[noreturn]] void no_keyboard() {
  tprintf(stderr,
          "\n\aCannot collect random keystrokes: the console is not a terminal or its "
          "input has ended.\n");
  exitQEX(exit_code::INTERRUPTED);
}

void ensure_keyed() {
  if (!rng_keyed && seed_file_open(nullptr) != 0) {
    seed_file_init(nullptr);
  }
}

// Writes n bytes or reports failure, riding over interrupted writes.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// ---- the pool --------------------------------------------------------------------------

void random_start() {
  std::uint8_t buf[256];
  std::size_t filled = 0;
  while (filled < sizeof buf) {
    const ssize_t n = getrandom(buf + filled, sizeof buf - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // no system source: the pool still has the clocks and the keystrokes
    }
  }
  pool_add(buf, filled);
  wipe(buf, sizeof buf);
  static_cast<void>(timer_noise());
}

unsigned true_rand_bits() { return trueRandBits; }

void pool_add(const std::uint8_t* bytes, std::size_t count) {
  while (count > RANDPOOLSIZE - pool.add_pos) {
    const std::size_t room = RANDPOOLSIZE - pool.add_pos;
    for (std::size_t i = 0; i < room; ++i) {
      pool.bytes[pool.add_pos + i] ^= bytes[i];
    }
    bytes += room;
    count -= room;
    pool_stir();
  }
  for (std::size_t i = 0; i < count; ++i) {
    pool.bytes[pool.add_pos + i] ^= bytes[i];
  }
  pool.add_pos += count;
  pool.get_pos = RANDPOOLSIZE;
}

void pool_get(std::uint8_t* buffer, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (pool.get_pos >= RANDPOOLSIZE) {
      pool_stir();
    }
    buffer[i] = pool.bytes[pool.get_pos++];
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
    const std::uint8_t* p = pool.bytes + 4 * i;
    words[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
               (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  std::uint32_t chain[4];
  std::memcpy(chain, words + POOLWORDS - 4, sizeof chain);
  stir_pass(words, chain);
  std::memcpy(pool.key, words, sizeof pool.key);
  stir_pass(words, chain);
  std::memcpy(pool.key, words, sizeof pool.key);
  wipe(chain, sizeof chain);
  for (std::size_t i = 0; i < POOLWORDS; ++i) {
    std::uint8_t* p = pool.bytes + 4 * i;
    p[0] = static_cast<std::uint8_t>(words[i] >> 24);
    p[1] = static_cast<std::uint8_t>(words[i] >> 16);
    p[2] = static_cast<std::uint8_t>(words[i] >> 8);
    p[3] = static_cast<std::uint8_t>(words[i]);
  }
  pool.add_pos = 0;
  // The first 64 bytes became the key; they are never given out.
  pool.get_pos = sizeof pool.key;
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
  const auto d = static_cast<std::uint16_t>(t - previous_timer);
  previous_timer = t;
  return d;
}

unsigned key_event(std::uint16_t key_code) {
  const std::uint16_t d = timer_noise();
  const std::uint8_t code[2] = {static_cast<std::uint8_t>(key_code),
                                static_cast<std::uint8_t>(key_code >> 8)};
  pool_add(code, sizeof code);
  // A held-down key repeats its code at the keyboard's rate: nothing to earn.
  if (key_code == last_key && key_code == key_before) {
    return 0;
  }
  key_before = last_key;
  last_key = key_code;
  unsigned bits = 0;
  for (unsigned v = d; v != 0; v >>= 1) {
    ++bits;
  }
  bits = std::min(bits, 8u);
  trueRandBits = static_cast<std::uint16_t>(std::min(trueRandBits + bits, MAX_TRUE_BITS));
  return bits;
}

void request_true_bits(unsigned count) {
  pending_true_bits =
      static_cast<std::uint16_t>(std::min(pending_true_bits + count, MAX_TRUE_BITS));
}

void collect_keystrokes(unsigned count) {
  const unsigned target = std::min(count + pending_true_bits, MAX_TRUE_BITS);
  pending_true_bits = 0;
  if (trueRandBits >= target) {
    return;
  }
  tprintf(stderr,
          "\nWe need to generate %u random bits.  This is done by measuring the\ntime "
          "intervals between your keystrokes.  Please enter some random text\non your "
          "keyboard until you hear the beep:\n",
          target - trueRandBits);
  if (!console_is_terminal()) {
    no_keyboard();
  }
  {
    const console_key_mode keys;
    while (trueRandBits < target) {
      std::fprintf(stderr, "\r%4d ", static_cast<int>(target - trueRandBits));
      std::fflush(stderr);
      // Keys typed ahead were not timed one by one: they earn nothing.
      console_discard_keys();
      int c = console_getkey();
      if (c == CONSOLE_CTRL_C) {
        on_break();
      }
      if (c == 0) {
        c = console_getkey();
        if (c != CONSOLE_EOF) {
          c += 256;
        }
      }
      if (c == CONSOLE_EOF) {
        no_keyboard();
      }
      const unsigned bits = key_event(static_cast<std::uint16_t>(c));
      std::fputc(bits > 0 ? '.' : '?', stderr);
    }
    std::fputs("\r   0 *", stderr);
    tprintf(stderr, "\a -Enough, thank you.\n");
    std::fflush(stderr);
    // Wait until the user has stopped typing, so that the next prompt is not answered
    // by random text.
    do {
      console_discard_keys();
      sleep_seconds(1);
    } while (console_key_waiting());
  }
}

void consume_true_bits(unsigned count) {
  assert(trueRandBits >= count && "random: bits consumed before they were collected");
  trueRandBits = static_cast<std::uint16_t>(trueRandBits - std::min<unsigned>(count, trueRandBits));
}

std::uint8_t true_rand_byte() {
  if (pending_true_bits > 0) {
    collect_keystrokes(0);
  }
  return pool_get_byte();
}

// ---- the generator ---------------------------------------------------------------------

void cipher_rng_init(const std::uint8_t key[16], const std::uint8_t seed[8]) {
  idea_key_schedule(std::span<const std::uint8_t, 16>(key, 16), rng.subkeys);
  std::memcpy(rng.seed, seed, sizeof rng.seed);
  rng.bytes_left = 0;
  rng_keyed = true;
}

std::uint8_t cipher_rng_byte() {
  ensure_keyed();
  if (rng.bytes_left <= 0) {
    std::uint8_t t[8];
    std::uint8_t x[8];
    pool_get(t, sizeof t);
    for (int i = 0; i < 8; ++i) {
      x[i] = static_cast<std::uint8_t>(rng.seed[i] ^ t[i]);
    }
    idea_encrypt_block(x, rng.output, rng.subkeys);
    for (int i = 0; i < 8; ++i) {
      x[i] = static_cast<std::uint8_t>(rng.output[i] ^ t[i]);
    }
    idea_encrypt_block(x, rng.seed, rng.subkeys);
    wipe(t, sizeof t);
    wipe(x, sizeof x);
    rng.bytes_left = 8;
  }
  --rng.bytes_left;
  return rng.output[rng.bytes_left];
}

std::uint8_t strong_rand_byte() { return cipher_rng_byte(); }

// ---- the seed file ---------------------------------------------------------------------

int seed_file_open(cfb_context* c) {
  if (rng_keyed) {
    return 0;
  }
  file_ptr f(std::fopen(settings.randseed.c_str(), "rb"));
  if (f == nullptr) {
    return -1;
  }
  // A short file leaves the bytes it lacks at zero.
  wiped<std::uint8_t[SEED_PIECE]> buf;
  const std::size_t got = std::fread(*buf, 1, SEED_HEAD, f.get());
  if (c != nullptr) {
    cfb_encrypt(*c, *buf, *buf, got);
  }
  cipher_rng_init(*buf, *buf + 16);
  if (got < SEED_HEAD) {
    return -1;
  }
  std::size_t n;
  while ((n = std::fread(*buf, 1, SEED_PIECE, f.get())) > 0) {
    if (c != nullptr) {
      cfb_encrypt(*c, *buf, *buf, n);
    }
    pool_add(*buf, n);
  }
  return 0;
}

int seed_file_init(cfb_context* c) {
  wiped<std::uint8_t[SEED_HEAD]> buf;
  for (std::size_t i = 0; i < SEED_HEAD; ++i) {
    (*buf)[i] = true_rand_byte();
  }
  if (c != nullptr) {
    cfb_encrypt(*c, *buf, *buf, SEED_HEAD);
  }
  cipher_rng_init(*buf, *buf + 16);
  return 0;
}

int seed_file_write(const char* name, cfb_context* c, long count) {
  ensure_keyed();
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return -1;
  }
  bool ok = true;
  wiped<std::uint8_t[SEED_PIECE]> buf;
  while (ok && count > 0) {
    const auto n = static_cast<std::size_t>(std::min<long>(count, SEED_PIECE));
    for (std::size_t i = 0; i < n; ++i) {
      (*buf)[i] = cipher_rng_byte();
    }
    if (c != nullptr) {
      cfb_encrypt(*c, *buf, *buf, n);
    }
    ok = write_all(fd, *buf, n);
    count -= static_cast<long>(n);
  }
  if (close(fd) != 0) {
    ok = false;
  }
  return ok ? 0 : -1;
}

void seed_file_save(cfb_context* c) {
  if (!rng_keyed) {
    return;
  }
  if (c != nullptr) {
    saved_under_key = true;
  } else if (saved_under_key) {
    return;
  }
  static_cast<void>(seed_file_write(settings.randseed.c_str(), c, RANDSEED_SIZE));
}

// ---- session keys ----------------------------------------------------------------------

void set_seed_digest(const std::uint8_t digest[16]) {
  std::memcpy(seed_digest, digest, sizeof seed_digest);
  seed_digest_set = true;
}

bool seed_digest_stored() { return seed_digest_set; }

int make_session_key(std::uint8_t buffer[24], int first_index) {
  wiped<cfb_context> c;
  cfb_init(*c, std::span<const std::uint8_t, 16>(seed_digest, 16));
  wipe(seed_digest, sizeof seed_digest);
  if (seed_file_open(c.get()) != 0) {
    msgf("Preparing random session key...");
    std::fflush(run.message_stream);
    collect_keystrokes(192);
    seed_file_init(c.get());
  }
  for (int i = first_index; i < 24; ++i) {
    buffer[i] = static_cast<std::uint8_t>(strong_rand_byte() ^ true_rand_byte());
  }
  // Leave the context where the data of a message under this key would start, and
  // renew the seed file under it.
  cfb_init(*c, std::span<const std::uint8_t, 16>(buffer, 16));
  std::uint8_t prefix[CFB_PREFIX_SIZE];
  std::memcpy(prefix, buffer, 8);
  prefix[8] = buffer[6];
  prefix[9] = buffer[7];
  cfb_encrypt(*c, prefix, prefix, sizeof prefix);
  cfb_resync(*c);
  wipe(prefix, sizeof prefix);
  seed_file_save(c.get());
  cfb_wipe(*c);
  return 16;
}

// ---- console line input ----------------------------------------------------------------

int read_keyboard_line(char* buffer, int max_len, bool echo) {
  std::fflush(stdout);
  buffer[0] = '\0';
  if (max_len <= 0) {
    return 0;
  }
  const console_key_mode keys;
  int n = 0;
  bool swallow = false;
  for (;;) {
    std::fflush(stderr);
    const int c = console_getkey();
    if (c == CONSOLE_EOF) {
      break;
    }
    static_cast<void>(key_event(static_cast<std::uint16_t>(c)));
    if (c == CONSOLE_CTRL_C) {
      on_break();
    }
    if (swallow) {
      swallow = false;  // the second code of an extended key
      continue;
    }
    if (c == 8 || c == 127) {
      if (n > 0) {
        --n;
        if (echo) {
          std::fputs("\b \b", stderr);
        }
      } else {
        std::fputc('\a', stderr);
      }
    } else if (c == '\n') {
      if (echo) {
        std::fputc('\n', stderr);
      }
      break;
    } else if (c == '\r') {
      if (echo) {
        std::fputs("\r\n", stderr);
      }
      break;
    } else if (c >= 32 && c != 127) {
      if (echo) {
        std::fputc(c, stderr);
      }
      buffer[n++] = static_cast<char>(c);
      if (n >= max_len) {
        std::fputs("\a*\n", stderr);
        break;
      }
    } else {
      std::fputc('\a', stderr);
      swallow = c == 0;
    }
  }
  std::fflush(stderr);
  buffer[n] = '\0';
  return n;
}

void sleep_seconds(unsigned count) {
  timespec left{static_cast<std::time_t>(count), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    check_break();
  }
}

void random_reset() noexcept {
  wipe(&pool, sizeof pool);
  pool.get_pos = RANDPOOLSIZE;
  wipe(&rng, sizeof rng);
  rng_keyed = false;
  saved_under_key = false;
  trueRandBits = 0;
  pending_true_bits = 0;
  last_key = 0;
  key_before = 0;
  previous_timer = 0;
  wipe(seed_digest, sizeof seed_digest);
  seed_digest_set = false;
}

}  // namespace qex
