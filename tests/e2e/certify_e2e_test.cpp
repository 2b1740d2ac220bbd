// Certifying keys from the command line (-ks) and revoking one's own certification
// (-kds), with the answers piped in: what lands on the ring, and every refusal with its
// message and exit code leaving the ring as it was. A revoked key is refused wherever a
// key is used. (The trust maintenance that follows a successful -ks or -kd is checked
// elsewhere: these tests look at what comes before it.)

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process_state.h"
#include "env/passphrase.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keycmd/certify.h"
#include "support/harness.h"
#include "support/ring_packets.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::ring_packets;
using test::run_options;
using test::run_qex;
using test::run_result;
using test::temp_home;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const SIGN_ERROR = "Key signature error. ";
const char* const ADDED = "Key signature certificate added.";
// Read once at start-up, so all key ages in the table are measured from the same moment.
const std::uint32_t NOW = static_cast<std::uint32_t>(std::time(nullptr));
constexpr std::uint32_t DAY = 86400;

// Derives the pass phrase from the user ID, so a test can type the right one for any key that
// mine() made.
std::string pass_of(const std::string& userid) {
  return "pass of " + userid;
}

class CertifyRun : public ::testing::Test {
 protected:
  // The seed file is in place before any run. The ring comparisons below name it to snapshot()
  // because it is not part of what they check.
  void SetUp() override { test::write_seed_file(home.file("randseed.bin")); }

 public:
  // A key of the user's (both rings) or someone else's (public ring only).
  test::test_key mine(const std::string& userid, std::uint32_t created = 0,
                      std::uint16_t validity = 0) {
    // This helper and theirs() are public because the setups in the refusal table, plain functions
    // and lambdas, call them from outside the class.
    test::test_key k = test::make_key(512, userid, created, validity);
    test::append_public(home.file("pubring.qex"), k);
    test::append_secret(home.file("secring.qex"), k, pass_of(userid));
    return k;
  }
  test::test_key theirs(const std::string& userid, std::uint32_t created = 0,
                        std::uint16_t validity = 0) {
    test::test_key k = test::make_key(512, userid, created, validity);
    test::append_public(home.file("pubring.qex"), k);
    return k;
  }

 protected:
  // typed holds all the answers of one run, a line for each question in the order asked. The
  // default of -1 sets no file size limit.
  run_result qex(std::vector<std::string> args, const std::string& typed,
                 long long file_size_limit = -1) {
    run_options o;
    o.args = std::move(args);
    o.stdin_data = typed;
    o.file_size_limit = file_size_limit;
    return run_qex(home, o);
  }

  // The signatures after the user ID (each followed by its trust packet).
  std::vector<test::ring_packet> certs_on(const std::string& userid) const {
    // The ring is read as key, trust, user ID, trust, then pairs of signature and trust. From the
    // user ID, adding 2 reaches the first signature, and each further step of 2 skips a trust
    // packet. An unknown user ID gives an empty list.
    const auto p = ring_packets(home.read("pubring.qex"));
    std::vector<test::ring_packet> certs;
    std::size_t i = 0;
    while (i < p.size() && !(p[i].tag == 0xB4 && p[i].body == userid)) {
      ++i;
    }
    // Bits 2 to 5 of the tag are the packet type, and 2 is a signature: 0x89 gives 2, while the
    // user ID tag 0xB4 gives 13 and ends the loop.
    for (i += 2; i < p.size() && ((p[i].tag >> 2) & 0x0f) == 2; i += 2) {
      certs.push_back(p[i]);
    }
    return certs;
  }
  test::key_fields key_of(const std::string& userid) const {
    const auto p = ring_packets(home.read("pubring.qex"));
    // The user ID stands two packets after its key, so the bound keeps i + 2 inside the list.
    for (std::size_t i = 0; i + 2 < p.size(); ++i) {
      if (p[i].tag == 0x99 && p[i + 2].body == userid) {
        return test::public_key_of(p[i]);
      }
    }
    // A missing key fails the test but does not stop it; the caller goes on with empty fields.
    ADD_FAILURE() << "no key " << userid;
    return {};
  }
  // Returns the packet with its header, not only the body, for use as signed material. Unlike
  // key_of(), it reports nothing when the key is missing.
  std::string key_packet_of(const std::string& userid) const {
    const auto p = ring_packets(home.read("pubring.qex"));
    for (std::size_t i = 0; i + 2 < p.size(); ++i) {
      if (p[i].tag == 0x99 && p[i + 2].body == userid) {
        return p[i].bytes;
      }
    }
    return {};
  }

