// Reading a key ring and listing it: the input is a ring. Every packet is read with
// every output asked for (a secret key's part deciphered under the fuzz pass phrase),
// each key is shown and checked for a compromise certificate, the ring is listed (-kvv,
// -kvc, a search, the trust table), and the lookups by user ID and key ID, of public and
// secret keys, run over it. None of it may change the ring.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/process_state.h"
#include "base/raii.h"
#include "crypto/idea_cfb.h"
#include "crypto/mpi.h"
#include "env/passphrase.h"
#include "fuzz_home.h"
#include "keycmd/keyview.h"
#include "keys/keyring.h"
#include "keys/listing.h"
#include "keys/lookup.h"
#include "trust/trustlist.h"

namespace {

using namespace qex;

// Packets read from one input at most; the reader must stop by itself long before.
constexpr int MAX_PACKETS = 100000;

void read_every_packet(const fuzz::home& h, const std::string& ring) {
  file_ptr f(std::fopen(ring.c_str(), "rb"));
  std::array<std::uint8_t, 16> pass{};
  hash_pass_phrase(fuzz::FUZZ_PASS_PHRASE, std::strlen(fuzz::FUZZ_PASS_PHRASE), pass);
  precision_guard precision(max_units);
  for (int i = 0;; ++i) {
    if (i == MAX_PACKETS) {
      std::fprintf(h.report(), "the ring reader does not stop\n");
      std::abort();
    }
    const long position = std::ftell(f.get());
    wiped<cfb_context> cfb;
    cfb_init(*cfb, pass);
    std::uint8_t tag = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t validity = 0;
    std::array<std::uint8_t, USERID_BUFFER_SIZE> userid{};
    wiped<big_integer> n, e, d, p, q, u;
    key_id signer{};
    std::uint8_t trust = 0;
    std::uint8_t sig_class = 0;
    precision.set(max_units);
    const int r = read_ring_packet(f.get(), cfb.get(), &tag, &timestamp, &validity, userid.data(),
                                   n->data(), e->data(), d->data(), p->data(), q->data(), u->data(),
                                   &signer, &trust, &sig_class);
    if (r == RING_END || r == RING_NOT_PACKET || r == RING_BAD_LENGTH) {
      break;
    }
    if (std::ftell(f.get()) <= position) {
      std::fprintf(h.report(), "the ring reader did not move on at %ld\n", position);
      std::abort();
    }
    if (is_key_packet_tag(tag) && r == 0) {
      const long after = std::ftell(f.get());
      std::fseek(f.get(), position, SEEK_SET);
      (void)key_has_compromise_cert(f.get());
      (void)display_key(f.get(), position, DISPLAY_TRUST | DISPLAY_CERTS | DISPLAY_FINGERPRINT,
                        stdout);
      (void)display_key(f.get(), position, DISPLAY_ONE_LINE, stdout);
      if (std::ftell(f.get()) != position) {
        std::fprintf(h.report(), "display_key moved the ring from %ld\n", position);
        std::abort();
      }
      std::fseek(f.get(), after, SEEK_SET);
    }
  }
}

void look_up(const std::string& ring, const std::string& text, const key_id* id) {
  std::array<std::uint8_t, USERID_BUFFER_SIZE> userid{};
  set_userid(userid.data(), text);
  std::string name = ring;
  std::uint32_t position = 0;
  std::uint16_t length = 0;
  std::uint32_t timestamp = 0;
  std::uint16_t validity = 0;
  wiped<big_integer> n, e, d, p, q, u;
  precision_guard precision(max_units);
  const int found = find_public_key(FIND_ONCE | FIND_SHOW, name, &position, &length, id, &timestamp,
                                    &validity, userid.data(), n->data(), e->data());
  if (found == 0) {
    std::uint32_t uid_position = 0;
    std::uint16_t uid_length = 0;
    if (find_userid_in_key(ring, position, text, &uid_position, &uid_length, false) == 0) {
      std::uint32_t sig_time = 0;
      std::uint32_t sig_position = 0;
      std::uint16_t sig_length = 0;
      (void)find_signature_on_userid(ring, uid_position, key_id_from_modulus(n->data()), &sig_time,
                                     &sig_position, &sig_length);
    }
  }
  set_userid(userid.data(), text);
  precision.set(max_units);
  (void)unlock_secret_key(FIND_ONCE, ring, id, &timestamp, &validity, nullptr, nullptr,
                          userid.data(), n->data(), e->data(), d->data(), p->data(), q->data(),
                          u->data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::home& h = fuzz::home::get();
  h.reset();
  const std::string ring = h.file("ring.qex");
  fuzz::write_whole(ring, data, size);
  mutable_settings().pubring = ring;
  mutable_settings().secring = ring;
  read_every_packet(h, ring);
  (void)list_keys_command("", ring, true, false);
  (void)list_keys_command("fuzz", ring, false, true);
  (void)list_trust(ring);
  static const key_id fuzz_id = [&] {
    // The fuzz key's ID, from the home's own ring.
    file_ptr f(std::fopen(h.file("pubring.qex").c_str(), "rb"));
    precision_guard precision(max_units);
    big_integer n{};
    big_integer e{};
    if (read_ring_packet(f.get(), nullptr, nullptr, nullptr, nullptr, nullptr, n.data(), e.data(),
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
      std::abort();
    }
    return key_id_from_modulus(n.data());
  }();
  look_up(ring, "fuzz", nullptr);
  look_up(ring, "0x02D7EA71", nullptr);
  look_up(ring, "", &fuzz_id);
  h.check_home(ring, data, size);
  return 0;
}
