#pragma once
// Public rings assembled packet by packet for the listing, checking and trust tests:
// key packets from the program's key writer, trust packets from its trust writer, and
// certifications signed for real (MD5 and the RSA signature block, laid out here
// independently of the program's signing code) or with a meaningless signature where
// only the signer's key ID matters (the trust passes never verify).
//
//   qex::test::ring_builder ring(home.file("pubring.qex"));
//   ring.key(alice, 0x87).userid("Alice <a@x>", 0x03).cert(bob, 0x10, 0x40);
//   auto carol = qex::test::fake_key("Carol");          // any modulus will do
//   ring.key(carol, 0x06).userid("Carol", 0).fake_cert(alice.id(), 0x10, 0x40);

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "keys/keyring.h"
#include "support/test_keys.h"

namespace qex::test {

// The key ID of a test key.
inline key_id id_of(const test_key& k) {
  precision_guard::set_for_caller(max_units);
  precision_guard::set_for_caller((big_bit_length(k.n.data()) + 15) / 16);
  const key_id id = key_id_from_modulus(k.n.data());
  precision_guard::set_for_caller(max_units);
  return id;
}

// A key with a modulus made from the name (512 bits, odd, top bit set) and e = 17: a
// public key for rings whose certifications are never verified. Its secret integers
// are meaningless but let it stand on a secret ring.
inline test_key fake_key(const std::string& name, std::uint32_t created = 700000000,
                         std::uint16_t validity = 0) {
  test_key k;
  std::uint8_t ext[2 + 64] = {0x02, 0x00};
  for (std::size_t block = 0; block < 4; ++block) {
    md5_context ctx;
    md5_init(ctx);
    md5_update(ctx, name.data(), name.size());
    const std::uint8_t b = static_cast<std::uint8_t>(block);
    md5_update(ctx, &b, 1);
    md5_final(ext + 2 + 16 * block, ctx);
  }
  ext[2] |= 0x80;
  ext[sizeof ext - 1] |= 0x01;
  precision_guard::set_for_caller(max_units);
  EXPECT_GE(big_from_external(k.n.data(), ext), 0);
  big_init(k.e.data(), 17);
  big_init(k.d.data(), 3);
  big_init(k.p.data(), 5);
  big_init(k.q.data(), 7);
  big_init(k.u.data(), 11);
  k.userid = name;
  k.created = created;
  k.validity = validity;
  return k;
}

// The packets of a key as the program writes them for a new key: only its key packet
// (tag, length and body).
inline std::string key_packet_of(const test_key& k, const std::string& scratch) {
  std::uint8_t uid[USERID_BUFFER_SIZE] = {};
  set_userid(uid, k.userid);
  precision_guard::set_for_caller(max_units);
  precision_guard::set_for_caller((big_bit_length(k.n.data()) + 15) / 16);
  const int r = save_key_to_file(scratch, nullptr, k.created, k.validity, uid, k.n.data(),
                                 k.e.data(), nullptr, nullptr, nullptr, nullptr);
  precision_guard::set_for_caller(max_units);
  EXPECT_EQ(r, 0);
  const std::string all = read_string(scratch);
  std::remove(scratch.c_str());
  const std::size_t length =
      3 + (std::size_t{static_cast<std::uint8_t>(all[1])} << 8 | static_cast<std::uint8_t>(all[2]));
  return all.substr(0, length);
}

class ring_builder {
 public:
  explicit ring_builder(std::string path) : m_path(std::move(path)) { write_string(m_path, ""); }

  // The key packet and its owner trust packet.
  ring_builder& key(const test_key& k, std::uint8_t owner_trust) {
    m_key_packet = key_packet_of(k, m_path + ".key");
    append_string(m_path, m_key_packet);
    return trust(owner_trust);
  }
  // A key packet without a trust packet (as on a secret ring or a damaged public one).
  ring_builder& bare_key(const test_key& k) {
    m_key_packet = key_packet_of(k, m_path + ".key");
    append_string(m_path, m_key_packet);
    return *this;
  }
  ring_builder& userid(const std::string& text, std::uint8_t validity_trust) {
    return bare_userid(text).trust(validity_trust);
  }
  ring_builder& bare_userid(const std::string& text) {
    m_userid = text;
    std::string p{static_cast<char>(TAG_USER_ID), static_cast<char>(text.size())};
    append_string(m_path, p + text);
    return *this;
  }
  ring_builder& trust(std::uint8_t byte) {
    std::FILE* f = std::fopen(m_path.c_str(), "ab");
    put_trust_packet(f, byte);
    std::fclose(f);
    return *this;
  }
  // A certification of the last key and user ID (none for class 0x20) by signer, made
  // at time (0: a day after the signer's creation), followed by its trust packet.
  ring_builder& cert(const test_key& signer, std::uint8_t sig_class, std::uint8_t trust_byte,
                     std::uint32_t time = 0) {
    return bare_cert(signer, sig_class, time).trust(trust_byte);
  }
  ring_builder& bare_cert(const test_key& signer, std::uint8_t sig_class, std::uint32_t time = 0) {
    append_string(m_path, certification(signer, sig_class, time));
    return *this;
  }
  // A key compromise certificate for the last key, signed by that key (its owner).
  ring_builder& compromise(const test_key& owner) { return bare_cert(owner, 0x20); }
  // A certification naming signer whose signature is no signature at all.
  ring_builder& fake_cert(const key_id& signer, std::uint8_t sig_class, std::uint8_t trust_byte) {
    std::string body{3, 5, static_cast<char>(sig_class), 0x2a, 0, 0, 0};
    body.append(reinterpret_cast<const char*>(signer.data()), signer.size());
    body += std::string("\x01\x01\xAB\xCD\x00\x08\x7F", 7);
    std::string p{static_cast<char>(0x89), 0, static_cast<char>(body.size())};
    append_string(m_path, p + body);
    return trust(trust_byte);
  }
  ring_builder& raw(const std::string& bytes) {
    append_string(m_path, bytes);
    return *this;
  }