  // Revokes the user's key with a compromise certificate, made in this process (the
  // command that offers it belongs to the key editing).
  void revoke_key(const test::test_key& k) {
    // The certificate is made in the test's own process, so the global settings are pointed at the
    // temporary home and put back at the end; otherwise later tests would inherit these ring
    // paths.
    const settings_state saved = settings;
    mutable_settings().pubring = home.file("pubring.qex");
    mutable_settings().secring = home.file("secring.qex");
    mutable_settings().quiet_mode = true;
    set_temp_dir(home.path());
    set_output_dir("");
    pass_hash_entry entry;
    const std::string pass = pass_of(k.userid);
    hash_pass_phrase(pass.data(), pass.size(), entry.hash);
    // Supplying the pass phrase hash beforehand lets the secret key be opened without a prompt.
    // The list is emptied again after use.
    run.env_pass_list.assign(1, entry);
    const std::string id_bytes = key_of(k.userid).key_id;
    key_id id{};
    std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
    EXPECT_EQ(make_compromise_certificate(id, settings.pubring), 0);
    run.env_pass_list.clear();
    remove_all_temps();
    set_temp_dir("");
    set_output_dir("");
    mutable_settings() = saved;
    // Removes the ring backup so that the home looks as if the key had simply been revoked
    // already.
    std::remove(home.file("pubring.bak").c_str());
  }

  temp_home home;
};

