// Public-key encryption and decryption in process: messages for one and several
// recipients opened with each recipient's secret ring, the session key packets as
// written, the recipient choices (partners, validity, duplicates, the user's own key)
// and the failures of decryption.

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process_state.h"
#include "crypto/idea_cfb.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "keys/keyring.h"
#include "message/conventional.h"
#include "message/message_home.h"
#include "message/pk_decrypt.h"
#include "message/pk_encrypt.h"
#include "support/session_blocks.h"

namespace qex {
namespace {

using test::make_key;
using ::testing::HasSubstr;
using ::testing::Not;

struct session_packet {
  std::uint8_t tag;
  std::size_t body_length;
  std::uint8_t version;
  std::string key_id;
  std::size_t integer_bytes;
};

// The session key packets at the start of a message.
std::vector<session_packet> session_packets(const std::string& m) {
  std::vector<session_packet> found;
  std::size_t at = 0;
  while (at + 2 < m.size() && static_cast<std::uint8_t>(m[at]) == 0x84) {
    session_packet p{};
    p.tag = static_cast<std::uint8_t>(m[at]);
    p.body_length = static_cast<std::uint8_t>(m[at + 1]);
    p.version = static_cast<std::uint8_t>(m[at + 2]);
    p.key_id = m.substr(at + 3, 8);
    const std::size_t bits =
        static_cast<std::uint8_t>(m[at + 12]) << 8 | static_cast<std::uint8_t>(m[at + 13]);
    p.integer_bytes = (bits + 7) / 8;
    found.push_back(p);
    at += 2 + p.body_length;
  }
  return found;
}

std::string id_of(const test::test_key& k) {
  const key_id id = key_id_from_modulus(k.n.data());
  return std::string(id.begin(), id.end());
}

class pk_test : public test::message_home {
 protected:
  void SetUp() override {
    message_home::SetUp();
    for (const char* name :
         {"Alice <alice@example.org>", "Bob <bob@example.org>", "Carol <carol@example.org>"}) {
      keys.push_back(make_key(512, name));
      test::append_public(settings.pubring, keys.back());
    }
    plain =
        "\xac\x0d"
        "b\x04name\0\0\0\0abc";
    for (int i = 0; i < 2000; ++i) {
      plain.push_back(static_cast<char>(i * 7));
    }
    test::write_string(file("plain"), plain);
  }

  int encrypt(const std::vector<std::string>& to, bool compress = false) {
    return encryptfile(to, file("plain").c_str(), file("msg.qex").c_str(), compress);
  }

  // Decrypts msg.qex with a secret ring holding only k.
  int decrypt_with(const test::test_key& k, const std::string& msg = "msg.qex") {
    mutable_settings().secring = file("sec-" + std::to_string(ring_count++) + ".qex");
    test::append_secret(settings.secring, k);
    return decryptfile(file(msg).c_str(), file("out").c_str());
  }

