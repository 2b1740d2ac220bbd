/*
 * Tests encryption under a pass phrase, in the file forms and the stream forms. The phrases come
 * from run.arg_pass_list, a shared list of hashes that decryption tries in order; the entry that
 * works is removed, so a test must give the phrase again before each further call. Text usually
 * goes through make_literal, then idea_encryptfile with or without compression, and back through
 * idea_decryptfile, which yields the inner packet without expanding it. The fixture supplies a
 * seed file, temporary directories and batch mode, so that no step waits for a console.
 */
#include "message/conventional.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include "crypto/md5.h"
#include "env/tempfiles.h"
#include "keys/packet.h"
#include "message/compressed.h"
#include "message/literal.h"
#include "support/scratch.h"

namespace qex {
namespace {

using test::bytes;
using test::read_bytes;
using test::to_bytes;
using test::write_bytes;

// The pass phrase list holds MD5 hashes and not the phrases themselves, so the tests build and
// compare entries through this function.
pass_hash_entry entry_of(const std::string& phrase) {
  pass_hash_entry e;
  md5_context ctx;
  md5_init(ctx);
  md5_update(ctx, phrase.data(), phrase.size());
  md5_final(e.hash.data(), ctx);
  return e;
}

// Sets up the shared state the encryption depends on and clears it again, since the phrase list
// and the settings outlive a single test.
class ConventionalTest : public test::scratch_test {
 protected:
  void SetUp() override {
    // The base class goes first; the paths used below belong to its scratch directory.
    scratch_test::SetUp();
    run.arg_pass_list.clear();
    mutable_settings().batchmode = true;  // never wait on a console
    // A seed file as an earlier run leaves it: session keys then need no keystrokes.
    bytes seed(1560);
    for (std::size_t i = 0; i < seed.size(); ++i) {
      // A fixed pattern cut to one byte: index 1 gives 138, and index 2 gives 269, stored as 13.
      seed[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    write_bytes(path("randseed.bin"), seed);
    mutable_settings().randseed = path("randseed.bin");
    set_temp_dir(path(""));
    set_output_dir(path("x"));
  }
  void TearDown() override {
    run.arg_pass_list.clear();
    mutable_settings().batchmode = false;
    // Temporary files are placed in the scratch directory, so they are removed before the base
    // class cleans up.
    remove_all_temps();
    scratch_test::TearDown();
  }
  void give(const std::string& phrase) { run.arg_pass_list.push_back(entry_of(phrase)); }

  // A literal packet of the text, encrypted under the phrase.
  bytes encrypt(const std::string& text, const std::string& phrase, bool compress) {
    write_bytes(path("plain"), to_bytes(text));
    EXPECT_EQ(make_literal(path("plain").c_str(), path("lit").c_str(), 'b', "plain"), 0);
    // Given right before the call, which uses the entry up; the list is then as it was before.
    give(phrase);
    EXPECT_EQ(idea_encryptfile(path("lit").c_str(), path("cke").c_str(), compress), 0);
    return read_bytes(path("cke"));
  }

  // Deciphers a type 9 packet directly with the phrase's key, for looking inside.
  bytes inner(const bytes& packet, const std::string& phrase) {
    write_bytes(path("probe"), packet);
    // Replaces the whole list, so entries given earlier are lost, and after a successful call the
    // list is empty.
    run.arg_pass_list = {entry_of(phrase)};
    EXPECT_EQ(idea_decryptfile(path("probe").c_str(), path("probe.out").c_str()), 1);
    return read_bytes(path("probe.out"));
  }
};

TEST_F(ConventionalTest, RoundTripsCompressedOrNot) {
  const std::string text(5000, 'a');
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    const bytes packet = encrypt(text, "pw", compress);
    EXPECT_TRUE(run.arg_pass_list.empty());  // the entry was used up
    ASSERT_GE(packet.size(), 15u);
    EXPECT_EQ(packet[0], 0xa6);
    // The length field counts the body alone, without the tag and the four length bytes.
    EXPECT_EQ(get_be32(&packet[1]), packet.size() - 5);

    const bytes in = inner(packet, "pw");
    // Encryption keeps the length and puts a 10-byte prefix in front of the content, so a packet
    // is 15 bytes longer than what it holds.
    EXPECT_EQ(packet.size(), 5 + 10 + in.size());
    if (compress) {
      ASSERT_GE(in.size(), 2u);
      EXPECT_EQ(in[0], 0xa3);
      EXPECT_EQ(in[1], 0x01);
      // Five thousand equal letters shrink to almost nothing, which shows that compression took
      // place before encryption, as ciphertext would not shrink like this.
      EXPECT_LT(in.size(), 200u);
    } else {
      EXPECT_EQ(in, read_bytes(path("lit")));
    }
  }
}

TEST_F(ConventionalTest, EmptyLiteralStillCarriesThePrefix) {
  write_bytes(path("empty"), {});
  give("pw");
  ASSERT_EQ(idea_encryptfile(path("empty").c_str(), path("cke").c_str(), false), 0);
  const bytes packet = read_bytes(path("cke"));
  // With no content the packet is just the 5 header bytes and the 10-byte prefix, and its length
  // field reads 10.
  ASSERT_EQ(packet.size(), 15u);
  EXPECT_EQ(bytes(packet.begin(), packet.begin() + 5), (bytes{0xa6, 0, 0, 0, 10}));
  EXPECT_TRUE(inner(packet, "pw").empty());
}

TEST_F(ConventionalTest, ListEntriesAreTriedInOrderAndOnlyTheGoodOneIsUsedUp) {
  // The phrase used here is consumed by the encryption, so the list is empty before the three
  // entries below are added.
  const bytes packet = encrypt("secret text", "right", false);
  write_bytes(path("msg"), packet);
  give("wrong");
  give("right");
  give("later");
  ASSERT_EQ(idea_decryptfile(path("msg").c_str(), path("out").c_str()), 1);
  EXPECT_EQ(read_bytes(path("out")), read_bytes(path("lit")));
  // The good entry is taken out of the middle: the one that failed stays, and so does the one that
  // was not needed.
  ASSERT_EQ(run.arg_pass_list.size(), 2u);
  EXPECT_EQ(run.arg_pass_list[0].hash, entry_of("wrong").hash);
  EXPECT_EQ(run.arg_pass_list[1].hash, entry_of("later").hash);
  EXPECT_NE(messages().find("Pass phrase appears good. "), std::string::npos);
}

TEST_F(ConventionalTest, BatchModeWithoutAPassPhraseFailsWithoutAsking) {
  write_bytes(path("plain"), to_bytes("x"));
  EXPECT_EQ(idea_encryptfile(path("plain").c_str(), path("cke").c_str(), true), -1);
  EXPECT_NE(messages().find("You need a pass phrase to encrypt the file."), std::string::npos);

  const bytes packet = encrypt("x", "pw", true);
  write_bytes(path("msg"), packet);
  give("wrong");
  // The only entry fails and batch mode rules out asking, so the call gives up without leaving an
  // output file.
  EXPECT_EQ(idea_decryptfile(path("msg").c_str(), path("out").c_str()), IDEA_FORMAT_ERROR);
  EXPECT_NE(messages().find("You need a pass phrase to decrypt this file."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path("out")));
}

// Names a damaged packet and states the result code and the message it must lead to.
struct damage_case {
  const char* what;
  int result;
  const char* message;
};

TEST_F(ConventionalTest, DamagedPacketsLeaveNoPlaintext) {
  const bytes good = encrypt(std::string(3000, 'z') + "end", "pw", false);
  // Applies the change to a copy, so good stays intact for the other cases.
  auto with = [&](auto change) {
    bytes b = good;
    change(b);
    return b;
  };
  // IDEA_DAMAGED stands for lengths that do not fit: a body of 9 bytes cannot hold the 10-byte
  // prefix, and a cut file has less than its header announces. IDEA_FORMAT_ERROR stands for a
  // wrong tag or a phrase that does not open the packet. Byte 13 is the ninth byte of the prefix,
  // 5 header bytes plus 8, and is compared before any content is written.
  const std::vector<std::pair<bytes, damage_case>> cases = {
      {bytes{0xa6, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {"body below 10 bytes", IDEA_DAMAGED, "Decrypted plaintext is corrupted."}},
      {bytes(good.begin(), good.end() - 100),
       {"cut short", IDEA_DAMAGED, "Decrypted plaintext is corrupted."}},
      {bytes(good.begin(), good.begin() + 3),
       {"cut in the length", IDEA_DAMAGED, "Decrypted plaintext is corrupted."}},
      {with([](bytes& b) { b[0] = 0xa3; }),
       {"other tag", IDEA_FORMAT_ERROR, "Bad or missing CTB_CKE byte."}},
      // A check byte that disagrees is a wrong key; in batch mode no console attempt follows.
      {with([](bytes& b) { b[13] ^= 1; }),
       {"check byte", IDEA_FORMAT_ERROR, "You need a pass phrase to decrypt this file."}},
      {bytes{0xa6, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       {"all-ones length past the end", IDEA_DAMAGED, "Decrypted plaintext is corrupted."}},
  };
  for (const auto& [packet, c] : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path("msg"), packet);
    give("pw");
    // Drops older text, so the message found below belongs to this case.
    messages();
    EXPECT_EQ(idea_decryptfile(path("msg").c_str(), path("out").c_str()), c.result);
    EXPECT_NE(messages().find(c.message), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path("out")));
    // The input must survive a failed decryption unchanged.
    EXPECT_EQ(read_bytes(path("msg")), packet);
    // A failed attempt leaves its entry in the list, which would otherwise grow from case to case.
    run.arg_pass_list.clear();
  }
}

TEST_F(ConventionalTest, LengthFormThreeRunsToTheEnd) {
  bytes packet = encrypt("to the end of the file", "pw", false);
  bytes open_ended = {0xa7};  // type 9 with no length field
  // Skips the old tag and its four length bytes; prefix and content follow the new tag directly.
  open_ended.insert(open_ended.end(), packet.begin() + 5, packet.end());
  write_bytes(path("msg"), open_ended);
  give("pw");
  ASSERT_EQ(idea_decryptfile(path("msg").c_str(), path("out").c_str()), 1);
  EXPECT_EQ(read_bytes(path("out")), read_bytes(path("lit")));
}

// The stream forms from one open stream into the next: the literal packet, then the
// encryption (compressed or not), the decryption and, for the compressed message, the
// decompression give back the very packet; the file form opens what the stream form
// wrote.
TEST_F(ConventionalTest, StreamFormsRoundTripAndAgreeWithTheFileForm) {
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += "line " + std::to_string(i % 97) + "\n";
  }
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "not compressed");
    const file_ptr plain = test::stream_with(text);
    const file_ptr literal(std::tmpfile());
    ASSERT_EQ(make_literal(plain.get(), literal.get(), 'b', "letter"), 0) << messages();
    // Kept for comparison with what comes out at the end of the chain.
    const std::string packet = test::stream_contents(literal.get());

