// What a good signature vouches for, run as a user would: only the material it signs,
// with nothing after it in any layout (attached, compressed, clear-signed); in a file of
// several armored blocks each block answers for itself; and a signature from a revoked
// key does not count for batch mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "armor/armor_writer.h"
#include "message/compressed.h"
#include "support/harness.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::run_options;
using test::run_qex;
using test::run_result;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const BATCH = "+BATCHMODE=ON";
const char* const GOOD = "Good signature from user \"Alice <alice@example.org>\".";
const char* const BADLY_FORMED = "Badly-formed or corrupted signature certificate.";

class SignedMaterial : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = test::make_key(512, "Alice <alice@example.org>");
    test::append_public(home.file("pubring.qex"), alice);
    test::append_secret(home.file("secring.qex"), alice, "alice pass");
    test::write_seed_file(home.file("randseed.bin"));
  }

  run_result qex(std::vector<std::string> args, std::string stdin_data = "") {
    run_options o;
    o.args = std::move(args);
    o.env.emplace_back("QEXPASS", "alice pass");
    o.stdin_data = std::move(stdin_data);
    return run_qex(home, o);
  }

  // The text signed by Alice, as a signature packet followed by a literal packet.
  std::string signed_packets(const std::string& name, const std::string& text) {
    home.write(name, text);
    const run_result r = qex({"-s", name, "-u", "alice", "+COMPRESS=OFF", BATCH});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    std::string base = name;
    base.resize(base.rfind('.'));
    const std::string packets = home.read(base + ".qex");
    std::remove(home.file(base + ".qex").c_str());
    std::remove(home.file(name).c_str());
    return packets;
  }

  // The armor of a packet file, by the armor writer in this process; with clear_text, the
  // clear-signed form of that text around the packets.
  std::string armored(const std::string& packets, const char* clear_text = nullptr) {
    home.write("armor.in", packets);
    if (clear_text != nullptr) {
      home.write("clear.txt", clear_text);
    }
    const std::string out = home.file("armor.out");
    EXPECT_EQ(armor_file(home.file("armor.in").c_str(), out.c_str(), "armor.in",
                         clear_text != nullptr ? home.file("clear.txt").c_str() : nullptr, false),
              0);
    std::string text = home.read("armor.out");
    for (const char* f : {"armor.in", "armor.out", "clear.txt"}) {
      std::remove(home.file(f).c_str());
    }
    return text;
  }

  // A compressed data packet of the packets, by the program's own compression.
  std::string compressed(const std::string& packets) {
    home.write("squish.in", packets);
    EXPECT_EQ(squish_file(home.file("squish.in"), home.file("squish.out")), 0);
    std::string packet = home.read("squish.out");
    std::remove(home.file("squish.in").c_str());
    std::remove(home.file("squish.out").c_str());
    return packet;
  }

  test::temp_home home;
  test::test_key alice;
};

// A literal packet of text, as an attacker would add one.
std::string literal_packet(const std::string& text) {
  std::string body = std::string("t\0\0\0\0\0", 6) + text;
  std::string p;
  p.push_back(static_cast<char>(0xAC));
  p.push_back(static_cast<char>(body.size()));
  return p + body;
}

