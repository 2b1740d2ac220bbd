// Certifications made by the user, in-process on rings in a scratch directory: where the
// signature goes, its class and trust byte, that it is a good signature over the key
// packet and the user ID (checked with the crypto primitives alone), the answers to the
// questions, and each refusal leaving the ring as it was. Revoking one's own
// certification, and key compromise certificates.

#include "keycmd/certify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "env/passphrase.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keys/lookup.h"
#include "platform/clock.h"
#include "support/piped_console.h"
#include "support/ring_packets.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Read once, so that the key dates below are offsets from the same second. Creation times count in
// seconds and validity in days: created at NOW - 20 * DAY with validity 5, a key ran out fifteen
// days ago.
const std::uint32_t NOW = static_cast<std::uint32_t>(std::time(nullptr));
constexpr std::uint32_t DAY = 86400;
const char* const ALICE = "Alice <alice@example.org>";
const char* const BOB = "Bob <bob@example.org>";
const char* const CAROL = "Carol <carol@example.org>";

std::string pass_of(const std::string& userid) {
  return "pass of " + userid;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Fixture whose two key rings are files in the scratch directory, reached through the global
// settings. Tests fill the rings with mine() and theirs(), run certify() or revoke(), then parse
// the public ring again. mine() and theirs() are public because the refusal cases call them from
// lambdas outside the class.
class Certify : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    // Copied before the first change: settings and mutable_settings() show the same process-wide
    // state, and TearDown() puts this copy back.
    saved_settings = settings;
    mutable_settings().pubring = path("pubring.qex");
    mutable_settings().secring = path("secring.qex");
    // Batch mode would take the default answer to a question, and the answers typed by certify()
    // and revoke() would go unused.
    mutable_settings().batchmode = false;
    mutable_settings().quiet_mode = false;
    mutable_settings().verbose_mode = false;
    run.opt_pipe = false;
    // Temporary files land beside the rings, where expect_untouched() looks for leftovers.
    set_temp_dir(path(""));
    set_output_dir("");
  }
  void TearDown() override {
    remove_all_temps();
    // remember() adds to a process-wide list. An entry left behind could unlock a key in a later
    // test without a question.
    run.env_pass_list.clear();
    run.arg_pass_list.clear();
    mutable_settings() = saved_settings;
    set_temp_dir("");
    set_output_dir("");
    scratch_test::TearDown();
  }

 public:
  // A key of the user's (on both rings, its pass phrase pass_of(userid)) or of someone
  // else (public ring only).
  test_key mine(const std::string& userid, std::uint32_t created = 0, std::uint16_t validity = 0) {
    test_key k = make_key(512, userid, created, validity);
    // Keys are appended, so the order of the calls is the order on the ring. That matters where a
    // search text matches two keys.
    append_public(settings.pubring, k);
    append_secret(settings.secring, k, pass_of(userid));
    return k;
  }
  test_key theirs(const std::string& userid, std::uint32_t created = 0,
                  std::uint16_t validity = 0) {
    test_key k = make_key(512, userid, created, validity);
    append_public(settings.pubring, k);
    return k;
  }

 protected:
  static void remember(const std::string& userid) {
    // The list holds hashes rather than text. Certifying with questions asks for the pass phrase
    // even so, while self-certification, revocation and compromise certificates take it from here.
    pass_hash_entry entry;
    const std::string pass = pass_of(userid);
    hash_pass_phrase(pass.data(), pass.size(), entry.hash);
    run.env_pass_list.insert(run.env_pass_list.begin(), entry);
  }

  std::string pub() const { return read_string(settings.pubring); }
  // Parsed afresh from the file at each call. An index found in one result belongs to that result
  // and goes stale once a command rewrites the ring.
  std::vector<ring_packet> packets() const { return ring_packets(pub()); }

  // The index of the key packet whose first user ID is userid.
  static std::size_t key_index(const std::vector<ring_packet>& p, const std::string& userid) {
    // Tag 0x99 starts a key and 0xB4 is a user ID. The inner loop walks from the key to its first
    // user ID and stops at the next key.
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].tag == 0x99) {
        for (std::size_t j = i + 1; j < p.size() && p[j].tag != 0x99; ++j) {
          if (p[j].tag == 0xB4) {
            if (p[j].body == userid) {
              return i;
            }
            // Later user IDs of the same key do not count, so a key must be looked up by its first
            // one. With "Robert at work" added as Bob's second user ID, BOB still finds the key
            // and "Robert at work" does not.
            break;
          }
        }
      }
    }
    // This marks the test as failed but does not stop it. The caller goes on with index 0, so
    // whatever it checks next concerns the first packet of the ring.
    ADD_FAILURE() << "no key " << userid;
    return 0;
  }
  static std::size_t userid_index(const std::vector<ring_packet>& p, const std::string& userid) {
    // Unlike key_index(), this accepts a user ID at any position under its key, and gives the
    // first exact match on the ring.
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].tag == 0xB4 && p[i].body == userid) {
        return i;
      }
    }
    ADD_FAILURE() << "no user ID " << userid;
    return 0;
  }
  // The signature packets after the user ID, each with the trust packet after it (or
  // an empty packet when none follows).
  static std::vector<std::pair<ring_packet, ring_packet>> certs_on(
      const std::vector<ring_packet>& p, const std::string& userid) {
    std::vector<std::pair<ring_packet, ring_packet>> certs;
    std::size_t i = userid_index(p, userid) + 1;
    // The user ID's own trust packet stands between it and its signatures.
    if (i < p.size() && p[i].tag == 0xB0) {
      ++i;
    }
    // Bits 2 to 5 of the tag byte hold the packet type, so the header's length form does not
    // matter: 0x89 >> 2 is 0x22, and 0x22 & 0x0f is 2. The next user ID, 0xB4, gives 13 and ends
    // the run.
    for (; i < p.size() && ((p[i].tag >> 2) & 0x0f) == 2; ++i) {
      ring_packet trust;
      if (i + 1 < p.size() && p[i + 1].tag == 0xB0) {
        trust = p[++i];
      }
      // When a trust packet was taken, i already stands on it and the signature is one back. For a
      // signature at 5 with its trust packet at 6, i is 6 and p[5] is stored; the loop then goes
      // on at 7.
      certs.push_back({p[i - (trust.tag == 0xB0 ? 1 : 0)], trust});
    }
    return certs;
  }
  // The key packet and the user ID text: what a certification of that user ID signs.
  std::string certified_material(const std::string& key_userid, const std::string& userid) const {
    const auto p = packets();
    // The key packet counts with its header, the user ID as bare text without one. The two names
    // differ when the certified user ID is not the first of its key.
    return p[key_index(p, key_userid)].bytes + userid;
  }
  key_fields key_of(const std::string& userid) const {
    const auto p = packets();
    return public_key_of(p[key_index(p, userid)]);
  }
  key_id id_of(const std::string& userid) const {
    // key_fields holds the ID as a string while the commands take a key_id, hence the copy.
    const std::string id = key_of(userid).key_id;
    key_id out{};
    std::copy(id.begin(), id.end(), out.begin());
    return out;
  }

  // -ks with the answers typed at the console.
  int certify(const std::string& target, const std::string& me, const std::string& answers) {
    // The answers are lines in the order of the questions: the go-ahead, the level, then the pass
    // phrase. The console has to stay alive until the command has returned.
    piped_console keys(answers);
    return certify_key_command(target, settings.pubring, me);
  }
  int revoke(const std::string& target, const std::string& me, const std::string& answers) {
    // Revoking has no level question. The answers are the go-ahead and, unless it is remembered,
    // the pass phrase.
    piped_console keys(answers);
    return revoke_certification_command(target, settings.pubring, me);
  }

  // After a refusal: the ring as it was, not replaced, and no temporary file.
  void expect_untouched(const std::string& before) {
    EXPECT_EQ(pub(), before);
    // A command that replaces the ring leaves the former one as pubring.bak. A test that has
    // already made such a change must delete that file before it calls this function.
    EXPECT_FALSE(file_exists(path("pubring.bak")));
    for (const auto& e : std::filesystem::directory_iterator(path(""))) {
      EXPECT_FALSE(looks_like_temp_name(e.path().filename().string())) << e.path();
    }
  }

  settings_state saved_settings;
};