    const file_ptr cipher(std::tmpfile());
    give("pw");
    ASSERT_EQ(idea_encryptfile(literal.get(), cipher.get(), compress), 0) << messages();
    EXPECT_TRUE(run.arg_pass_list.empty());
    const std::string ciphertext = test::stream_contents(cipher.get());
    ASSERT_GE(ciphertext.size(), 15u);
    EXPECT_EQ(static_cast<std::uint8_t>(ciphertext[0]), 0xa6);

    // Decryption has to begin at the tag byte, so the stream is put back to its start.
    std::rewind(cipher.get());
    const file_ptr deciphered(std::tmpfile());
    // A wrong phrase goes first, so the stream form must return to the start of the encrypted data
    // for its second attempt.
    give("wrong");
    give("pw");
    ASSERT_EQ(idea_decryptfile(cipher.get(), deciphered.get()), 1) << messages();
    ASSERT_EQ(run.arg_pass_list.size(), 1u);  // only the entry that opened it is used up
    EXPECT_EQ(run.arg_pass_list[0].hash, entry_of("wrong").hash);
    run.arg_pass_list.clear();
    const std::string inner_packets = test::stream_contents(deciphered.get());
    if (compress) {
      // The repeating lines compress well, so a message left uncompressed would exceed this bound.
      EXPECT_LT(inner_packets.size(), packet.size() / 4);
      std::rewind(deciphered.get());
      const file_ptr expanded(std::tmpfile());
      // Decryption stops at the compressed packet; expanding it is a separate step that must give
      // back the literal packet byte for byte.
      ASSERT_EQ(decompress_packet(deciphered.get(), expanded.get()), 1) << messages();
      EXPECT_EQ(test::stream_contents(expanded.get()), packet);
    } else {
      EXPECT_EQ(inner_packets, packet);
    }

    // The same ciphertext now goes through the file form. The phrase is given again because the
    // stream form has used up its entry.
    write_bytes(path("msg"), to_bytes(ciphertext));
    give("pw");
    ASSERT_EQ(idea_decryptfile(path("msg"), path("out")), 1) << messages();
    EXPECT_EQ(read_bytes(path("out")), to_bytes(inner_packets));
  }
}

}  // namespace
}  // namespace qex
