#include "env/seedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "crypto/idea_cfb.h"
#include "crypto/random.h"
#include "env/keyboard.h"
#include "env/paths.h"
#include "platform/signals.h"

namespace qex {

namespace {

constexpr std::size_t SEED_HEAD = 24;  // generator key and seed block in the seed file
constexpr std::size_t SEED_PIECE = 256;

// What this run did with the seed file, and the digest that keys the next session key.
struct seed_state {
  bool saved_under_key = false;
  std::uint8_t digest[16] = {};
  bool digest_set = false;
};

seed_state state;

void key_from_seed_file() {
  if (!cipher_rng_keyed() && seed_file_open(nullptr) != 0) {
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

void seed_file_install() noexcept {
  set_generator_keyer(key_from_seed_file);
}

int seed_file_open(cfb_context* c) {
  if (cipher_rng_keyed()) {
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
  key_from_seed_file();
  make_home_directory_for(name);
  // A new file beside the old one, renamed over it once it is complete on the disk: a
  // symbolic link in the seed file's place is replaced, never written through, and a
  // failed write leaves the old file as it was. Where no new file can be made (a
  // directory the user may not write), the old one is rewritten in place, still not
  // through a link. A device or anything else that is no file is never replaced.
  struct stat old {};
  if (lstat(name, &old) == 0 && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
    return -1;
  }
  std::string temp = std::string(name) + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    temp.clear();
    fd = open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0 ||
                    fchmod(fd, 0600) != 0)) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      return -1;
    }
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
  ok = ok && fsync(fd) == 0;
  if (close(fd) != 0) {
    ok = false;
  }
  if (!temp.empty()) {
    if (ok && rename(temp.c_str(), name) != 0) {
      ok = false;
    }
    if (!ok) {
      unlink(temp.c_str());
    }
  }
  return ok ? 0 : -1;
}

void warn_if_others_may_write(const std::string& name) {
  struct stat st {};
  if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    msgf("\n\aWarning: '%s' can be changed by users other than you.\n", name.c_str());
  }
}

void seed_file_save(cfb_context* c) {
  if (!cipher_rng_keyed()) {
    return;
  }
  if (c != nullptr) {
    state.saved_under_key = true;
  } else if (state.saved_under_key) {
    return;
  }
  static_cast<void>(seed_file_write(settings.randseed.c_str(), c, RANDSEED_SIZE));
}

// ---- session keys ----------------------------------------------------------------------

void set_seed_digest(const std::uint8_t digest[16]) {
  std::memcpy(state.digest, digest, sizeof state.digest);
  state.digest_set = true;
}

bool seed_digest_stored() {
  return state.digest_set;
}

int make_session_key(std::uint8_t buffer[24], int first_index) {
  wiped<cfb_context> c;
  cfb_init(*c, std::span<const std::uint8_t, 16>(state.digest, 16));
  wipe(state.digest, sizeof state.digest);
  if (seed_file_open(c.get()) != 0) {
    msgf("Preparing random session key...");
    std::fflush(run.message_stream);
    collect_keystrokes(192);
    // A stage of a chain has the main thread ask for the keys; when the run stopped there
    // (or was given up meanwhile) the bits never came, which the pool itself shows before
    // the stop reaches this thread.
    if (true_rand_bits() < 192 || stop_requested()) {
      return -1;
    }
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

void seed_file_reset() noexcept {
  wipe(state.digest, sizeof state.digest);
  state = seed_state{};
}

}  // namespace qex