// ---- making a certification --------------------------------------------------------------

struct level_case {
  // The text typed at the level question, followed by the signature class it must lead to.
  std::string answer;
  std::uint8_t sig_class;
};

class CertifyLevels : public Certify, public ::testing::WithParamInterface<level_case> {};

TEST_P(CertifyLevels, TheAnswerGivesTheClassAndTheSignatureCoversKeyAndUserId) {
  mine(ALICE);
  theirs(BOB);
  const std::string before = pub();
  const auto old = packets();
  // A remembered pass phrase does not certify on the user's behalf: it is asked anyway.
  remember(ALICE);
  // Taken before the command runs, so that the time in the signature can be bounded from both
  // sides. Equal values are allowed, as all of it may happen within one second.
  const std::uint32_t start = clock_now();
  ASSERT_EQ(certify("bob", "alice", "y\n" + GetParam().answer + "\n" + pass_of(ALICE) + "\n"), 0)
      << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("Looking for key for user 'bob':"));
  EXPECT_THAT(said, HasSubstr("Key for user ID: Bob <bob@example.org>"));
  EXPECT_THAT(said, HasSubstr("Key fingerprint ="));
  EXPECT_THAT(said, HasSubstr("How did you prove the users real identity ?"));
  EXPECT_THAT(said, HasSubstr("You need a pass phrase to unlock your RSA secret key."));
  EXPECT_THAT(said, HasSubstr("Key signature certificate added."));

  const auto now = packets();
  ASSERT_EQ(now.size(), old.size() + 2);
  // Nothing else moved: the certification and its trust packet follow Bob's user ID and
  // its trust packet.
  const std::size_t at = userid_index(now, BOB) + 2;
  // Old packets from index at onwards would have moved up by two. Here a key takes four packets,
  // Alice's 0 to 3 and Bob's 4 to 7, so the new signature is packet 8 and its trust packet is 9.
  for (std::size_t i = 0; i < old.size(); ++i) {
    EXPECT_EQ(now[i < at ? i : i + 2].bytes, old[i].bytes) << i;
  }
  const signature_fields sig = signature_of(now[at]);
  EXPECT_EQ(now[at].tag, 0x89);
  EXPECT_EQ(sig.version, 3);
  EXPECT_EQ(sig.mdlen, 5);
  EXPECT_EQ(sig.sig_class, GetParam().sig_class);
  EXPECT_EQ(sig.signer, key_of(ALICE).key_id);
  EXPECT_GE(sig.time, start);
  EXPECT_LE(sig.time, clock_now());
  EXPECT_TRUE(signature_verifies(now[at], certified_material(BOB, BOB), key_of(ALICE)));
  // The same signature must fail over the shortened text "Bob", which shows that the whole user ID
  // is covered.
  EXPECT_FALSE(signature_verifies(now[at], certified_material(BOB, "Bob"), key_of(ALICE)));
  // Tag, length 1 and the trust byte 0xC7, which is the same whatever level was answered.
  EXPECT_EQ(now[at + 1].bytes, std::string("\xB0\x01\xC7", 3));
  EXPECT_EQ(read_string(path("pubring.bak")), before);
}

