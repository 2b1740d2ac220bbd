// The layers under the encryption: the input's first byte chooses the wrapping (bit 0:
// a session key for the fuzz key, else the fuzz pass phrase; bit 1: a compressed data
// packet around the rest first), the rest are the packets that the target encrypts, so
// that the fuzzer reaches what only a correct key unlocks. The file is then taken apart
// as an incoming file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/raii.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "driver/incoming.h"
#include "driver/stage_file.h"
#include "env/passphrase.h"
#include "fuzz_home.h"
#include "keys/keyring.h"
#include "message/compressed.h"
#include "message/conventional.h"
#include "message/pk_encrypt.h"

namespace {

using namespace qex;

// The session key under the public key, the 8 bytes of the random prefix after it.
constexpr std::array<std::uint8_t, 24> SESSION_KEY = {
    0x51, 0x7e, 0x10, 0xc3, 0x92, 0x4a, 0x05, 0xde, 0x33, 0x68, 0xb1, 0x2f,
    0x7c, 0xe4, 0x09, 0x86, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// The session key packet for the fuzz key, made once (with fixed padding bytes).
const std::vector<std::uint8_t>& session_key_packet() {
  static const std::vector<std::uint8_t> packet = [] {
    fuzz::home& h = fuzz::home::get();
    h.reset();
    std::array<std::uint8_t, 19> block{};
    block[0] = 1;
    std::memcpy(block.data() + 1, SESSION_KEY.data(), 16);
    const std::uint16_t sum = byte_sum(SESSION_KEY.data(), 16);
    block[17] = static_cast<std::uint8_t>(sum >> 8);
    block[18] = static_cast<std::uint8_t>(sum & 0xff);
    set_rsa_pad_byte_source([] { return static_cast<std::uint8_t>(0x5a); });
    const std::string name = h.file("session.key");
    {
      file_ptr out(std::fopen(name.c_str(), "wb"));
      std::vector<key_id> used;
      if (encrypt_to_recipient(out.get(), "fuzz", block.data(), block.size(), 0, used) != 1) {
        std::fprintf(h.report(), "no session key packet for the fuzz key\n");
        std::abort();
      }
    }
    set_rsa_pad_byte_source(nullptr);
    return fuzz::read_whole(name);
  }();
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::vector<std::uint8_t>& session = session_key_packet();
  fuzz::home& h = fuzz::home::get();
  h.reset();
  const bool public_key = (data[0] & 1) != 0;
  const bool packed = (data[0] & 2) != 0;
  const std::string packets = h.file("packets");
  fuzz::write_whole(packets, data + 1, size - 1);
  std::string plain = packets;
  if (packed) {
    plain = h.file("packed");
    file_ptr in(std::fopen(packets.c_str(), "rb"));
    file_ptr out(std::fopen(plain.c_str(), "wb"));
    if (write_compressed_packet(in.get(), out.get()) != 0) {
      std::abort();
    }
  }
  std::array<std::uint8_t, 24> key = SESSION_KEY;
  if (!public_key) {
    hash_pass_phrase(fuzz::FUZZ_PASS_PHRASE, std::strlen(fuzz::FUZZ_PASS_PHRASE),
                     std::span<std::uint8_t, 16>(key.data(), 16));
  }
  const std::string in = h.file("msg/in.qex");
  {
    file_ptr src(std::fopen(plain.c_str(), "rb"));
    file_ptr out(std::fopen(in.c_str(), "wb"));
    if (public_key) {
      std::fwrite(session.data(), 1, session.size(), out.get());
    }
    if (compress_and_encrypt(key, src.get(), out.get(), false) != 0) {
      std::abort();
    }
  }
  std::remove(packets.c_str());
  if (packed) {
    std::remove(plain.c_str());
  }
  const std::vector<std::uint8_t> file = fuzz::read_whole(in);
  run.plain_file_name = in;
  run.file_args = {in};
  run.decrypt_mode = true;
  const exit_code code = incoming_run(stage_file(in), file[0]);
  remove_all_temps();
  h.check_home(in, file.data(), file.size());
  h.check_nothing_written(code, in);
  return 0;
}
