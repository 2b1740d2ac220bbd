// End to end: damaged key rings and wrong pass phrases. Each run is reported with its
// message and exit code, writes no output, leaves no temporary file and leaves both
// rings as they were.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using ::testing::HasSubstr;

// Runs the program end to end against a temporary home whose key rings have been damaged byte by
// byte. The fixture builds valid rings once per test and keeps their contents as strings; the
// tests patch copies of these at offsets worked out from the packet lengths. Each table row then
// goes through run_with, which installs both rings afresh, so one row's damage never carries over
// to the next.
const char* const BATCH = "+BATCHMODE=ON";
const char* const ALICE_PASS = "alice pass";

// The body length of the 2-byte-length packet at offset at.
std::size_t length_at(const std::string& ring, std::size_t at) {
  // The length is stored high byte first: bytes 0x01 0x2C give 300. The casts to an unsigned byte
  // stop values from 0x80 up from being sign-extended where char is signed. The header's own 3
  // bytes are not counted, so a packet ends at at + 3 + length.
  return std::size_t{static_cast<std::uint8_t>(ring[at + 1])} << 8 |
         static_cast<std::uint8_t>(ring[at + 2]);
}

class RingsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto alice = test::make_key(512, "Alice <alice@example.org>");
    const auto bob = test::make_key(512, "Bob <bob@example.org>");
    test::append_public(home.file("pubring.qex"), alice);
    // Must be taken between the two appends: the ring's size with only Alice in it is the offset
    // of Bob's key packet.
    bob_at = home.read("pubring.qex").size();
    test::append_public(home.file("pubring.qex"), bob);
    test::append_secret(home.file("secring.qex"), alice, ALICE_PASS);
    test::write_seed_file(home.file("randseed.bin"));
    home.write("letter.txt", "Dear Bob,\nsee you on Friday.\n");
    pubring = home.read("pubring.qex");
    secring = home.read("secring.qex");
  }

  struct bad_ring {
    const char* name;
    std::string ring;
    std::string said;
  };

  // Runs qex with the rings as given and checks that nothing changed.
  test::run_result run_with(const std::string& pub, const std::string& sec,
                            std::vector<std::string> args, const char* pass) {
    home.write("pubring.qex", pub);
    home.write("secring.qex", sec);
    // Taken after the rings are written, so the comparison is against the damaged rings and not
    // those from SetUp.
    const auto before = home.snapshot({"randseed.bin"});
    test::run_options o;
    o.args = std::move(args);
    o.args.push_back(BATCH);
    o.env.emplace_back("QEXPASS", pass);
    auto r = test::run_qex(home, o);
    EXPECT_EQ(home.snapshot({"randseed.bin"}), before) << r.describe();
    return r;
  }

  test::temp_home home;
  std::size_t bob_at = 0;
  std::string pubring;
  std::string secring;
};

TEST_F(RingsRun, DamagedPublicRingEndsTheEncryption) {
  const std::string could_not = "Could not read key from file '" + home.file("pubring.qex") + "'.";
  const std::size_t bob_key_end = bob_at + 3 + length_at(pubring, bob_at);
  const std::size_t bob_uid = bob_key_end + 3;  // after the owner trust packet

  std::string cut = pubring.substr(0, pubring.size() - 8);  // inside bob's user ID
  std::string longer = pubring;  // claims 200 bytes more than the rest of the file holds
  // The 200 added to the body length is more than the trust packets and short user ID that follow
  // the body, so the claimed end falls past the end of the file.
  const std::size_t claimed = length_at(pubring, bob_at) + 200;
  longer[bob_at + 1] = static_cast<char>(claimed >> 8);
  longer[bob_at + 2] = static_cast<char>(claimed & 0xFF);
  std::string huge = pubring;
  // The bit count of n follows 3 header bytes and 8 body bytes; 0x2328 is 9000. The packet length
  // stays intact, and the row expects bob not to be found instead of a read error.
  huge[bob_at + 11] = 0x23;  // n of 9000 bits: beyond the working precision
  huge[bob_at + 12] = 0x28;
  std::string uid_past_end = pubring;
  uid_past_end[bob_uid + 1] = static_cast<char>(200);
  std::string unknown = pubring;
  // The explicit size 2 keeps the zero byte, which would otherwise end the literal.
  unknown.insert(bob_at, std::string("\xA8\x00", 2));

  const bad_ring rings[] = {
      {"truncated", cut, could_not},
      {"packet longer than the file", longer, could_not},
      {"integer beyond the working precision", huge,
       "Cannot find the public key matching userid 'bob'"},
      {"user ID past the end of the file", uid_past_end, could_not},
      {"unknown packet type", unknown, could_not},
  };
  for (const bad_ring& b : rings) {
    SCOPED_TRACE(b.name);
    const auto r = run_with(b.ring, secring, {"-e", "letter.txt", "bob"}, ALICE_PASS);
    EXPECT_EQ(r.exit_code, 21) << r.describe();
    EXPECT_THAT(r.out + r.err, HasSubstr(b.said)) << r.describe();
    EXPECT_FALSE(home.exists("letter.qex"));
  }
}

TEST_F(RingsRun, DamagedSecretRingOrWrongPassPhraseLeavesTheKeyLocked) {
  const std::size_t key_end = 3 + length_at(secring, 0);
  std::string bad_sum = secring;
  // Flips one bit in the key packet's last byte, leaving its length unchanged; even with the right
  // pass phrase the run must report a bad one.
  bad_sum[key_end - 1] = static_cast<char>(bad_sum[key_end - 1] ^ 0x01);
  // The header still claims the full length, so the packet's last 20 bytes are missing.
  std::string cut = secring.substr(0, key_end - 20);

  struct row {
    const char* name;
    std::string ring;
    const char* pass;
    std::string said;
  };
  const row rows[] = {
      {"bad checksum", bad_sum, ALICE_PASS, "\n\aError:  Bad pass phrase.\n"},
      {"wrong pass phrase", secring, "not the pass phrase", "\n\aError:  Bad pass phrase.\n"},
      {"truncated", cut, ALICE_PASS,
       "Could not read key from file '" + home.file("secring.qex") + "'."},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    const auto r = run_with(pubring, w.ring, {"-s", "letter.txt", "-u", "alice"}, w.pass);
    EXPECT_EQ(r.exit_code, 20) << r.describe();
    EXPECT_THAT(r.out + r.err, HasSubstr(w.said)) << r.describe();
    EXPECT_FALSE(home.exists("letter.qex"));
  }
}

}  // namespace
}  // namespace qex