// A digit from 0 to 3 is added to 0x10, so "2" gives 0x12. Other input, such as a letter, an empty
// line or "4", falls back to 0x10 instead of being refused.
INSTANTIATE_TEST_SUITE_P(Answers, CertifyLevels,
                         ::testing::Values(level_case{"0", 0x10}, level_case{"1", 0x11},
                                           level_case{"2", 0x12}, level_case{"3", 0x13},
                                           level_case{"x", 0x10}, level_case{"", 0x10},
                                           level_case{"4", 0x10}));

TEST_F(Certify, TheNewCertificationComesFirstAndTheOthersStay) {
  mine(ALICE);
  mine(CAROL);
  theirs(BOB);
  // Carol certifies first, so her entry must be the second one after Alice's has been put in
  // front.
  ASSERT_EQ(certify("bob", "carol", "y\n1\n" + pass_of(CAROL) + "\n"), 0) << messages();
  const auto by_carol = certs_on(packets(), BOB);
  ASSERT_EQ(by_carol.size(), 1u);
  ASSERT_EQ(certify("bob", "alice", "y\n2\n" + pass_of(ALICE) + "\n"), 0) << messages();
  const auto certs = certs_on(packets(), BOB);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(signature_of(certs[0].first).signer, key_of(ALICE).key_id);
  EXPECT_EQ(certs[1].first.bytes, by_carol[0].first.bytes);
  EXPECT_EQ(certs[1].second.bytes, by_carol[0].second.bytes);
  for (const auto& [sig, trust] : certs) {
    // Each signature is checked with the key that its own signer ID points to, so both must still
    // be good after the ring was rewritten.
    const std::string signer = signature_of(sig).signer == key_of(ALICE).key_id ? ALICE : CAROL;
    EXPECT_TRUE(signature_verifies(sig, certified_material(BOB, BOB), key_of(signer))) << signer;
  }
}