// The answers are "y" to confirm, "3" for the level of certainty, and the pass phrase. The three
// runs build on each other: certify, revoke, then be refused.
TEST_F(CertifyRun, CertifyRevokeAndTryAgain) {
  mine("Alice <alice@example.org>");
  theirs("Bob <bob@example.org>");
  run_result r =
      qex({"-ks", "bob", "-u", "alice"}, "y\n3\n" + pass_of("Alice <alice@example.org>") + "\n");
  EXPECT_THAT(r.out, HasSubstr("\nLooking for key for user 'bob':\n"));
  EXPECT_THAT(r.out, HasSubstr("Key fingerprint ="));
  EXPECT_THAT(r.out, HasSubstr(ADDED));
  EXPECT_THAT(r.out, Not(HasSubstr(SIGN_ERROR))) << r.describe();
  auto certs = certs_on("Bob <bob@example.org>");
  ASSERT_EQ(certs.size(), 1u);
  // The typed level is added to the base class 0x10, so an answer of 3 gives 0x13.
  EXPECT_EQ(test::signature_of(certs[0]).sig_class, 0x13);
  // The signature must cover Bob's key packet followed directly by his user ID, and must verify
  // with Alice's key.
  EXPECT_TRUE(test::signature_verifies(
      certs[0], key_packet_of("Bob <bob@example.org>") + "Bob <bob@example.org>",
      key_of("Alice <alice@example.org>")));

  // Revoking asks for no level, so one answer fewer is typed.
  r = qex({"-kds", "bob", "-u", "alice"}, "y\n" + pass_of("Alice <alice@example.org>") + "\n");
  EXPECT_THAT(r.out, HasSubstr("Key signature certificate revoked."));
  certs = certs_on("Bob <bob@example.org>");
  // The revocation takes the place of the certificate instead of joining it: still one signature,
  // now of class 0x30.
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(test::signature_of(certs[0]).sig_class, 0x30);

  // Once revoked, a certification cannot be given again by the same user. The ring is compared
  // byte for byte to show that the attempt wrote nothing.
  const std::string before = home.read("pubring.qex");
  r = qex({"-ks", "bob", "-u", "alice"}, "y\n3\n" + pass_of("Alice <alice@example.org>") + "\n");
  EXPECT_EQ(r.exit_code, 18) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Key cert is already revoked by user 'alice'."));
  EXPECT_THAT(r.out, HasSubstr(SIGN_ERROR));
  EXPECT_EQ(home.read("pubring.qex"), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST_F(CertifyRun, WithoutMinusUTheFirstSecretKeyCertifies) {
  mine("Alice <alice@example.org>");
  theirs("Carol <carol@example.org>");
  const run_result r =
      qex({"-ks", "carol"}, "y\n0\n" + pass_of("Alice <alice@example.org>") + "\n");
  EXPECT_THAT(r.out, HasSubstr("\nA secret key is required to make a signature. "));
  EXPECT_THAT(r.out, HasSubstr("so the default user ID and key will be the most recently\n"));
  EXPECT_THAT(r.out, HasSubstr(ADDED)) << r.describe();
  const auto certs = certs_on("Carol <carol@example.org>");
  ASSERT_EQ(certs.size(), 1u);
  // Only Alice has a secret key here, so the signer must be hers although no -u names her.
  EXPECT_EQ(test::signature_of(certs[0]).signer, key_of("Alice <alice@example.org>").key_id);
}

struct refusal_case {
  const char* what;
  // A plain function pointer, so a setup lambda may capture nothing and gets the fixture as its
  // argument.
  void (*rings)(CertifyRun&);
  std::vector<std::string> args;
  std::string typed;
  std::string said;
};

class CertifyRunRefusals : public CertifyRun, public ::testing::WithParamInterface<refusal_case> {};

// Declared early because the table names it before its definition.
void alice_and_bob(CertifyRun& t);

TEST_P(CertifyRunRefusals, ExitWith18AndTheRingAsItWas) {
  const refusal_case& c = GetParam();
  // The rings must be built before the snapshot, or the new keys themselves would show up as a
  // change.
  c.rings(*this);
  const auto before = home.snapshot({"randseed.bin"});
  const run_result r = qex(c.args, c.typed);
  EXPECT_EQ(r.exit_code, 18) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(c.said)) << r.describe();
  EXPECT_THAT(r.out, Not(HasSubstr(ADDED)));
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

// Must stay equal to pass_of() for Alice's user ID, plus the newline that ends the typed line.
const std::string ALICE_PASS = "pass of Alice <alice@example.org>\n";

// In the expired cases a key made 30 days ago with a validity of 2 days ran out 28 days ago. In
// batch mode the typed "y" must have no effect, as the question counts as answered no. For the
// wrong pass phrase, a blank line follows the bad attempt to give up.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertifyRunRefusals,
    ::testing::Values(
        refusal_case{"own_key_expired",
                     [](CertifyRun& t) {
                       t.mine("Ann <ann@example.org>", NOW - 30 * DAY, 2);
                       t.theirs("Bob <bob@example.org>");
                     },
                     {"-ks", "bob", "-u", "ann"},
                     "y\n0\n",
                     "Your key is too old to sign with.\n"},
        refusal_case{"own_key_encryption_only",
                     [](CertifyRun& t) {
                       t.mine("Fay <fay@example.org> (ENCR)");
                       t.theirs("Bob <bob@example.org>");
                     },
                     {"-ks", "bob", "-u", "fay"},
                     "\n",
                     "This key is an ENCRyption only key.\nTry to obtain the corresponding SIGN "
                     "key.\n"},
        refusal_case{"key_expired",
                     [](CertifyRun& t) {
                       t.mine("Alice <alice@example.org>");
                       t.theirs("Bob <bob@example.org>", NOW - 30 * DAY, 2);
                     },
                     {"-ks", "bob", "-u", "alice"},
                     "y\n0\n",
                     "This key is too old to be signed.\n"},
        refusal_case{"no_such_key",
                     alice_and_bob,
                     {"-ks", "zoe", "-u", "alice"},
                     "\n",
                     "Key matching userid 'zoe' not found in file"},
        refusal_case{
            "answered_no", alice_and_bob, {"-ks", "bob", "-u", "alice"}, "n\n", SIGN_ERROR},
        refusal_case{"batch_mode_answers_no",
                     alice_and_bob,
                     {"-ks", "bob", "-u", "alice", "+batchmode"},
                     "y\n0\n",
                     SIGN_ERROR},
        refusal_case{"no_user_id_in_batch_mode",
                     alice_and_bob,
                     {"-ks", "+batchmode"},
                     "",
                     "A user ID is required to select the public key you want to sign. "},
        refusal_case{"wrong_pass_phrase",
                     alice_and_bob,
                     {"-ks", "bob", "-u", "alice"},
                     "y\n0\nnot it\n\n",
                     "No passphrase; secret key unavailable.\n"},
        refusal_case{"revoking_what_is_not_there",
                     alice_and_bob,
                     {"-kds", "bob", "-u", "alice"},
                     "y\n" + ALICE_PASS,
                     "Key is not signed by user 'alice'.\n"}),
    [](const auto& info) { return std::string(info.param.what); });

void alice_and_bob(CertifyRun& t) {
  t.mine("Alice <alice@example.org>");
  t.theirs("Bob <bob@example.org>");
}

TEST_F(CertifyRun, AFullDiskOrAReadOnlyRingChangesNothing) {
  mine("Alice <alice@example.org>");
  theirs("Bob <bob@example.org>");
  std::string ring = home.read("pubring.qex");
  // Doubling repeats whole packets until the ring is at least 12000 bytes, over the limit of 8000
  // used next, so a rewritten copy cannot fit. A ring of 1000 bytes would grow to 16000. The loop
  // relies on the ring not being empty.
  while (ring.size() < 12000) {
    ring += ring;
  }
  home.write("pubring.qex", ring);
  auto before = home.snapshot({"randseed.bin"});
  run_result r = qex({"-ks", "bob", "-u", "alice"}, "y\n0\n" + ALICE_PASS, 8000);
  EXPECT_EQ(r.exit_code, 18) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(SIGN_ERROR));
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  EXPECT_TRUE(home.leftover_temps().empty());

  // Permission bits do not hold back a privileged user, so the run is made without privileges in a
  // home handed over to that user. The ring's mode is then what stands in the way.
  home.give_to_nobody();
  ::chmod(home.file("pubring.qex").c_str(), 0444);
  run_options o;
  o.args = {"-ks", "bob", "-u", "alice"};
  o.stdin_data = "y\n0\n" + ALICE_PASS;
  o.unprivileged = true;
  r = run_qex(home, o);
  EXPECT_EQ(r.exit_code, 18) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("is read-only."));
  // The first snapshot still serves, since the run before was shown to change nothing.
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST_F(CertifyRun, ARevokedKeyIsRefusedWhereverKeysAreUsed) {
  const test::test_key alice = mine("Alice <alice@example.org>");
  mine("Carol <carol@example.org>");
  revoke_key(alice);
  home.write("letter.txt", "Dear Alice,\n");
  // Taken after the revocation, so it holds the revoked ring that all four refusals must leave
  // alone.
  const auto before = home.snapshot({"randseed.bin"});
  const std::string revoked = "has been revoked.  You cannot use this key.";

  run_result r = qex({"-e", "letter.txt", "alice", "+batchmode"}, "");
  EXPECT_EQ(r.exit_code, 21) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Sorry, this key has been revoked by its owner."));

  // The right pass phrase is supplied, so the refusal must come from the revoked key and not from
  // a secret key that stays locked.
  r = run_qex(home, {.args = {"-s", "letter.txt", "-u", "alice", "+batchmode"},
                     .env = {{"QEXPASS", pass_of(alice.userid)}}});
  EXPECT_EQ(r.exit_code, 20) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(revoked));

  // Certified by no one, and certifying no one.
  r = qex({"-ks", "alice", "-u", "carol"}, "y\n0\n");
  EXPECT_EQ(r.exit_code, 18) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Sorry, this key has been revoked by its owner."));
  // As signer, the revoked key is refused with a different message from the one it gets as the key
  // to be signed: it is reported as not on the public ring.
  r = qex({"-ks", "carol", "-u", "alice"}, "y\n0\n");
  EXPECT_EQ(r.exit_code, 18) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Error: Key for signing userid 'Alice <alice@example.org>'\n"
                               "does not appear in public keyring"));
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  EXPECT_TRUE(home.leftover_temps().empty());
}

}  // namespace
}  // namespace qex
