#pragma once
// Reading key rings the way a test looks at them: the packets one by one, the fields of
// key and signature packets, and whether a signature packet is a good RSA signature over
// given material, checked with the crypto primitives alone (MD5 of the material, the
// class and the time; the digest recovered from the signature with the signer's key).
//
//   auto packets = qex::test::ring_packets(home.read("pubring.qex"));
//   EXPECT_EQ(packets[1].tag, 0xB0);
//   auto key = qex::test::public_key_of(packets[0]);
//   EXPECT_TRUE(qex::test::signature_verifies(packets[4], packets[0].bytes + "Alice", key));

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"

namespace qex::test {

struct ring_packet {
  std::uint8_t tag = 0;
  std::size_t offset = 0;  // in the ring
  std::string bytes;       // the whole packet, header included
  std::string body;
};

// The ring's packets in order; a packet that runs past the end is a test failure and
// ends the list.
inline std::vector<ring_packet> ring_packets(const std::string& ring) {
  std::vector<ring_packet> packets;
  std::size_t at = 0;
  while (at < ring.size()) {
    ring_packet p;
    p.tag = static_cast<std::uint8_t>(ring[at]);
    p.offset = at;
    const std::size_t size_bytes = std::size_t{1} << (p.tag & 3);
    if ((p.tag & 3) == 3 || at + 1 + size_bytes > ring.size()) {
      ADD_FAILURE() << "no length at offset " << at;
      break;
    }
    std::size_t length = 0;
    for (std::size_t i = 0; i < size_bytes; ++i) {
      length = length << 8 | static_cast<std::uint8_t>(ring[at + 1 + i]);
    }
    const std::size_t header = 1 + size_bytes;
    if (at + header + length > ring.size()) {
      ADD_FAILURE() << "packet at offset " << at << " runs past the end";
      break;
    }
    p.bytes = ring.substr(at, header + length);
    p.body = ring.substr(at + header, length);
    packets.push_back(p);
    at += header + length;
  }
  return packets;
}

inline std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  }
  return v;
}

inline std::uint16_t be16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) << 8 |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

// The fields of a key packet (public or secret) that a test looks at.
struct key_fields {
  std::uint8_t version = 0;
  std::uint32_t created = 0;
  std::uint16_t validity = 0;
  std::uint8_t algorithm = 0;
  big_integer n{}, e{};
  std::size_t n_bits = 0;
  std::string key_id;       // the low 8 bytes of n, as they stand in n's external form
  std::size_t after_e = 0;  // offset in the body of what follows e
};

inline key_fields public_key_of(const ring_packet& packet) {
  key_fields k;
  const std::string& b = packet.body;
  if (b.size() < 12) {
    ADD_FAILURE() << "key packet too short";
    return k;
  }
  k.version = static_cast<std::uint8_t>(b[0]);
  k.created = be32(b, 1);
  k.validity = be16(b, 5);
  k.algorithm = static_cast<std::uint8_t>(b[7]);
  const precision_guard precision(max_units);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(b.data());
  std::size_t at = 8;
  k.n_bits = be16(b, at);
  const std::size_t n_len = (k.n_bits + 7) / 8;
  EXPECT_GE(big_from_external(k.n.data(), std::span(bytes + at, b.size() - at)), 0);
  k.key_id = b.substr(at + 2 + n_len - 8, 8);
  at += 2 + n_len;
  const std::size_t e_len = (be16(b, at) + 7) / 8;
  EXPECT_GE(big_from_external(k.e.data(), std::span(bytes + at, b.size() - at)), 0);
  k.after_e = at + 2 + e_len;
  return k;
}

struct signature_fields {
  std::uint8_t version = 0;
  std::uint8_t mdlen = 0;
  std::uint8_t sig_class = 0;
  std::uint32_t time = 0;
  std::string signer;  // 8 bytes
  std::uint8_t pk_algorithm = 0;
  std::uint8_t md_algorithm = 0;
  std::string check;    // 2 bytes
  std::string integer;  // external form
};

inline signature_fields signature_of(const ring_packet& packet) {
  signature_fields s;
  const std::string& b = packet.body;
  if (b.size() < 21) {
    ADD_FAILURE() << "signature packet too short";
    return s;
  }
  s.version = static_cast<std::uint8_t>(b[0]);
  s.mdlen = static_cast<std::uint8_t>(b[1]);
  s.sig_class = static_cast<std::uint8_t>(b[2]);
  s.time = be32(b, 3);
  s.signer = b.substr(7, 8);
  s.pk_algorithm = static_cast<std::uint8_t>(b[15]);
  s.md_algorithm = static_cast<std::uint8_t>(b[16]);
  s.check = b.substr(17, 2);
  s.integer = b.substr(19);
  return s;
}

// True when the signature packet holds a good signature of the key over the material,
// its class and its time (the digest behind the MD5 prefix, the check bytes its first
// two bytes).
inline bool signature_verifies(const ring_packet& packet, const std::string& material,
                               const key_fields& signer) {
  const signature_fields s = signature_of(packet);
  md5_context ctx;
  md5_init(ctx);
  md5_update(ctx, material.data(), material.size());
  const std::string trailer = packet.body.substr(2, 5);
  md5_update(ctx, trailer.data(), trailer.size());
  std::array<std::uint8_t, 16> digest{};
  md5_final(digest.data(), ctx);

  precision_guard precision(max_units);
  big_integer sig{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.integer.data());
  if (big_from_external(sig.data(), std::span(bytes, s.integer.size())) < 0) {
    return false;
  }
  precision.set((signer.n_bits + 15) / 16 + 1);
  std::array<std::uint8_t, 2 * max_units> recovered{};
  const int length = rsa_recover_block(recovered, sig.data(), signer.e.data(), signer.n.data());
  precision.set(max_units);
  return length == 16 && std::equal(digest.begin(), digest.end(), recovered.begin()) &&
         static_cast<std::uint8_t>(s.check[0]) == digest[0] &&
         static_cast<std::uint8_t>(s.check[1]) == digest[1];
}

}  // namespace qex::test