TEST_F(Certify, TheMatchingUserIdOfTheKeyIsCertified) {
  mine(ALICE);
  test_key bob = make_key(512, BOB);
  const std::string ring = settings.pubring;
  append_public(ring, bob);
  // A second user ID, which the search text matches, and a third after it.
  for (const std::string text : {"Robert at work", "Robert Bob."}) {
    // Builds the packets by hand: tag, one length byte, text, then a trust packet. "Robert at
    // work" has 14 characters, so its length byte is 0x0E. The explicit 3 is needed because the
    // last byte is zero and would otherwise end the string early.
    append_string(ring, std::string(1, '\xB4') + static_cast<char>(text.size()) + text +
                            std::string("\xB0\x01\x00", 3));
  }
  // "at work" occurs in the second user ID alone. The first and the third must stay without a
  // certification although they belong to the same key.
  ASSERT_EQ(certify("at work", "alice", "y\n0\n" + pass_of(ALICE) + "\n"), 0) << messages();
  EXPECT_TRUE(certs_on(packets(), BOB).empty());
  EXPECT_TRUE(certs_on(packets(), "Robert Bob.").empty());
  const auto certs = certs_on(packets(), "Robert at work");
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_TRUE(
      signature_verifies(certs[0].first, certified_material(BOB, "Robert at work"), key_of(ALICE)));
}

TEST_F(Certify, SelfCertificationAsksNothingAndUsesTheRememberedPassPhrase) {
  mine(ALICE);
  remember(ALICE);
  // certify_userid() takes the key by the offset and length of its packet in the ring file, not by
  // a search text. Both come from this snapshot and hold as long as the ring is unchanged.
  const auto p = packets();
  const std::size_t k = key_index(p, ALICE);
  piped_console keys("");  // nothing may be asked
  ASSERT_EQ(certify_userid(settings.pubring, static_cast<std::uint32_t>(p[k].offset),
                           static_cast<std::uint16_t>(p[k].bytes.size()), ALICE, id_of(ALICE),
                           "alice", true),
            0)
      << messages();
  const std::string said = messages();
  EXPECT_THAT(said, Not(HasSubstr("READ CAREFULLY")));
  EXPECT_THAT(said, Not(HasSubstr("Enter pass phrase")));
  const auto certs = certs_on(packets(), ALICE);
  ASSERT_EQ(certs.size(), 1u);
  // With no level question the class is 0x10, the same as for the answer "0".
  EXPECT_EQ(signature_of(certs[0].first).sig_class, 0x10);
  EXPECT_TRUE(signature_verifies(certs[0].first, certified_material(ALICE, ALICE), key_of(ALICE)));
}

// ---- refusals ------------------------------------------------------------------------------

struct refusal_case {
  // Becomes the last part of the test's name, so it must be unique and consist of letters, digits
  // and underscores.
  const char* what;
  // Fills the rings when the test runs. It is a function because the cases are built before a
  // fixture and its scratch directory exist.
  std::function<void(Certify&)> rings;
  std::string target;
  std::string me;
  std::string answers;
  std::vector<std::string> said;
};

