/*
 * Turns ring packets into key material, user IDs and signature fields, and writes new keys out in
 * the same format. A packet body is first read whole into a self-clearing buffer and then parsed
 * through a bounded cursor, so an error in its contents still leaves the stream at the next
 * packet. The working precision is state shared with the callers: reading a key's integers sets it
 * to the size of n and leaves it there, and the key ID calls then read n at it. Reader and writer
 * handle d, p, q and u in one order under one running cipher context and checksum, so they must
 * change together.
 */
#include "keys/keyring.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "crypto/idea_cfb.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "env/keyboard.h"

#include "base/byte_order.h"
#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keys/packet.h"
#include "platform/signals.h"

namespace qex {

namespace {

// Largest external form: the 2-byte bit count and 8224 bits of value.
constexpr std::size_t MAX_EXTERNAL = 2 + (MAX_BIT_PRECISION + 7) / 8;
// Beyond this a compromise certificate cannot be what follows a key.
constexpr std::uint32_t MAX_COMPROMISE_CERT = 1054;

// Room for one ring packet body, cleared on the way out as far as it was filled (a body
// may hold a secret key): a whole-buffer clear per packet would cost more than the read.
class body_buffer {
 public:
  body_buffer() = default;
  body_buffer(const body_buffer&) = delete;
  body_buffer& operator=(const body_buffer&) = delete;
  ~body_buffer() { wipe(m_bytes.data(), m_used); }
  std::span<std::uint8_t, MAX_RING_PACKET> all() noexcept { return m_bytes; }
  std::uint8_t* data() noexcept { return m_bytes.data(); }
  void used(std::size_t count) noexcept { m_used = count; }

 private:
  std::array<std::uint8_t, MAX_RING_PACKET> m_bytes;  // left uninitialised on purpose
  // Stays 0 until used() is called; a reader that forgets the call leaves the body uncleared,
  // because the destructor wipes just this many bytes.
  std::size_t m_used = 0;
};

// Key, user ID and trust tags must match exactly, length size included, while signatures and
// comments are accepted by type with any length size.
bool is_ring_tag(std::uint8_t tag) {
  return tag == TAG_PUBLIC_KEY || tag == TAG_SECRET_KEY || tag == TAG_USER_ID || tag == TAG_TRUST ||
         is_signature_tag(tag) || is_comment_tag(tag);
}

// A packet body held in memory: every field is taken from it through this cursor, so no
// field can be read beyond the body's end.
class body_reader {
 public:
  explicit body_reader(std::span<std::uint8_t> body) : m_body(body) {}
  std::size_t left() const noexcept { return m_body.size() - m_at; }
  bool byte(std::uint8_t& b) {
    if (left() < 1) {
      return false;
    }
    b = m_body[m_at++];
    return true;
  }
  bool be16(std::uint16_t& v) {
    if (left() < 2) {
      return false;
    }
    v = get_be16(m_body.data() + m_at);
    m_at += 2;
    return true;
  }
  bool be32(std::uint32_t& v) {
    if (left() < 4) {
      return false;
    }
    v = get_be32(m_body.data() + m_at);
    m_at += 4;
    return true;
  }
  // The next count bytes (writable, so that they can be deciphered in place), or null.
  std::uint8_t* take(std::size_t count) {
    // A failed take moves nothing, as with the fixed-size reads above, so left() still tells how
    // much of the body remains.
    if (left() < count) {
      return nullptr;
    }
    std::uint8_t* p = m_body.data() + m_at;
    m_at += count;
    return p;
  }