// An old genuine signature of one text carried along with another text fails as badly
// formed in every layout, writes nothing and never reports the signature good. The
// genuine layouts, for comparison, check good.
TEST_F(SignedMaterial, NothingMayFollowTheSignedMaterial) {
  const std::string genuine = signed_packets("old.txt", "I owe Bob 10 dollars.\n");
  const std::string planted = literal_packet("I owe Bob 10000 dollars.\n");
  struct row {
    const char* what;
    std::string file;  // in the home as msg.<ext>
    const char* ext;
    bool good;
  };
  const std::vector<row> rows = {
      {"attached, as signed", genuine, "qex", true},
      {"clear-signed, as signed", "", "asc", true},
      {"attached, another literal after it", genuine + planted, "qex", false},
      {"attached, a byte after it", genuine + std::string(1, '\0'), "qex", false},
      {"compressed, another literal after it", compressed(genuine + planted), "qex", false},
      {"clear-signed, signature block holding signature and literal",
       armored(genuine, "I owe Bob 10000 dollars.\n"), "asc", false},
      {"armored, another literal after it", armored(genuine + planted), "asc", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string file = r.file;
    if (file.empty()) {
      home.write("text.txt", "I owe Bob 10 dollars.\n");
      ASSERT_EQ(qex({"-sta", "text.txt", "-u", "alice", BATCH}).exit_code, 0);
      file = home.read("text.asc");
      std::remove(home.file("text.asc").c_str());
      std::remove(home.file("text.txt").c_str());
    }
    const std::string name = std::string("msg.") + r.ext;
    home.write(name, file);
    for (const bool batch : {false, true}) {
      std::vector<std::string> args = {name};
      if (batch) {
        args.push_back(BATCH);
      }
      const run_result out = qex(args);
      if (r.good) {
        EXPECT_EQ(out.exit_code, 0) << out.describe();
        EXPECT_THAT(out.out, HasSubstr(GOOD));
        EXPECT_THAT(home.read("msg"), HasSubstr("10 dollars"));
      } else {
        EXPECT_EQ(out.exit_code, 30) << out.describe();
        EXPECT_THAT(out.out, HasSubstr(BADLY_FORMED));
        EXPECT_THAT(out.out, Not(HasSubstr(GOOD)));
        EXPECT_FALSE(home.exists("msg")) << "no output";
      }
      EXPECT_EQ(home.read(name), file) << "input intact";
      std::remove(home.file("msg").c_str());
    }
  }
}

// Each block of a file of several armored blocks answers for itself: the run's exit code
// is that of the first block that failed, in batch mode every message block needs a good
// signature of its own, and FORCE never lets a later block replace what an earlier one
// wrote.
TEST_F(SignedMaterial, EveryArmoredBlockAnswersForItself) {
  home.write("a.txt", "first letter\n");
  home.write("b.txt", "second letter\n");
  ASSERT_EQ(qex({"-sa", "a.txt", "-u", "alice", BATCH}).exit_code, 0);
  const std::string signed_a = home.read("a.asc");
  ASSERT_EQ(qex({"-sa", "b.txt", "-u", "alice", BATCH}).exit_code, 0);
  const std::string signed_b = home.read("b.asc");
  ASSERT_EQ(qex({"-a", "b.txt", "-o", "plain_b.asc", BATCH}).exit_code, 0);
  const std::string unsigned_b = home.read("plain_b.asc");
  std::string bad_b = signed_b;
  {
    // A signature that does not match: the text changed before it was armored.
    ASSERT_EQ(qex({"-s", "b.txt", "-u", "alice", "+COMPRESS=OFF", BATCH}).exit_code, 0);
    std::string packets = home.read("b.qex");
    packets[packets.size() - 3] ^= 0x01;
    bad_b = armored(packets);
  }
  // A compressed packet whose Deflate data is no Deflate stream.
  const std::string undecompressable = armored(std::string("\xa3\x01\xff\xff\xff\xff\xff", 7));
  for (const char* f : {"a.txt", "b.txt", "a.asc", "b.asc", "plain_b.asc", "b.qex"}) {
    std::remove(home.file(f).c_str());
  }

  struct row {
    const char* what;
    std::string second;  // the block after signed_a, or before it with first
    bool second_first;
    int exit_code;
    const char* out_a;  // contents of a.txt afterwards ("" for none)
    const char* out_b;  // contents of b.txt afterwards
  };
  const std::vector<row> rows = {
      {"good, good", signed_b, false, 0, "first letter\n", "second letter\n"},
      {"good, unsigned", unsigned_b, false, 1, "first letter\n", "second letter\n"},
      {"unsigned, good", unsigned_b, true, 1, "first letter\n", "second letter\n"},
      {"good, bad signature", bad_b, false, 1, "first letter\n", "second lettdr\n"},
      {"good, no Deflate stream", undecompressable, false, 33, "first letter\n", ""},
  };
  // With -p each block goes under the name stored in it (a.txt, b.txt).
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string mail =
        "Hello,\n\n" +
        (r.second_first ? r.second + "\nand\n" + signed_a : signed_a + "\nand\n" + r.second) +
        "bye\n";
    home.write("mail.asc", mail);
    const run_result out = qex({"mail.asc", "-p", "+force", BATCH});
    EXPECT_EQ(out.exit_code, r.exit_code) << out.describe();
    EXPECT_THAT(out.out, HasSubstr("Looking for next packet in 'mail.asc'..."));
    EXPECT_EQ(home.read("a.txt"), r.out_a);
    EXPECT_EQ(home.read("b.txt"), r.out_b);
    EXPECT_EQ(home.read("mail.asc"), mail);
    std::remove(home.file("a.txt").c_str());
    std::remove(home.file("b.txt").c_str());
  }

  // Both blocks named after the input: the second may not replace the first under FORCE,
  // and in batch mode it is refused.
  home.write("mail.asc", signed_a + unsigned_b);
  const run_result out = qex({"mail.asc", "+force", BATCH});
  EXPECT_EQ(out.exit_code, 3) << out.describe();
  EXPECT_THAT(out.out, HasSubstr("Output file 'mail' already exists."));
  EXPECT_EQ(home.read("mail"), "first letter\n");
  std::remove(home.file("mail").c_str());

  // The same for the separate signatures -b writes: the second block's may not replace
  // the first block's.
  home.write("mail.asc", signed_a + signed_b);
  const run_result kept = qex({"mail.asc", "-b", "+force", BATCH});
  EXPECT_EQ(kept.exit_code, 30) << kept.describe();
  EXPECT_THAT(kept.out, HasSubstr("Signature file 'mail.sig' already exists."));
  EXPECT_EQ(home.read("mail"), "first letter\n");
  const run_result check = qex({"mail.sig", "mail", BATCH});
  EXPECT_EQ(check.exit_code, 0) << check.describe();
  EXPECT_THAT(check.out, HasSubstr(GOOD));
}

