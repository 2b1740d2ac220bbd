// Operations with the secret key, run as a user would: a session key block that does not
// open gets one answer whatever is wrong with it; a secret key whose parts do not belong
// together is refused as damaged, never as a bad pass phrase; and the private
// operations take their blinding from the system, leaving the seed file alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/idea_cfb.h"
#include "crypto/md5.h"
#include "keys/keyring.h"
#include "support/harness.h"
#include "support/session_blocks.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::run_options;
using test::run_qex;
using test::run_result;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const BATCH = "+BATCHMODE=ON";
const char* const PASS = "alice pass";

class PrivateKey : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = test::make_key(512, "Alice <alice@example.org>");
    test::append_public(home.file("pubring.qex"), alice);
    test::append_secret(home.file("secring.qex"), alice, PASS);
    test::write_seed_file(home.file("randseed.bin"));
    letter = "Dear Bob,\nthe meeting is on Friday.\n";
    home.write("letter.txt", letter);
  }

  run_result qex(std::vector<std::string> args) {
    run_options o;
    o.args = std::move(args);
    o.args.push_back(BATCH);
    o.env.emplace_back("QEXPASS", PASS);
    return run_qex(home, o);
  }

  test::temp_home home;
  test::test_key alice;
  std::string letter;
};

// Malformed blocks of every kind, an integer not below n and a well-formed block with
// another key: one message, one exit code, nothing written, the seed file unchanged; the
// message's own key in the current and the older layout opens it.
TEST_F(PrivateKey, EveryBadSessionKeyBlockGetsOneAnswer) {
  ASSERT_EQ(qex({"-e", "letter.txt", "alice", "+COMPRESS=OFF"}).exit_code, 0);
  const auto m = test::split_message(home.read("letter.qex"));
  const test::block_bytes block = test::open_session_block(alice, m.session_packet);
  const test::block_bytes data(block.end() - 19, block.end());
  const std::string seed = home.read("randseed.bin");
  const std::size_t kb = test::block_size(alice);
  for (const auto& good : {test::current_layout(kb, data), test::older_layout(kb, data)}) {
    home.write("good.qex", test::session_packet(alice, good) + m.rest);
    const run_result r = qex({"good.qex", "-o", "out.txt"});
    // No signature: batch mode exits with 1 once the letter is out.
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(home.read("out.txt"), letter);
    EXPECT_EQ(home.read("randseed.bin"), seed);
    std::remove(home.file("out.txt").c_str());
  }
  std::string first_out;
  for (const auto& b : test::bad_session_blocks(alice, data)) {
    SCOPED_TRACE(b.what);
    home.write("bad.qex", b.packet + m.rest);
    const run_result r = qex({"bad.qex", "-o", "out.txt"});
    EXPECT_EQ(r.exit_code, 31) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("\n\aError: RSA-decrypted block is corrupted.\nThis may be "
                                 "caused either by corrupted data or by using the wrong RSA "
                                 "key.\n"));
    if (first_out.empty()) {
      first_out = r.out;
    }
    EXPECT_EQ(r.out, first_out);
    EXPECT_FALSE(home.exists("out.txt"));
    EXPECT_EQ(home.read("randseed.bin"), seed);
  }
}

// The ring entry of a secret key written with the given parts by the ring writer (which
// makes the checksum fit them), enciphered under the pass phrase when one is given.
std::string secret_key_entry(const test::temp_home& home, const test::test_key& k,
                             const big_integer& u, const std::string& pass) {
  const std::string name = home.file("key.scratch");
  std::uint8_t userid[USERID_BUFFER_SIZE] = {};
  set_userid(userid, k.userid);
  precision_guard precision((big_bit_length(k.n.data()) + 15) / 16);
  cfb_context cfb{};
  if (!pass.empty()) {
    md5_context md5;
    md5_init(md5);
    md5_update(md5, pass.data(), pass.size());
    std::uint8_t key[16];
    md5_final(key, md5);
    cfb_init(cfb, key);
  }
  EXPECT_EQ(save_key_to_file(name, pass.empty() ? nullptr : &cfb, k.created, k.validity, userid,
                             k.n.data(), k.e.data(), k.d.data(), k.p.data(), k.q.data(), u.data()),
            0);
  std::string entry = test::read_string(name);
  std::remove(name.c_str());
  return entry;
}

// u changed in one bit, the checksum made to fit: p q = n and the checksum still hold, so
// the pass phrase is right, but the key is damaged. It is refused for signing and for
// decrypting, and nothing is written.
TEST_F(PrivateKey, DamagedSecretKeyIsRefused) {
  ASSERT_EQ(qex({"-e", "letter.txt", "alice"}).exit_code, 0);
  big_integer u = alice.u;
  u[1] ^= 0x0010;
  for (const std::string pass : {"", PASS}) {
    SCOPED_TRACE(pass.empty() ? "stored in clear" : "protected");
    home.write("secring.qex", secret_key_entry(home, alice, u, pass));
    const auto before = home.snapshot({"randseed.bin"});
    run_result r = qex({"-sb", "letter.txt", "-u", "alice"});
    EXPECT_EQ(r.exit_code, 20) << r.describe();
    EXPECT_THAT(r.err + r.out,
                HasSubstr("Corrupted key.  Its secret parts do not belong together."));
    EXPECT_THAT(r.err + r.out, Not(HasSubstr("Bad pass phrase")));
    EXPECT_FALSE(home.exists("letter.sig"));
    r = qex({"letter.qex", "-o", "out.txt"});
    EXPECT_EQ(r.exit_code, 31) << r.describe();
    EXPECT_THAT(r.err + r.out,
                HasSubstr("Corrupted key.  Its secret parts do not belong together."));
    EXPECT_THAT(r.err + r.out, Not(HasSubstr("Bad pass phrase")));
    EXPECT_FALSE(home.exists("out.txt"));
    EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  }
  // The same key with its own u signs.
  home.write("secring.qex", secret_key_entry(home, alice, alice.u, PASS));
  const run_result r = qex({"-sb", "letter.txt", "-u", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(home.exists("letter.sig"));
}

// Signing and decrypting need no random seed file and leave one as it was: the blinding
// values come from the system, not from the generator the seed file keys.
TEST_F(PrivateKey, BlindingLeavesTheSeedFileAlone) {
  ASSERT_EQ(qex({"-e", "letter.txt", "alice"}).exit_code, 0);
  const std::string seed = home.read("randseed.bin");
  run_result r = qex({"letter.qex", "-o", "out.txt"});
  EXPECT_EQ(home.read("out.txt"), letter) << r.describe();
  EXPECT_EQ(home.read("randseed.bin"), seed);
  r = qex({"-sb", "letter.txt", "-u", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("randseed.bin"), seed);
  std::remove(home.file("letter.sig").c_str());
  std::remove(home.file("randseed.bin").c_str());
  r = qex({"-sb", "letter.txt", "-u", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_TRUE(home.exists("letter.sig"));
  EXPECT_FALSE(home.exists("randseed.bin"));
  r = qex({"letter.sig", "letter.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Good signature from user \"Alice <alice@example.org>\"."));
}

}  // namespace
}  // namespace qex