  // The certification packet as it would be appended now.
  std::string certification(const test_key& signer, std::uint8_t sig_class,
                            std::uint32_t time = 0) const {
    const std::uint32_t t = time != 0 ? time : signer.created + 86400;
    std::uint8_t trailer[5] = {sig_class, static_cast<std::uint8_t>(t >> 24),
                               static_cast<std::uint8_t>(t >> 16),
                               static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t)};
    md5_context ctx;
    md5_init(ctx);
    md5_update(ctx, m_key_packet.data(), m_key_packet.size());
    if (sig_class != 0x20) {
      md5_update(ctx, m_userid.data(), m_userid.size());
    }
    md5_update(ctx, trailer, sizeof trailer);
    std::uint8_t digest[16];
    md5_final(digest, ctx);

    precision_guard::set_for_caller(max_units);
    precision_guard::set_for_caller((big_bit_length(signer.n.data()) + 15) / 16);
    big_integer signature{};
    EXPECT_EQ(
        rsa_sign_block(signature.data(), digest, sizeof digest, signer.e.data(), signer.d.data(),
                       signer.p.data(), signer.q.data(), signer.u.data(), signer.n.data()),
        0);
    std::uint8_t ext[2 + 2 * max_units];
    const int value_bytes = big_to_external(ext, signature.data());
    const key_id id = key_id_from_modulus(signer.n.data());
    precision_guard::set_for_caller(max_units);

    std::string body{3, 5};
    body.append(reinterpret_cast<const char*>(trailer), sizeof trailer);
    body.append(reinterpret_cast<const char*>(id.data()), id.size());
    body += {1, 1, static_cast<char>(digest[0]), static_cast<char>(digest[1])};
    body.append(reinterpret_cast<const char*>(ext), static_cast<std::size_t>(2 + value_bytes));
    std::string p{static_cast<char>(0x89), static_cast<char>(body.size() >> 8),
                  static_cast<char>(body.size() & 0xff)};
    return p + body;
  }

  std::size_t size() const { return read_string(m_path).size(); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_key_packet;
  std::string m_userid;
};

// The packets of a file, split by their tags and length fields alone.
struct raw_packet {
  std::uint8_t tag = 0;
  std::size_t offset = 0;  // where the packet starts
  std::string body;
};

inline std::vector<raw_packet> split_packets(const std::string& data) {
  std::vector<raw_packet> packets;
  std::size_t at = 0;
  while (at < data.size()) {
    raw_packet p;
    p.offset = at;
    p.tag = static_cast<std::uint8_t>(data[at]);
    const std::size_t fields = std::size_t{1} << (p.tag & 3);  // 1, 2 or 4 length bytes
    std::size_t length = 0;
    for (std::size_t i = 0; i < fields && at + 1 + i < data.size(); ++i) {
      length = length << 8 | static_cast<std::uint8_t>(data[at + 1 + i]);
    }
    p.body = data.substr(at + 1 + fields, length);
    at += 1 + fields + length;
    packets.push_back(std::move(p));
  }
  return packets;
}

// The bytes of every trust packet of a ring file, in ring order.
inline std::vector<int> trust_bytes_of(const std::string& path) {
  std::vector<int> bytes;
  for (const raw_packet& p : split_packets(read_string(path))) {
    if (p.tag == 0xB0 && p.body.size() == 1) {
      bytes.push_back(static_cast<std::uint8_t>(p.body[0]));
    }
  }
  return bytes;
}

// A secret ring holding the keys in clear (only their n and e matter to maintenance).
inline void write_secret_ring(const std::string& path, const std::vector<test_key>& keys) {
  write_string(path, "");
  for (const test_key& k : keys) {
    append_secret(path, k);
  }
}

}  // namespace qex::test