// A signature counts for batch mode only when it is good and its key is not refused: a
// key revoked by its owner does not count, a key not certified (only warned about) does.
TEST_F(SignedMaterial, RevokedSignerDoesNotCountForBatchMode) {
  home.write("note.txt", "a note\n");
  ASSERT_EQ(qex({"-s", "note.txt", "-u", "alice", BATCH}).exit_code, 0);
  // Alice's public key as the ring writer leaves it: key, trust, user ID, trust.
  test::append_public(home.file("alice.pub"), alice);
  const std::string key_file = home.read("alice.pub");
  const std::size_t key_end =
      3 + (static_cast<std::uint8_t>(key_file[1]) << 8 | static_cast<std::uint8_t>(key_file[2]));
  ASSERT_EQ(static_cast<std::uint8_t>(key_file[key_end]), 0xB0);
  // A key compromise certificate (class 0x20) right after the key's trust packet.
  // Version 3, 5 hashed bytes, class, time; the signer; algorithms, check bytes and an
  // integer (the revocation is never checked, only its place and class are looked at).
  std::string certificate = std::string("\x89\x00\x16\x03\x05\x20", 6) + std::string(4, '\x01');
  const key_id id = key_id_from_modulus(alice.n.data());
  certificate.append(id.begin(), id.end());
  certificate += std::string("\x01\x01\x00\x00\x00\x08\xff", 7);
  ASSERT_EQ(certificate.size(), 3u + 0x16);
  struct row {
    const char* what;
    std::string ring;
    int batch_exit;
    const char* warned;
  };
  std::string uncertified = key_file;
  uncertified.back() = '\0';  // the user ID's validity: unknown
  const std::vector<row> rows = {
      {"certified", key_file, 0, nullptr},
      {"not certified", uncertified, 0, "is not certified with a trusted"},
      {"revoked", key_file.substr(0, key_end + 3) + certificate + key_file.substr(key_end + 3), 1,
       "This key has been revoked by its owner"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    home.write("pubring.qex", r.ring);
    const run_result out = qex({"note.qex", "-o", "out.txt", "+force", BATCH});
    EXPECT_EQ(out.exit_code, r.batch_exit) << out.describe();
    EXPECT_THAT(out.out, HasSubstr(GOOD));
    if (r.warned != nullptr) {
      EXPECT_THAT(out.out, HasSubstr(r.warned));
    }
    EXPECT_EQ(home.read("out.txt"), "a note\n");
  }
}

}  // namespace
}  // namespace qex