  std::vector<test::test_key> keys;
  std::string plain;
  int ring_count = 0;
};

TEST_F(pk_test, one_and_three_recipients_each_decrypt) {
  for (const std::vector<std::string>& to :
       {std::vector<std::string>{"bob"}, std::vector<std::string>{"alice", "bob", "carol"}}) {
    ASSERT_EQ(encrypt(to), 0) << messages();
    const std::string m = test::read_string(file("msg.qex"));
    const auto packets = session_packets(m);
    ASSERT_EQ(packets.size(), to.size());
    for (std::size_t i = 0; i < to.size(); ++i) {
      const auto& k = to.size() == 1 ? keys[1] : keys[i];
      EXPECT_EQ(packets[i].key_id, id_of(k));
      EXPECT_EQ(packets[i].version, 3);
      EXPECT_EQ(packets[i].body_length, 12 + packets[i].integer_bytes);
      EXPECT_LE(packets[i].integer_bytes, 64u);
      std::remove(file("out").c_str());
      messages();
      EXPECT_EQ(decrypt_with(k), 1) << messages();
      EXPECT_EQ(test::read_string(file("out")), plain);
    }
  }
}

TEST_F(pk_test, compressed_message_holds_a_compressed_packet) {
  ASSERT_EQ(encrypt({"alice"}, true), 0);
  ASSERT_EQ(decrypt_with(keys[0]), 1);
  const std::string inner = test::read_string(file("out"));
  ASSERT_GE(inner.size(), 2u);
  EXPECT_EQ(static_cast<std::uint8_t>(inner[0]), 0xa3);
  EXPECT_EQ(inner[1], 1);
}

TEST_F(pk_test, recipient_choices) {
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  auto expired = make_key(512, "Old <old@example.org>", now - 30 * 86400, 2);
  auto future = make_key(512, "Later <later@example.org>", now + 30 * 86400, 0);
  auto sign_only = make_key(512, "Fred <fred@example.org> (SIGN)");
  auto encr_partner = make_key(512, "Fred <fred@example.org> (ENCR)");
  auto tiny = make_key(248, "Tiny <tiny@example.org>");
  for (const auto& k : {expired, future, sign_only, encr_partner, tiny}) {
    test::append_public(settings.pubring, k);
  }
  struct choice_case {
    std::vector<std::string> to;
    std::vector<std::string> packets;
    std::vector<std::string> said;
  };
  const std::vector<choice_case> cases = {
      {{"alice", "ALICE", "alice@example"}, {id_of(keys[0])}, {}},
      {{"nobody", "bob"},
       {id_of(keys[1])},
       {"Cannot find the public key matching userid 'nobody'\nThis user will not be able to "
        "decrypt this message.\n"}},
      {{"old", "later", "carol"},
       {id_of(keys[2])},
       {"The key for the userid 'old' is not valid, skipped.\n",
        "The key for the userid 'later' is not valid, skipped.\n"}},
      {{"fred"},
       {id_of(encr_partner)},
       {"The key for the userid 'fred' is SIGN only.\nI'll try the corresponding ENCR key.\n"}},
      {{"tiny", "bob"},
       {id_of(keys[1])},
       {"RSA key length must be at least 256 bits.\n", "Skipping userid tiny\n"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(encrypt(c.to), 0) << c.to[0];
    const std::string said = messages();
    const auto packets = session_packets(test::read_string(file("msg.qex")));
    ASSERT_EQ(packets.size(), c.packets.size()) << c.to[0];
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].key_id, c.packets[i]) << c.to[0];
    }
    for (const auto& s : c.said) {
      EXPECT_THAT(said, HasSubstr(s));
    }
  }
  // Nobody left: the encryption fails.
  EXPECT_EQ(encrypt({"old", "nobody"}), -1);
  EXPECT_EQ(encrypt({}), -1);
  EXPECT_EQ(encrypt({"", "alice"}), -1);
}

TEST_F(pk_test, partner_is_looked_for_once) {
  // The ENCR search text finds another SIGN-only key: it is used as it is.
  auto first = make_key(512, "Gus SIGN <gus@example.org> (SIGN)");
  auto second = make_key(512, "Gus ENCR <gus@example.org> (SIGN)");
  test::append_public(settings.pubring, first);
  test::append_public(settings.pubring, second);
  ASSERT_EQ(encrypt({"gus sign"}), 0);
  const auto packets = session_packets(test::read_string(file("msg.qex")));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].key_id, id_of(second));
}

TEST_F(pk_test, encrypt_to_self_comes_last_and_once) {
  mutable_settings().encrypttoself = true;
  test::append_secret(settings.secring, keys[2]);
  ASSERT_EQ(encrypt({"alice"}), 0);
  auto packets = session_packets(test::read_string(file("msg.qex")));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].key_id, id_of(keys[2]));
  EXPECT_EQ(settings.myetsid, "");  // looked up for the message, the setting left alone
  ASSERT_EQ(encrypt({"carol", "alice"}), 0);
  packets = session_packets(test::read_string(file("msg.qex")));
  EXPECT_EQ(packets.size(), 2u);
}

// The keys already used in a message are the caller's list: a key in it gets no second
// packet, a new one is added, and another message's list starts empty.
TEST_F(pk_test, encrypt_to_recipient_skips_the_keys_of_its_list) {
  // Algorithm 1, the key bytes 2 to 17 and their sum.
  const std::uint8_t block[19] = {1,  2,  3,  4,  5,  6,  7,  8, 9,  10,
                                  11, 12, 13, 14, 15, 16, 17, 0, 152};
  const file_ptr out(std::tmpfile());
  std::vector<key_id> used;
  EXPECT_EQ(encrypt_to_recipient(out.get(), "alice", block, sizeof block, 0, used), 1);
  const long after_alice = std::ftell(out.get());
  EXPECT_EQ(encrypt_to_recipient(out.get(), "ALICE", block, sizeof block, 1, used), 1);
  EXPECT_EQ(std::ftell(out.get()), after_alice);
  EXPECT_EQ(encrypt_to_recipient(out.get(), "bob", block, sizeof block, 1, used), 2);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0], key_id_from_modulus(keys[0].n.data()));
  EXPECT_EQ(used[1], key_id_from_modulus(keys[1].n.data()));
  const auto packets = session_packets(test::stream_contents(out.get()));
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].key_id, id_of(keys[0]));
  EXPECT_EQ(packets[1].key_id, id_of(keys[1]));

  const file_ptr next_message(std::tmpfile());
  std::vector<key_id> fresh;
  EXPECT_EQ(encrypt_to_recipient(next_message.get(), "alice", block, sizeof block, 0, fresh), 1);
  EXPECT_EQ(session_packets(test::stream_contents(next_message.get())).size(), 1u);
}