 private:
  std::span<std::uint8_t> m_body;
  std::size_t m_at = 0;
};

// One integer in external form from the body: the clear bytes join the checksum; the
// value bytes are deciphered first under cfb. The bit count, or -1.
int parse_mpi(unit* x, body_reader& body, bool adjust, cfb_context* cfb,
              std::uint16_t& secret_checksum) {
  std::uint16_t bits = 0;
  if (!body.be16(bits)) {
    return -1;
  }
  const std::size_t count = (std::size_t{bits} + 7) / 8;
  // Bytes are rounded up to 16-bit units: 1024 bits give 128 bytes and 64 units. The test must
  // stand before the copy into ext, which has a fixed size. Once n has set the precision, it also
  // refuses later integers wider than n.
  if ((count + 1) / 2 > working_units()) {
    return -1;
  }
  std::uint8_t* value = body.take(count);
  if (value == nullptr) {
    return -1;
  }
  wiped<std::array<std::uint8_t, MAX_EXTERNAL>> ext;
  (*ext)[0] = static_cast<std::uint8_t>(bits >> 8);
  (*ext)[1] = static_cast<std::uint8_t>(bits);
  std::memcpy(ext->data() + 2, value, count);
  // The enciphered or clear original is no longer needed once ext holds the bytes, so secret
  // values do not linger in the body while parsing goes on.
  wipe(value, count);
  if (cfb != nullptr) {
    // The bit count stays in clear and the cipher is resynchronised at the start of each value,
    // exactly where store_mpi_field does it; moving either call breaks the deciphering of existing
    // keys.
    cfb_resync(*cfb);
    cfb_decrypt(*cfb, ext->data() + 2, ext->data() + 2, count);
  }
  // Summed after deciphering, because the stored checksum covers clear bytes. The two bytes of the
  // bit count are included, and the cast keeps the sum modulo 65536.
  secret_checksum = static_cast<std::uint16_t>(secret_checksum + byte_sum(ext->data(), count + 2));
  if (adjust && bits != 0) {
    if (bits > MAX_BIT_PRECISION) {
      return -1;
    }
    // Rounds up to whole units, so 1024 bits give 64 and 1025 give 65. It must precede the
    // conversion below, which then fills x at the new precision, and the setting outlives this
    // call.
    precision_guard::set_for_caller((std::size_t{bits} + 15) / 16);
  }
  if (big_from_external(x, ext->data()) < 0) {
    return -1;
  }
  return bits;
}

// These two are printed on the error stream: a damaged ring is reported even while a
// listing has the message stream on standard output.
void print_unsupported() {
  tprintf(stderr,
          "\n\aUnsupported packet format - you need a newer version of QEX for this file.\n");
}

void print_bad_length(std::size_t left) {
  tprintf(stderr, "\n\aCorrupted key.  Bad length, off by %d bytes.\n", static_cast<int>(left));
}

// Reads the length field and the whole body of a ring packet whose tag was just read.
// 0, or RING_BAD_LENGTH (no length, over-long, short).
int read_ring_body(std::FILE* in, std::uint8_t tag, std::span<std::uint8_t, MAX_RING_PACKET> buf,
                   std::uint32_t& length, std::size_t& used) {
  // The length is compared with the buffer size before anything is read, so an over-long packet is
  // refused with its body still unread in the stream.
  if (read_packet_length(tag, in, length) != LENGTH_OK || length > MAX_RING_PACKET) {
    return RING_BAD_LENGTH;
  }
  const std::size_t got = std::fread(buf.data(), 1, length, in);
  // Set before the short-read test so that the caller can clear a partly read body too.
  used = got;
  if (got != length) {
    return RING_BAD_LENGTH;
  }
  return 0;
}

void zero_secret(unit* d, unit* p, unit* q, unit* u) {
  for (unit* x : {d, p, q, u}) {
    if (x != nullptr) {
      big_init(x, 0);
    }
  }
}

// The key packet fields after the fixed header, n onwards.
int parse_key_integers(body_reader& body, std::uint8_t tag, cfb_context* cfb, unit* n, unit* e,
                       unit* d, unit* p, unit* q, unit* u) {
  wiped<std::array<unit, max_units>> scratch_e;
  // e is parsed even when the caller did not ask for it: the cursor has to pass it, and the
  // consistency test at the end needs its value.
  unit* ee = e != nullptr ? e : scratch_e->data();
  std::uint16_t public_sum = 0;  // only the secret integers are summed
  if (parse_mpi(n, body, true, nullptr, public_sum) < 0 ||
      parse_mpi(ee, body, false, nullptr, public_sum) < 0) {
    return RING_BAD_KEY;
  }
  // Without d just the public part is wanted. A secret key then still has its secret part unread,
  // which is no error, but a public key must end right after e.
  if (d == nullptr) {
    if (body.left() != 0 && tag == TAG_PUBLIC_KEY) {
      return RING_BAD_KEY;
    }
    return 0;
  }
  if (tag == TAG_PUBLIC_KEY) {
    // Asking for d on a public key succeeds with zeroed secret outputs, so a caller must look at
    // the tag, not the result code, to know which kind it got.
    zero_secret(d, p, q, u);
    if (body.left() != 0) {
      print_bad_length(body.left());
      return RING_BAD_KEY;
    }
    return 0;
  }

  std::uint8_t cipher_byte = 0;
  if (!body.byte(cipher_byte)) {
    return RING_BAD_KEY;
  }
  if (cipher_byte > 1) {
    print_unsupported();
    return RING_UNSUPPORTED;
  }
  // Stays null for cipher byte 0, so an unprotected key is read in clear even if the caller
  // supplied a cipher context.
  cfb_context* key_cfb = nullptr;
  if (cipher_byte == 1) {
    if (cfb == nullptr) {
      // n and e are already filled at this point, so a caller without a pass phrase still gets the
      // public part along with this code.
      return RING_LOCKED;
    }
    std::uint8_t* prime = body.take(8);
    if (prime == nullptr) {
      return RING_BAD_KEY;
    }
    // The deciphered bytes are thrown away; the call matters because it brings the cipher context
    // to the state the writer's had after enciphering its 8 random bytes, ahead of the first
    // integer.
    cfb_decrypt(*cfb, prime, prime, 8);
    wipe(prime, 8);
    key_cfb = cfb;
  }

  // p and q go to scratch when the caller does not want them: the p x q test needs them.
  wiped<std::array<unit, max_units>> sp;
  wiped<std::array<unit, max_units>> sq;
  wiped<std::array<unit, max_units>> su;
  wiped<std::array<unit, max_units>> product;
  unit* pp = p != nullptr ? p : sp->data();
  unit* qq = q != nullptr ? q : sq->data();
  unit* uu = u != nullptr ? u : su->data();
  std::uint16_t secret_checksum = 0;
  if (parse_mpi(d, body, false, key_cfb, secret_checksum) < 0 ||
      parse_mpi(pp, body, false, key_cfb, secret_checksum) < 0 ||
      parse_mpi(qq, body, false, key_cfb, secret_checksum) < 0) {
    return RING_BAD_KEY;
  }
  // p x q is formed one unit wider than n so that a wrong pass phrase (p and q then hold
  // garbage of their stated sizes) cannot overflow into a false match.
  const std::size_t n_units = working_units();
  // Bounds the product before it is formed. With a 1024-bit n the limit is 1025: two 512-bit
  // primes pass with 1024, while garbage of 600 bits each gives 1200 and counts as a wrong pass
  // phrase.
  if (big_bit_length(pp) + big_bit_length(qq) > n_units * 16 + 1) {
    return RING_LOCKED;
  }
  {
    precision_guard wider;
    if (n_units < max_units) {
      // The integers were loaded at n's precision, so the extra high unit holds nothing defined
      // until it is cleared. When p or q is the caller's own buffer, it needs room for this
      // additional unit.
      pp[n_units] = 0;
      qq[n_units] = 0;
      wider.set(n_units + 1);
    }
    big_mul(product->data(), pp, qq);
  }
  // With the wider scope closed, big_compare works at n's precision again and would not see the
  // extra unit, so that unit is tested separately.
  if ((n_units < max_units && (*product)[n_units] != 0) || big_compare(product->data(), n) != 0) {
    return RING_LOCKED;
  }
  // u takes no part in the p x q test but does count in the checksum, so it has to be read before
  // the sums are compared.
  if (parse_mpi(uu, body, false, key_cfb, secret_checksum) < 0) {
    return RING_BAD_KEY;
  }
  std::uint16_t stored_sum = 0;
  if (!body.be16(stored_sum)) {
    return RING_BAD_KEY;
  }
  // The stored sum is in clear. It also covers d and u, which the product test says nothing about;
  // a mismatch is reported like a wrong pass phrase.
  if (stored_sum != secret_checksum) {
    return RING_LOCKED;
  }
  if (body.left() != 0) {
    print_bad_length(body.left());
    return RING_BAD_KEY;
  }
  // The pass phrase was right (the checksum holds), but parts that do not belong together
  // would make every signature wrong and, released, give away p: a damaged key.
  if (!rsa_secret_key_consistent(ee, d, pp, qq, uu)) {
    tprintf(stderr, "\n\aCorrupted key.  Its secret parts do not belong together.\n");
    return RING_BAD_KEY;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- key IDs and user IDs

key_id key_id_from_modulus(const unit* n) {
  // Units run from least significant upwards while the ID is most significant byte first: n[0] =
  // 0x1234 puts 0x34 in id[7] and 0x12 in id[6]. Units beyond the working precision count as zero,
  // so that precision must still fit n when this is called.
  key_id id{};
  for (std::size_t i = 0; i < 4; ++i) {
    const unit v = i < working_units() ? n[i] : 0;
    id[7 - 2 * i] = static_cast<std::uint8_t>(v);
    id[6 - 2 * i] = static_cast<std::uint8_t>(v >> 8);
  }
  return id;
}

bool modulus_has_key_id(const key_id& id, const unit* n) {
  return key_id_from_modulus(n) == id;
}

void write_key_id(const unit* n, std::FILE* out) {
  const key_id id = key_id_from_modulus(n);
  std::fwrite(id.data(), 1, id.size(), out);
}

key_id_chars key_id_text(const key_id& id) {
  key_id_chars text{};
  std::snprintf(text.data(), text.size(), "%02X%02X%02X%02X", id[4], id[5], id[6], id[7]);
  return text;
}

key_id_chars modulus_id_text(const unit* n) {
  return key_id_text(key_id_from_modulus(n));
}

std::string userid_text(const std::uint8_t* userid) {
  if (userid == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(userid + 1), userid[0]);
}

void set_userid(std::uint8_t* userid, const std::string& text) {
  // The length must fit the single prefix byte, hence the cut at 255. No terminating zero is
  // stored, and bytes after the text keep their old contents.
  const std::size_t len = std::min<std::size_t>(text.size(), USERID_BUFFER_SIZE - 1);
  userid[0] = static_cast<std::uint8_t>(len);
  std::memcpy(userid + 1, text.data(), len);
}

// ---------------------------------------------------------------- trust packets, skipping

void put_trust_packet(std::FILE* out, std::uint8_t trust) {
  const std::uint8_t bytes[3] = {TAG_TRUST, 1, trust};
  std::fwrite(bytes, 1, 3, out);
}

int get_trust_packet(std::FILE* in, std::uint8_t* trust) {
  std::uint8_t bytes[3];
  const std::size_t got = std::fread(bytes, 1, 3, in);
  if (got < 3) {
    // Leave whatever short packet stands there for the next reader.
    std::fseek(in, -static_cast<long>(got), SEEK_CUR);
    return RING_END;
  }
  if (bytes[0] == TAG_TRUST) {
    if (bytes[1] != 1) {
      return RING_BAD_LENGTH;
    }
    if (trust != nullptr) {
      *trust = bytes[2];
    }
    return 0;
  }
  if (!is_tag(bytes[0])) {
    return RING_BAD_LENGTH;
  }
  // The three bytes belong to some other packet, so its tag must be readable again. The two
  // RING_BAD_LENGTH returns above do not move back.
  std::fseek(in, -3, SEEK_CUR);
  return RING_OTHER_TAG;
}

int skip_ring_packet(std::FILE* in, std::uint8_t* tag) {
  check_break();
  if (tag != nullptr) {
    *tag = 0;
  }
  const int c = std::fgetc(in);
  if (c == EOF || c == RING_EOF_BYTE) {
    return RING_END;
  }
  const auto t = static_cast<std::uint8_t>(c);
  if (tag != nullptr) {
    *tag = t;
  }
  if (!is_ring_tag(t)) {
    return RING_NOT_PACKET;
  }
  // The body is read rather than seeked over, since a seek past the end of the file can succeed
  // and would hide a truncated packet.
  body_buffer body;
  std::uint32_t length = 0;
  std::size_t used = 0;
  const int rc = read_ring_body(in, t, body.all(), length, used);
  body.used(used);
  return rc;
}

// ---------------------------------------------------------------- reading one packet

int read_ring_packet(std::FILE* in, cfb_context* cfb, std::uint8_t* tag, std::uint32_t* timestamp,
                     std::uint16_t* validity, std::uint8_t* userid, unit* n, unit* e, unit* d,
                     unit* p, unit* q, unit* u, key_id* sig_key_id, std::uint8_t* trust,
                     std::uint8_t* sig_class) {
  check_break();
  if (tag != nullptr) {
    *tag = 0;
  }
  const int c = std::fgetc(in);
  if (c == EOF) {
    return RING_END;
  }
  const auto t = static_cast<std::uint8_t>(c);
  if (tag != nullptr) {
    *tag = t;
  }
  if (!is_ring_tag(t)) {
    // By now *tag already holds the 0x1A byte, unlike in skip_ring_packet, which leaves the tag 0
    // in that case.
    return t == RING_EOF_BYTE ? RING_END : RING_NOT_PACKET;
  }
  body_buffer buf;
  std::uint32_t length = 0;
  std::size_t used = 0;
  const int read_rc = read_ring_body(in, t, buf.all(), length, used);
  buf.used(used);
  if (read_rc != 0) {
    return read_rc;
  }
  // The cursor covers the packet's own length, not the whole buffer, whose remainder is
  // uninitialised.
  body_reader body(std::span<std::uint8_t>(buf.data(), length));

  if (t == TAG_USER_ID) {
    if (length > USERID_BUFFER_SIZE - 1) {
      return RING_BAD_LENGTH;
    }
    if (userid != nullptr) {
      userid[0] = static_cast<std::uint8_t>(length);
      std::memcpy(userid + 1, buf.data(), length);
    }
    return 0;
  }
  if (is_signature_tag(t)) {
    // Callers that want neither field pass over the signature here, so its version is not examined
    // and an unsupported one does not stop them.
    if (sig_key_id == nullptr && sig_class == nullptr) {
      return 0;
    }
    std::uint8_t version = 0;
    std::uint8_t mdlen = 0;
    std::uint8_t klass = 0;
    if (!body.byte(version)) {
      return RING_BAD_KEY;
    }
    if (version != 2 && version != 3) {
      print_unsupported();
      return RING_UNSUPPORTED;
    }
    // The class byte is the first of the mdlen digested bytes. With mdlen 5, four more are skipped
    // before the signer's key ID. Refusing 0 keeps the mdlen - 1u below from wrapping to a huge
    // count.
    if (!body.byte(mdlen) || mdlen == 0 || !body.byte(klass)) {
      return RING_BAD_KEY;
    }
    // The rest of the digested material, then the signer's key ID.
    if (body.take(mdlen - 1u) == nullptr) {
      return RING_BAD_KEY;
    }
    const std::uint8_t* signer = body.take(KEYFRAGSIZE);
    if (signer == nullptr) {
      return RING_BAD_KEY;
    }
    if (sig_class != nullptr) {
      *sig_class = klass;
    }
    if (sig_key_id != nullptr) {
      std::copy(signer, signer + KEYFRAGSIZE, sig_key_id->begin());
    }
    return 0;
  }
  if (t == TAG_TRUST) {
    if (length != 1) {
      return RING_BAD_LENGTH;
    }
    if (trust != nullptr) {
      *trust = buf.data()[0];
    }
    return 0;
  }
  if (!is_key_packet_tag(t)) {
    return 0;  // comment
  }

  if (n != nullptr) {
    // n may be of any supported size, so the precision is opened to the maximum first;
    // parse_key_integers then narrows it to n. When n is not requested, the caller's precision
    // stays untouched.
    precision_guard::set_for_caller(max_units);
  }
  std::uint8_t version = 0;
  if (!body.byte(version)) {
    return RING_BAD_KEY;
  }
  if (version != 2 && version != 3) {
    print_unsupported();
    return RING_UNSUPPORTED;
  }
  std::uint32_t time = 0;
  std::uint16_t days = 0;
  std::uint8_t algorithm = 0;
  if (!body.be32(time) || !body.be16(days) || !body.byte(algorithm)) {
    return RING_BAD_KEY;
  }
  // Stored ahead of the algorithm test, so creation time and validity are available even for a key
  // reported as unsupported.
  if (timestamp != nullptr) {
    *timestamp = time;
  }
  if (validity != nullptr) {
    *validity = days;
  }
  if (algorithm != 1) {
    print_unsupported();
    return RING_UNSUPPORTED;
  }
  if (n == nullptr) {
    return 0;
  }
  const int rc = parse_key_integers(body, t, cfb, n, e, d, p, q, u);
  if (rc != 0 && t == TAG_SECRET_KEY) {
    // Some secret integers may have been stored before the failure, possibly garbage from a wrong
    // pass phrase; none of them may reach the caller. n and e are left as read.
    zero_secret(d, p, q, u);
  }
  return rc;
}

// ---------------------------------------------------------------- writing a key

int load_mpi_field(unit* x, std::FILE* in, bool adjust, cfb_context* cfb,
                   std::uint16_t& secret_checksum) {
  wiped<std::array<std::uint8_t, MAX_EXTERNAL>> ext;
  if (std::fread(ext->data(), 1, 2, in) != 2) {
    return -1;
  }
  // The count is big-endian bits rounded up to bytes: 04 00 means 1024 bits, so 128 bytes follow.
  // It is checked against the buffer before the second read.
  const std::size_t count = ((std::size_t{(*ext)[0]} << 8 | (*ext)[1]) + 7) / 8;
  if (count > MAX_EXTERNAL - 2 || std::fread(ext->data() + 2, 1, count, in) != count) {
    return -1;
  }
  // The cursor spans exactly this one integer, which lets parse_mpi do the deciphering, summing
  // and precision change just as for a whole packet.
  body_reader body(std::span<std::uint8_t>(ext->data(), 2 + count));
  return parse_mpi(x, body, adjust, cfb, secret_checksum);
}

void store_mpi_field(const unit* x, std::FILE* out, cfb_context* cfb,
                     std::uint16_t& secret_checksum) {
  wiped<std::array<std::uint8_t, MAX_EXTERNAL>> ext;
  const int count = big_to_external(ext->data(), x);
  const auto size = static_cast<std::size_t>(count);
  // Must come before the encryption, which overwrites the value bytes in place, because the
  // checksum is defined over the clear bytes.
  secret_checksum = static_cast<std::uint16_t>(secret_checksum + byte_sum(ext->data(), size + 2));
  if (cfb != nullptr) {
    cfb_resync(*cfb);
    cfb_encrypt(*cfb, ext->data() + 2, ext->data() + 2, size);
  }
  std::fwrite(ext->data(), 1, size + 2, out);
}

int save_key_to_file(const std::string& name, cfb_context* cfb, std::uint32_t timestamp,
                     std::uint16_t validity, const std::uint8_t* userid, const unit* n,
                     const unit* e, const unit* d, const unit* p, const unit* q, const unit* u) {
  file_ptr out = open_stage_stream(name, "wb");
  if (!out) {
    msgf_errno(errno, "\n\aUnable to create key file '%s'.\n", name.c_str());
    return -1;
  }
  std::FILE* f = out.get();
  auto bytes = [](const unit* x) {
    return static_cast<std::uint32_t>((big_bit_length(x) + 7) / 8);
  };
  // The 12 bytes are version 1, time 4, validity 2, algorithm 1 and two bit counts of 2 each. With
  // a 1024-bit n and a 17-bit e the length is 12 + 128 + 3 = 143; tag and length field are not
  // counted.
  std::uint32_t length = 12 + bytes(n) + bytes(e);
  if (d != nullptr) {
    // The 11 bytes are the cipher byte, four bit counts of 2 each and the 2-byte checksum; an
    // enciphered key adds its 8-byte random prefix. Any change to what is written below must be
    // matched here.
    length += 11 + bytes(d) + bytes(p) + bytes(q) + bytes(u) + (cfb != nullptr ? 8u : 0u);
  }
  // Key packets always carry the 2-byte length form.
  std::uint8_t head[11];
  head[0] = d != nullptr ? TAG_SECRET_KEY : TAG_PUBLIC_KEY;
  put_be16(static_cast<std::uint16_t>(length), head + 1);
  head[3] = settings.packet_version_byte;
  put_be32(timestamp, head + 4);
  put_be16(validity, head + 8);
  head[10] = 1;
  std::fwrite(head, 1, sizeof head, f);
  std::uint16_t public_sum = 0;  // only the secret integers are summed
  store_mpi_field(n, f, nullptr, public_sum);
  store_mpi_field(e, f, nullptr, public_sum);
  if (d != nullptr) {
    std::fputc(cfb != nullptr ? 1 : 0, f);
    if (cfb != nullptr) {
      wiped<std::array<std::uint8_t, 8>> prime;
      for (auto& b : *prime) {
        b = true_rand_byte();
      }
      // Has to run before the integers are stored, on the same context, since the reader deciphers
      // these 8 bytes first to reach the same cipher state.
      cfb_encrypt(*cfb, prime->data(), prime->data(), prime->size());
      std::fwrite(prime->data(), 1, prime->size(), f);
    }
    std::uint16_t secret_checksum = 0;
    for (const unit* x : {d, p, q, u}) {
      store_mpi_field(x, f, cfb, secret_checksum);
    }
    // Written in clear, high byte first, after u, where the reader's be16 expects it.
    std::fputc(secret_checksum >> 8, f);
    std::fputc(secret_checksum & 0xFF, f);
  } else {
    // This one sits between key and user ID and is the owner trust; the second trust packet below
    // follows the user ID. A secret key gets neither.
    put_trust_packet(f, 0x87);
  }
  std::fputc(TAG_USER_ID, f);
  std::fputc(userid[0], f);
  std::fwrite(userid + 1, 1, userid[0], f);
  if (d == nullptr) {
    put_trust_packet(f, 0x03);
  }
  // No write above checks its own result, so this single call, made while the stream is still
  // open, decides between success and -1.
  if (check_write_error(f) != 0) {
    return -1;
  }
  out.reset();
  if (settings.verbose_mode) {
    msgf("%d-bit %s key written to file '%s'.\n", static_cast<int>(big_bit_length(n)),
         d != nullptr ? "secret" : "public", name.c_str());
  }
  return 0;
}

// ---------------------------------------------------------------- revocation test

int key_has_compromise_cert(std::FILE* in) {
  const long start = std::ftell(in);
  // Each return after this point goes through here, so the stream is put back at the key packet
  // whatever was found.
  auto answer = [&](int result) {
    std::fseek(in, start, SEEK_SET);
    return result;
  };
  std::uint8_t tag = 0;
  if (skip_ring_packet(in, &tag) != 0) {
    return answer(-1);
  }
  if (!is_key_packet_tag(tag)) {
    return answer(0);
  }
  const long after_key = std::ftell(in);
  if (skip_ring_packet(in, &tag) != 0 || tag != TAG_TRUST) {
    // Either there was no trust packet or it could not be read; going back lets the next byte be
    // examined as a possible signature tag.
    std::fseek(in, after_key, SEEK_SET);
  }
  const int c = std::fgetc(in);
  if (c == EOF || !is_signature_tag(static_cast<std::uint8_t>(c))) {
    return answer(0);
  }
  std::uint32_t length = 0;
  // At least three body bytes are needed, as the class is the third, after version and digested
  // length.
  if (read_packet_length(static_cast<std::uint8_t>(c), in, length) != LENGTH_OK ||
      length > MAX_COMPROMISE_CERT || length < 3) {
    return answer(-1);
  }
  std::uint8_t fields[3];
  if (std::fread(fields, 1, 3, in) != 3) {
    return answer(-1);
  }
  return answer(fields[2] == SIG_KEY_COMPROMISE ? 1 : 0);
}

}  // namespace qex
