#pragma once
// Session key blocks made by hand, for the tests of how a message with a bad block is
// refused: the block a message carries is opened with the recipient's secret key, and
// blocks of any layout are enciphered for that key and put in its session key packet.
//
//   const auto m = qex::test::split_message(read_string("letter.qex"));
//   const bytes d = qex::test::open_session_block(alice, m.session_packet);  // 19 bytes
//   for (const auto& b : qex::test::bad_session_blocks(alice, d)) { ... }
//   write_string("bad.qex", qex::test::session_packet(alice, b.block) + m.rest);

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/mpi.h"
#include "keys/keyring.h"
#include "support/test_keys.h"

namespace qex::test {

using block_bytes = std::vector<std::uint8_t>;

// A message for one recipient: its session key packet and everything after it.
struct split_message_parts {
  std::string session_packet;
  std::string rest;
};

inline split_message_parts split_message(const std::string& message) {
  split_message_parts parts;
  if (message.size() < 3 || (static_cast<std::uint8_t>(message[0]) & 0x80) == 0) {
    ADD_FAILURE() << "not a packet file";
    return parts;
  }
  const std::size_t length_bytes = std::size_t{1} << (message[0] & 3);
  std::size_t length = 0;
  for (std::size_t i = 0; i < length_bytes; ++i) {
    length = length << 8 | static_cast<std::uint8_t>(message[1 + i]);
  }
  const std::size_t end = 1 + length_bytes + length;
  parts.session_packet = message.substr(0, end);
  parts.rest = message.substr(end);
  return parts;
}

// The modulus length of the key in bytes.
inline std::size_t block_size(const test_key& k) {
  precision_guard precision(max_units);
  return (big_bit_length(k.n.data()) + 7) / 8;
}

// The integer of the key's size whose bytes, most significant first, are block.
inline big_integer block_integer(const block_bytes& block) {
  big_integer m{};
  for (std::size_t j = 0; j < block.size(); ++j) {
    const std::size_t idx = block.size() - 1 - j;
    m[idx / 2] = static_cast<unit>(m[idx / 2] | (block[j] << (8 * (idx % 2))));
  }
  return m;
}

// The block carried by a session key packet for k (the whole block, k's size).
inline block_bytes open_session_block(const test_key& k, const std::string& packet) {
  precision_guard precision(max_units);
  const std::size_t kb = block_size(k);
  // tag, 2-byte length, version, 8-byte key ID, algorithm, then the integer.
  const std::size_t at = 1 + (std::size_t{1} << (packet[0] & 3)) + 1 + 8 + 1;
  big_integer c{};
  EXPECT_GE(big_from_external(c.data(), reinterpret_cast<const std::uint8_t*>(packet.data()) + at),
            0);
  precision.set((big_bit_length(k.n.data()) + 15) / 16);
  big_integer m{};
  EXPECT_EQ(big_mod_exp(m.data(), c.data(), k.d.data(), k.n.data()), 0);
  block_bytes block(kb);
  for (std::size_t j = 0; j < kb; ++j) {
    const std::size_t idx = kb - 1 - j;
    block[j] = static_cast<std::uint8_t>(m[idx / 2] >> (8 * (idx % 2)));
  }
  return block;
}

// A session key packet for k carrying the integer c.
inline std::string packet_with_integer(const test_key& k, const big_integer& c) {
  precision_guard precision(max_units);
  std::uint8_t external[2 + 2 * max_units];
  const int value_bytes = big_to_external(external, c.data());
  const key_id id = key_id_from_modulus(k.n.data());
  std::string body;
  body.push_back(3);
  body.append(id.begin(), id.end());
  body.push_back(1);
  body.append(reinterpret_cast<const char*>(external), static_cast<std::size_t>(2 + value_bytes));
  std::string packet;
  packet.push_back(static_cast<char>(0x85));
  packet.push_back(static_cast<char>(body.size() >> 8));
  packet.push_back(static_cast<char>(body.size() & 0xff));
  return packet + body;
}

// A session key packet for k carrying block (k's size) enciphered with k's public key.
inline std::string session_packet(const test_key& k, const block_bytes& block) {
  precision_guard precision((big_bit_length(k.n.data()) + 15) / 16);
  big_integer c{};
  EXPECT_EQ(big_mod_exp(c.data(), block_integer(block).data(), k.e.data(), k.n.data()), 0);
  return packet_with_integer(k, c);
}

// The current layout: 00 02, padding (non-zero), 00, data; the block has k's size.
inline block_bytes current_layout(std::size_t size, const block_bytes& data) {
  block_bytes b(size, 0x5D);
  b[0] = 0x00;
  b[1] = 0x02;
  b[size - data.size() - 1] = 0x00;
  std::copy(data.begin(), data.end(), b.end() - static_cast<long>(data.size()));
  return b;
}

// The older layout: 00, data, 00, padding (non-zero), 02.
inline block_bytes older_layout(std::size_t size, const block_bytes& data) {
  block_bytes b(size, 0x5D);
  b[0] = 0x00;
  std::copy(data.begin(), data.end(), b.begin() + 1);
  b[1 + data.size()] = 0x00;
  b[size - 1] = 0x02;
  return b;
}

// The 19 bytes of a session key block: algorithm 1, the key, the 16-bit sum of the key.
inline block_bytes session_data(const block_bytes& key16) {
  block_bytes d;
  d.push_back(1);
  d.insert(d.end(), key16.begin(), key16.end());
  unsigned sum = 0;
  for (const std::uint8_t b : key16) {
    sum += b;
  }
  d.push_back(static_cast<std::uint8_t>(sum >> 8));
  d.push_back(static_cast<std::uint8_t>(sum));
  return d;
}

struct bad_block {
  std::string what;
  std::string packet;  // the session key packet carrying it
};

// Session key packets for k whose blocks do not open to the key of the message's data,
// from the message's own block data (the 19 bytes): malformed in every way a block can
// be, or well formed with another key.
inline std::vector<bad_block> bad_session_blocks(const test_key& k, const block_bytes& data) {
  const std::size_t kb = block_size(k);
  std::vector<bad_block> bad;
  const auto add = [&](const std::string& what, const block_bytes& block) {
    bad.push_back({what, session_packet(k, block)});
  };
  {
    block_bytes b = current_layout(kb, data);
    b[1] = 0x01;
    add("block type 1", b);
  }
  {
    block_bytes b(kb, 0x77);
    b[0] = 0x00;
    b[1] = 0x02;
    add("no 00 after the padding", b);
  }
  {
    // Seven padding bytes: the data then runs from there to the end.
    block_bytes b = current_layout(kb, data);
    b[2 + 7] = 0x00;
    add("seven padding bytes", b);
  }
  {
    block_bytes longer = data;
    longer.insert(longer.begin(), 0x01);
    add("20 bytes of data", current_layout(kb, longer));
    add("18 bytes of data", current_layout(kb, block_bytes(data.begin() + 1, data.end())));
  }
  {
    block_bytes d = data;
    d[0] = 2;
    add("algorithm 2", current_layout(kb, d));
  }
  {
    block_bytes d = data;
    d[18] ^= 0x01;
    add("wrong sum", current_layout(kb, d));
    add("wrong sum, older layout", older_layout(kb, d));
  }
  {
    block_bytes other(data.begin() + 1, data.begin() + 17);
    other[0] ^= 0x80;
    add("another key", current_layout(kb, session_data(other)));
  }
  bad.push_back({"integer not below n", packet_with_integer(k, k.n)});
  return bad;
}

}  // namespace qex::test