TEST_F(pk_test, decryption_reactions) {
  ASSERT_EQ(encrypt({"alice", "bob", "carol"}), 0);
  messages();
  // A key the message is not for: the recipients are named, last packet first.
  EXPECT_EQ(decrypt_with(make_key(512, "Stranger <s@example.org>")), -1);
  std::string said = messages();
  EXPECT_THAT(said, HasSubstr("\nThis message can only be read by:\n"));
  EXPECT_THAT(said, HasSubstr("You do not have the secret key needed to decrypt this file."));
  const std::size_t carol = said.find("Carol <carol@example.org>");
  const std::size_t alice = said.find("Alice <alice@example.org>");
  ASSERT_NE(carol, std::string::npos) << said;
  ASSERT_NE(alice, std::string::npos);
  EXPECT_LT(carol, alice);

  // Unknown to the public ring too: named by key ID.
  std::remove(settings.pubring.c_str());
  test::append_public(settings.pubring, keys[0]);
  EXPECT_EQ(decrypt_with(make_key(512, "Stranger <s@example.org>")), -1);
  said = messages();
  EXPECT_THAT(said, HasSubstr(std::string("  keyID: ") + modulus_id_text(keys[1].n.data()).data()));

  // The user's own key out of its validity is not used.
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  auto old_bob = make_key(512, "Bob <bob@example.org>", now - 30 * 86400, 2);
  EXPECT_EQ(decrypt_with(old_bob), -1);
  said = messages();
  EXPECT_THAT(said, HasSubstr(std::string("Key ID ") + modulus_id_text(keys[1].n.data()).data() +
                              " is not valid.\n"));
  // Nor one made in the future.
  auto future_bob = make_key(512, "Bob <bob@example.org>", now + 30 * 86400, 0);
  EXPECT_EQ(decrypt_with(future_bob), -1);
  said = messages();
  EXPECT_THAT(said, HasSubstr(std::string("Key ID ") + modulus_id_text(keys[1].n.data()).data() +
                              " is not valid.\n"));
  EXPECT_THAT(said, HasSubstr("You do not have the secret key needed to decrypt this file."));

  // A signing-only key protests and decrypts.
  auto sign_carol = keys[2];
  sign_carol.userid = "Carol <carol@example.org> (SIGN)";
  EXPECT_EQ(decrypt_with(sign_carol), 1);
  EXPECT_THAT(messages(), HasSubstr(" is SIGN only. (protest against decryption)\n"));
  EXPECT_EQ(test::read_string(file("out")), plain);

  // With verbose mode the recipients are listed after a good decryption too.
  mutable_settings().verbose_mode = true;
  EXPECT_EQ(decrypt_with(keys[0]), 1);
  EXPECT_THAT(messages(), HasSubstr("\nRecipients:\n"));
}

TEST_F(pk_test, damaged_messages_fail) {
  ASSERT_EQ(encrypt({"alice"}), 0);
  const std::string good = test::read_string(file("msg.qex"));
  const std::size_t first = 2 + static_cast<std::uint8_t>(good[1]);
  struct damage_case {
    std::string message;
    const char* said;
  };
  std::string v4 = good;
  v4[2] = 4;
  std::string block = good;
  block[20] = static_cast<char>(block[20] ^ 0x55);
  std::string data = good;
  data[data.size() - 5] = static_cast<char>(data[data.size() - 5] ^ 1);
  std::string prefix = good;
  prefix[first + 7] = static_cast<char>(prefix[first + 7] ^ 1);
  const std::vector<damage_case> cases = {
      {v4, "Unsupported packet format"},
      {block, "RSA-decrypted block is corrupted."},
      {good.substr(0, 30), "is not a cipher file."},
      {good.substr(0, first), "is not a cipher file."},
      {good.substr(0, first) + "\xa8", "Bad or missing CTB_CKE byte."},
      // The prefix's check bytes disagree: told as a wrong key, like a bad block.
      {prefix, "RSA-decrypted block is corrupted."},
      {"plain text", "is not a cipher file."},
  };
  for (const auto& c : cases) {
    test::write_string(file("bad.qex"), c.message);
    messages();
    EXPECT_LT(decrypt_with(keys[0], "bad.qex"), 0) << c.said;
    EXPECT_THAT(messages(), HasSubstr(c.said));
  }
  // A damaged data byte behind an intact prefix is not detected here; the layers
  // after it (compressed or literal packets, signatures) are what notice it.
  test::write_string(file("bad.qex"), data);
  EXPECT_EQ(decrypt_with(keys[0], "bad.qex"), 1);
}