class CertifyRefusals : public Certify, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(CertifyRefusals, SayWhyAndLeaveTheRingAsItWas) {
  const refusal_case& c = GetParam();
  // The rings must be filled before the snapshot is taken, or the new keys themselves would count
  // as a change.
  c.rings(*this);
  const std::string before = pub();
  EXPECT_EQ(certify(c.target, c.me, c.answers), -1);
  const std::string said = messages();
  for (const std::string& part : c.said) {
    EXPECT_THAT(said, HasSubstr(part));
  }
  EXPECT_THAT(said, Not(HasSubstr("Key signature certificate added.")));
  expect_untouched(before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertifyRefusals,
    ::testing::Values(
        refusal_case{"own_key_expired",
                     [](Certify& t) {
                       t.mine("Ann <ann@example.org>", NOW - 10 * DAY, 1);
                       t.theirs(BOB);
                     },
                     "bob",
                     "ann",
                     "y\n0\n",
                     {"Your key is too old to sign with.\n"}},
        refusal_case{"own_key_not_yet_valid",
                     [](Certify& t) {
                       // A creation time ten days ahead makes the key too early rather than too
                       // old, which has a message of its own.
                       t.mine("Ann <ann@example.org>", NOW + 10 * DAY);
                       t.theirs(BOB);
                     },
                     "bob",
                     "ann",
                     "y\n0\n",
                     {"Your key will be generated in future. *oops*\n"}},
        refusal_case{
            "own_key_encryption_only_without_partner",
            [](Certify& t) {
              // The partner is searched for by the user ID with ENCR turned into SIGN and cut off
              // right after it. That is why the expected message has no closing parenthesis after
              // SIGN.
              t.mine("Fay <fay@example.org> (ENCR)");
              t.theirs(BOB);
            },
            "bob",
            "fay",
            "\n",
            {"This key is an ENCRyption only key.\n", "Try to obtain the corresponding SIGN key.\n",
             "Key matching userid 'Fay <fay@example.org> (SIGN' not found"}},
        refusal_case{"own_key_not_on_the_ring",
                     [](Certify& t) {
                       t.theirs(BOB);
                       // Alice's key goes on the secret ring alone. It is found as the signing
                       // key, but has no public counterpart.
                       append_secret(settings.secring, make_key(512, ALICE), pass_of(ALICE));
                     },
                     "bob",
                     "alice",
                     "y\n0\n",
                     {"\nError: Key for signing userid 'Alice <alice@example.org>'\ndoes not "
                      "appear in public keyring '"}},
        refusal_case{"key_expired",
                     [](Certify& t) {
                       // From here on Alice's own key is in order, and the refusal comes from the
                       // key to be certified or from the answers.
                       t.mine(ALICE);
                       t.theirs("Old Bob <old@example.org>", NOW - 20 * DAY, 5);
                     },
                     "old bob",
                     "alice",
                     "y\n0\n",
                     {"This key is too old to be signed.\n"}},
        refusal_case{"key_not_yet_valid",
                     [](Certify& t) {
                       t.mine(ALICE);
                       t.theirs("New Bob <new@example.org>", NOW + 20 * DAY);
                     },
                     "new bob",
                     "alice",
                     "y\n0\n",
                     {"This key will be generated in future. *oops*\n"}},
        refusal_case{"no_such_key",
                     [](Certify& t) {
                       t.mine(ALICE);
                       t.theirs(BOB);
                     },
                     "zoe",
                     "alice",
                     "\n",
                     {"Key matching userid 'zoe' not found in file"}},
        refusal_case{"answered_no",
                     [](Certify& t) {
                       t.mine(ALICE);
                       t.theirs(BOB);
                     },
                     "bob",
                     "alice",
                     "n\n",
                     {"READ CAREFULLY"}},
        refusal_case{"no_answer",
                     [](Certify& t) {
                       // Input that ends before an answer counts as no.
                       t.mine(ALICE);
                       t.theirs(BOB);
                     },
                     "bob",
                     "alice",
                     "",
                     {"READ CAREFULLY"}},
        refusal_case{"wrong_pass_phrases",
                     [](Certify& t) {
                       // The pass phrase is asked for three times. After the third wrong one the
                       // command gives up, although the go-ahead and the level were accepted.
                       t.mine(ALICE);
                       t.theirs(BOB);
                     },
                     "bob",
                     "alice",
                     "y\n3\nwrong\nwrong\nwrong\n",
                     {"Error:  Bad pass phrase.", "No passphrase; secret key unavailable."}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(Certify, BatchModeTakesTheDefaultNo) {
  mine(ALICE);
  theirs(BOB);
  // The typed "y" has no effect now, because batch mode takes the question's default, which is no.
  mutable_settings().batchmode = true;
  const std::string before = pub();
  EXPECT_EQ(certify("bob", "alice", "y\n0\n"), -1);
  expect_untouched(before);
}

TEST_F(Certify, ARevokedKeyIsNotCertified) {
  mine(ALICE);
  // Bob's key is one of the user's here, because his secret key must sign the compromise
  // certificate. Remembering its pass phrase lets that happen without a console.
  mine(BOB);
  remember(BOB);
  ASSERT_EQ(make_compromise_certificate(id_of(BOB), settings.pubring), 0) << messages();
  // The certificate replaced the ring and left a backup, which expect_untouched() would take for a
  // change made by the refused command.
  std::filesystem::remove(path("pubring.bak"));
  const std::string before = pub();
  // messages() hands over what has been said so far and starts afresh, so the check below sees
  // just the output of the command that follows.
  messages();
  EXPECT_EQ(certify("bob", "alice", "y\n0\n" + pass_of(ALICE) + "\n"), -1);
  EXPECT_THAT(messages(), HasSubstr("Sorry, this key has been revoked by its owner."));
  expect_untouched(before);
}

TEST_F(Certify, AnEncryptionKeyIsExchangedForItsSigningPartnerOnce) {
  // The partner is found by the key's user ID with SIGN for ENCR, and unlocked with its
  // own pass phrase.
  mine("Dan <dan@example.org> (ENCR)");
  // "dan" matches both keys. The encryption key was added first, so the search meets it first and
  // has to be turned to this one.
  mine("Dan <dan@example.org> (SIGN)");
  theirs(BOB);
  ASSERT_EQ(certify("bob", "dan", "y\n0\n" + pass_of("Dan <dan@example.org> (SIGN)") + "\n"), 0)
      << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("This key is an ENCRyption only key.\n"
                              "Try to obtain the corresponding SIGN key.\n"));
  const auto certs = certs_on(packets(), BOB);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(signature_of(certs[0].first).signer, key_of("Dan <dan@example.org> (SIGN)").key_id);

  // A partner that is an encryption key too ends the search: here the key itself, which
  // the exchanged text "SIGN" finds again.
  const std::string before = pub();
  std::filesystem::remove(path("pubring.bak"));
  mine("ENCR and SIGN words (ENCR)");
  // The final comparison uses this copy and not the one in before, because mine() itself has just
  // added a key to the ring.
  const std::string with_key = pub();
  // Starts the secret ring anew with a single key, so that neither search has another secret key
  // to find.
  std::filesystem::remove(settings.secring);
  append_secret(settings.secring, make_key(512, "ENCR and SIGN words (ENCR)"), "x");
  EXPECT_EQ(certify("bob", "encr and", "y\n0\nx\n"), -1);
  const std::string twice = messages();
  // The first message comes once for the key and once for the partner found, which is the same
  // key. The advice to look for a partner comes once, since the exchange is not tried a second
  // time.
  EXPECT_EQ(count_of(twice, "This key is an ENCRyption only key.\n"), 2u) << twice;
  EXPECT_EQ(count_of(twice, "Try to obtain the corresponding SIGN key.\n"), 1u);
  EXPECT_EQ(pub(), with_key);
  EXPECT_NE(with_key, before);
}

TEST_F(Certify, TheSameCertifierOnlyOnce) {
  mine(ALICE);
  theirs(BOB);
  ASSERT_EQ(certify("bob", "alice", "y\n3\n" + pass_of(ALICE) + "\n"), 0) << messages();
  std::filesystem::remove(path("pubring.bak"));
  std::string before = pub();
  messages();
  // A full set of answers is waiting, so a command that failed to refuse would add a second
  // certification and be caught.
  EXPECT_EQ(certify("bob", "alice", "y\n3\n" + pass_of(ALICE) + "\n"), -1);
  std::string said = messages();
  EXPECT_THAT(said, HasSubstr("\n\aKey is already signed by user 'alice'.\n"));
  EXPECT_THAT(said, Not(HasSubstr("READ CAREFULLY"))) << "refused before any question";
  expect_untouched(before);

  // A revocation blocks a new certification by the same user just as a certification does, but
  // with a different message.
  ASSERT_EQ(revoke("bob", "alice", "y\n" + pass_of(ALICE) + "\n"), 0) << messages();
  std::filesystem::remove(path("pubring.bak"));
  before = pub();
  messages();
  EXPECT_EQ(certify("bob", "alice", "y\n3\n" + pass_of(ALICE) + "\n"), -1);
  EXPECT_THAT(messages(), HasSubstr("\n\aKey cert is already revoked by user 'alice'.\n"));
  expect_untouched(before);
}

// ---- revoking a certification -----------------------------------------------------------

TEST_F(Certify, RevocationTakesThePlaceOfTheCertificationAndKeepsTheOthers) {
  mine(ALICE);
  mine(CAROL);
  theirs(BOB);
  ASSERT_EQ(certify("bob", "alice", "y\n2\n" + pass_of(ALICE) + "\n"), 0) << messages();
  ASSERT_EQ(certify("bob", "carol", "y\n1\n" + pass_of(CAROL) + "\n"), 0) << messages();
  const auto certified = certs_on(packets(), BOB);
  ASSERT_EQ(certified.size(), 2u);  // Carol's first, then Alice's
  const std::string before = pub();
  messages();
  // Remembered pass phrases may be used here.
  remember(ALICE);
  ASSERT_EQ(revoke("bob", "alice", "y\n"), 0) << messages();
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("Are you absolutely certain that you are prepared to revoke"));
  EXPECT_THAT(said, HasSubstr("Key signature certificate revoked."));
  EXPECT_EQ(read_string(path("pubring.bak")), before);

  const auto certs = certs_on(packets(), BOB);
  // Still two: the revocation replaced Alice's certification instead of joining it, and now stands
  // in front of Carol's.
  ASSERT_EQ(certs.size(), 2u);
  const signature_fields revocation = signature_of(certs[0].first);
  EXPECT_EQ(revocation.sig_class, 0x30);
  EXPECT_EQ(revocation.signer, key_of(ALICE).key_id);
  EXPECT_TRUE(signature_verifies(certs[0].first, certified_material(BOB, BOB), key_of(ALICE)));
  // The trust byte is zero, where a new certification gets 0xC7.
  EXPECT_EQ(certs[0].second.bytes, std::string("\xB0\x01\x00", 3));
  EXPECT_EQ(certs[1].first.bytes, certified[0].first.bytes) << "Carol's stays";
  EXPECT_EQ(certs[1].second.bytes, certified[0].second.bytes);
  // Just the signature packets enter the sum, because the old and the new trust packet are three
  // bytes each and cancel out.
  EXPECT_EQ(pub().size(),
            before.size() - certified[1].first.bytes.size() + certs[0].first.bytes.size())
      << "Alice's certification is gone";
}

TEST_F(Certify, RevokingWhatIsNotThereIsRefused) {
  mine(ALICE);
  mine(CAROL);
  theirs(BOB);
  // Carol's certification makes sure that the refusal depends on who signed, not on the user ID
  // having no signature at all.
  ASSERT_EQ(certify("bob", "carol", "y\n1\n" + pass_of(CAROL) + "\n"), 0) << messages();
  std::filesystem::remove(path("pubring.bak"));
  std::string before = pub();
  messages();
  EXPECT_EQ(revoke("bob", "alice", "y\n" + pass_of(ALICE) + "\n"), -1);
  EXPECT_THAT(messages(), HasSubstr("\n\aKey is not signed by user 'alice'.\n"));
  expect_untouched(before);

  // Answered no, and revoked already.
  ASSERT_EQ(certify("bob", "alice", "y\n1\n" + pass_of(ALICE) + "\n"), 0) << messages();
  std::filesystem::remove(path("pubring.bak"));
  before = pub();
  // Declining leaves the certification in place, so the revocation that follows can still succeed.
  EXPECT_EQ(revoke("bob", "alice", "n\n"), -1);
  expect_untouched(before);
  ASSERT_EQ(revoke("bob", "alice", "y\n" + pass_of(ALICE) + "\n"), 0) << messages();
  std::filesystem::remove(path("pubring.bak"));
  before = pub();
  messages();
  // Alice's entry is still found, now as a revocation, so the message differs from the one for a
  // missing signature.
  EXPECT_EQ(revoke("bob", "alice", "y\n" + pass_of(ALICE) + "\n"), -1);
  EXPECT_THAT(messages(), HasSubstr("\n\aKey cert is already revoked by user 'alice'.\n"));
  expect_untouched(before);
}

TEST_F(Certify, ACertificationOfAnExpiredKeyIsNotRevoked) {
  mine(ALICE);
  test_key old = theirs("Old Bob <old@example.org>", NOW - 20 * DAY, 5);
  // Certified while it was valid: made here directly, as the ring would hold it.
  const auto p = packets();
  const std::size_t k = key_index(p, old.userid);
  remember(ALICE);
  {
    // The block ends this console before revoke() opens its own.
    piped_console keys("");
    // certify() would refuse this key as too old to be signed. Called directly, certify_userid()
    // goes ahead in spite of the dates, which brings the ring into the state the test needs.
    ASSERT_EQ(certify_userid(settings.pubring, static_cast<std::uint32_t>(p[k].offset),
                             static_cast<std::uint16_t>(p[k].bytes.size()), old.userid,
                             id_of(ALICE), "alice", true),
              0)
        << messages();
  }
  std::filesystem::remove(path("pubring.bak"));
  const std::string before = pub();
  messages();
  EXPECT_EQ(revoke("old bob", "alice", "y\n"), -1);
  EXPECT_THAT(messages(), HasSubstr("This key is already out of use.\n"));
  expect_untouched(before);
}

// ---- key compromise certificates --------------------------------------------------------

TEST_F(Certify, ACompromiseCertificateRevokesTheKeyOnce) {
  mine(ALICE);
  theirs(BOB);
  remember(ALICE);
  const auto old = packets();
  const std::string before = pub();
  {
    piped_console keys("");
    ASSERT_EQ(make_compromise_certificate(id_of(ALICE), settings.pubring), 0) << messages();
  }
  EXPECT_THAT(messages(), HasSubstr("\nKey compromise certificate created.\n"));
  EXPECT_EQ(read_string(path("pubring.bak")), before);
  const auto now = packets();
  // One packet more, not two as for a certification.
  ASSERT_EQ(now.size(), old.size() + 1);
  // Alice's packets now run from k to k + 3: key, owner trust, certificate, user ID.
  const std::size_t k = key_index(now, ALICE);
  EXPECT_EQ(now[k + 1].bytes, old[k + 1].bytes) << "the owner trust packet stays in front";
  const signature_fields cert = signature_of(now[k + 2]);
  EXPECT_EQ(cert.sig_class, 0x20);
  EXPECT_EQ(cert.signer, key_of(ALICE).key_id);
  EXPECT_TRUE(signature_verifies(now[k + 2], now[k].bytes, key_of(ALICE)))
      << "signed over the key packet alone";
  EXPECT_EQ(now[k + 3].tag, 0xB4) << "no trust packet of its own";

  // The key is revoked wherever it is looked up.
  std::string ring = settings.pubring;
  std::uint8_t uid[USERID_BUFFER_SIZE];
  set_userid(uid, "alice");
  // With FIND_SKIP_REVOKED the lookup passes over the revoked key and, as no other key matches
  // "alice", fails.
  EXPECT_EQ(find_public_key(FIND_SKIP_REVOKED | FIND_ONCE, ring, nullptr, nullptr, nullptr, nullptr,
                            nullptr, uid, nullptr, nullptr),
            -1);
  EXPECT_THAT(messages(), HasSubstr("has been revoked.  You cannot use this key."));

  std::filesystem::remove(path("pubring.bak"));
  const std::string revoked = pub();
  // The pass phrase is still remembered, so the refusal comes from the certificate already on the
  // ring.
  EXPECT_EQ(make_compromise_certificate(id_of(ALICE), settings.pubring), -1);
  EXPECT_THAT(messages(), HasSubstr("This key has already been revoked.\n"));
  expect_untouched(revoked);
}

TEST_F(Certify, AnExpiredKeyIsRevokedOnlyWhenTheUserAgrees) {
  const test_key ann = mine("Ann <ann@example.org>", NOW - 10 * DAY, 1);
  remember(ann.userid);
  const std::string before = pub();
  // The two refusals come first, because agreeing changes the ring and it would no longer match
  // the copy in before. An empty line counts as no.
  for (const char* answer : {"n\n", "\n", "y\n"}) {
    SCOPED_TRACE(answer);
    piped_console keys(answer);
    const bool yes = answer[0] == 'y';
    EXPECT_EQ(make_compromise_certificate(id_of(ann.userid), settings.pubring), yes ? 0 : -1);
    const std::string said = messages();
    EXPECT_THAT(said, HasSubstr("This key is too old to be revoked.\n"
                                "The compromise certificate might not be accepted on newer "
                                "versions.\nRevoke anyway? (y/N)"));
    if (!yes) {
      expect_untouched(before);
    }
  }
  const auto now = packets();
  // The certificate follows the key packet and its owner trust packet, hence the + 2.
  EXPECT_EQ(signature_of(now[key_index(now, ann.userid) + 2]).sig_class, 0x20);
}

}  // namespace
}  // namespace qex::test