TEST_F(pk_test, recipients_with_keys_of_different_sizes_each_decrypt) {
  // The packet for the larger key is read after the smaller key was taken, and before.
  const auto erin = make_key(768, "Erin <erin@example.org>");
  test::append_public(settings.pubring, erin);
  for (const std::vector<std::string>& to :
       {std::vector<std::string>{"alice", "erin"}, std::vector<std::string>{"erin", "alice"}}) {
    ASSERT_EQ(encrypt(to), 0) << messages();
    for (const test::test_key* k : std::vector<const test::test_key*>{&keys[0], &erin}) {
      std::remove(file("out").c_str());
      messages();
      EXPECT_EQ(decrypt_with(*k), 1) << to[0] << " first, as " << k->userid << "\n" << messages();
      EXPECT_TRUE(test::read_string(file("out")) == plain) << to[0] << " first, as " << k->userid;
    }
  }
}

TEST_F(pk_test, session_key_packet_length_must_match_its_fields) {
  ASSERT_EQ(encrypt({"alice", "bob"}), 0);
  const std::string good = test::read_string(file("msg.qex"));
  const std::size_t second = 2 + static_cast<std::uint8_t>(good[1]);
  for (const std::size_t at : {std::size_t{1}, second + 1}) {
    for (const int change : {-1, 1, 40}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] + change);
      test::write_string(file("bad.qex"), bad);
      std::remove(file("out").c_str());
      messages();
      EXPECT_EQ(decrypt_with(keys[0], "bad.qex"), -1) << "at " << at << " change " << change;
      EXPECT_THAT(messages(), HasSubstr("is not a cipher file.")) << "at " << at;
    }
  }
}

// Every session key block that does not open to the data's key gets one answer, after
// the same work: the data is deciphered (with a random key) and fails its check. The
// block's own layout, the older layout and the message's data show through nowhere.
TEST_F(pk_test, every_bad_session_key_block_gets_one_answer) {
  const auto& k = keys[0];
  ASSERT_EQ(encrypt({"alice"}), 0);
  const auto m = test::split_message(test::read_string(file("msg.qex")));
  const test::block_bytes block = test::open_session_block(k, m.session_packet);
  const test::block_bytes data(block.end() - 19, block.end());
  const std::size_t kb = test::block_size(k);
  // The message's own key in either layout opens it.
  for (const auto& good : {test::current_layout(kb, data), test::older_layout(kb, data)}) {
    test::write_string(file("good.qex"), test::session_packet(k, good) + m.rest);
    messages();
    EXPECT_EQ(decrypt_with(k, "good.qex"), 1) << messages();
    EXPECT_EQ(test::read_string(file("out")), plain);
  }
  auto bad = test::bad_session_blocks(k, data);
  {
    // A block of 10 bytes of data, too short to hold the algorithm, the key and its sum.
    const std::uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    precision_guard precision((big_bit_length(k.n.data()) + 15) / 16);
    big_integer c{};
    ASSERT_EQ(rsa_encrypt_block(c.data(), ten, sizeof ten, k.e.data(), k.n.data()), 0);
    bad.push_back({"10 bytes of data", test::packet_with_integer(k, c)});
  }
  std::string first_said;
  for (const auto& b : bad) {
    test::write_string(file("bad.qex"), b.packet + m.rest);
    std::remove(file("out").c_str());
    messages();
    EXPECT_EQ(decrypt_with(k, "bad.qex"), CFB_WRONG_KEY) << b.what;
    const std::string said = messages();
    EXPECT_THAT(said, HasSubstr("\n\aError: RSA-decrypted block is corrupted.\nThis may be caused "
                                "either by corrupted data or by using the wrong RSA key.\n"))
        << b.what;
    if (first_said.empty()) {
      first_said = said;
    }
    EXPECT_EQ(said, first_said) << b.what;
    EXPECT_EQ(test::read_string(file("out")), "") << b.what << ": nothing deciphered";
    // The data is read whatever the block: data cut short is reported as for a good
    // block, not in the block's place.
    test::write_string(file("bad.qex"), b.packet + m.rest.substr(0, 8));
    messages();
    EXPECT_EQ(decrypt_with(k, "bad.qex"), CFB_DAMAGED) << b.what;
    EXPECT_THAT(messages(), HasSubstr("Decrypted plaintext is corrupted.")) << b.what;
  }
}

// A session key block shorter than 19 bytes is refused like any bad block, though here
// its sum fits and the data packet behind it is enciphered under exactly the 16 bytes a
// reader that did not count them would take as the key (a wrong sum over data that
// would decrypt is among the bad blocks above).
TEST_F(pk_test, session_key_block_shorter_than_19_bytes_is_refused) {
  const auto& k = keys[0];
  std::vector<std::uint8_t> key(16);
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(0x31 + 7 * i);
  }
  const std::uint16_t sum = byte_sum(key.data(), 16);
  const std::vector<std::uint8_t> good = [&] {
    std::vector<std::uint8_t> b = {1};
    b.insert(b.end(), key.begin(), key.end());
    b.push_back(static_cast<std::uint8_t>(sum >> 8));
    b.push_back(static_cast<std::uint8_t>(sum & 0xff));
    return b;
  }();
  // 18 bytes read as 15 key bytes and their sum, whose first byte is the 16th key byte.
  std::vector<std::uint8_t> over_15(good.begin(), good.begin() + 16);
  std::vector<std::uint8_t> key_15 = key;
  const std::uint16_t sum_15 = byte_sum(key.data(), 15);
  key_15[15] = static_cast<std::uint8_t>(sum_15 >> 8);
  over_15.push_back(key_15[15]);
  over_15.push_back(static_cast<std::uint8_t>(sum_15 & 0xff));
  // 18 bytes read as 16 key bytes and a sum whose low byte, past the block, is 0.
  std::vector<std::uint8_t> key_16 = key;
  key_16[15] = static_cast<std::uint8_t>(key_16[15] - (byte_sum(key.data(), 16) & 0xff));
  ASSERT_EQ(byte_sum(key_16.data(), 16) & 0xff, 0);
  std::vector<std::uint8_t> over_16 = {1};
  over_16.insert(over_16.end(), key_16.begin(), key_16.end());
  over_16.push_back(static_cast<std::uint8_t>(byte_sum(key_16.data(), 16) >> 8));
  ASSERT_EQ(over_15.size(), 18u);
  ASSERT_EQ(over_16.size(), 18u);
  struct block_case {
    const char* name;
    std::vector<std::uint8_t> block;
    std::vector<std::uint8_t> data_key;  // what the data packet is enciphered under
    int result;
  };
  const std::vector<std::uint8_t> good_key(good.begin() + 1, good.begin() + 17);
  const std::vector<block_case> cases = {
      {"good", good, good_key, 1},
      {"18 bytes, a sum over 15 key bytes", over_15, key_15, CFB_WRONG_KEY},
      {"18 bytes, 16 key bytes and half a sum", over_16, key_16, CFB_WRONG_KEY},
  };
  for (const auto& c : cases) {
    precision_guard precision(max_units);
    precision.set((big_bit_length(k.n.data()) + 15) / 16);
    big_integer enciphered{};
    ASSERT_EQ(rsa_encrypt_block(enciphered.data(), c.block.data(), c.block.size(), k.e.data(),
                                k.n.data()),
              0);
    std::uint8_t external[2 + 2 * max_units];
    const int bytes = big_to_external(external, enciphered.data());
    precision.set(max_units);
    std::string m;
    m.push_back(static_cast<char>(0x84));
    m.push_back(static_cast<char>(12 + bytes));
    m.push_back(3);
    m += id_of(k);
    m.push_back(1);
    m.append(reinterpret_cast<const char*>(external), static_cast<std::size_t>(2 + bytes));
    test::write_string(file("msg.qex"), m);
    {
      std::array<std::uint8_t, 24> key_block{};
      std::copy(c.data_key.begin(), c.data_key.end(), key_block.begin());
      file_ptr in(std::fopen(file("plain").c_str(), "rb"));
      file_ptr out(std::fopen(file("msg.qex").c_str(), "r+b"));
      ASSERT_EQ(std::fseek(out.get(), 0, SEEK_END), 0);
      ASSERT_EQ(compress_and_encrypt(key_block, in.get(), out.get(), false), 0);
    }
    std::remove(file("out").c_str());
    messages();
    EXPECT_EQ(decrypt_with(k), c.result) << c.name;
    if (c.result > 0) {
      EXPECT_TRUE(test::read_string(file("out")) == plain) << c.name;
    } else {
      EXPECT_THAT(messages(), HasSubstr("RSA-decrypted block is corrupted.")) << c.name;
      EXPECT_TRUE(test::read_string(file("out")).empty()) << c.name << ": nothing deciphered";
    }
  }
}

}  // namespace
}  // namespace qex
