// The key commands that change rings (-ka, -kr, -krs, -ke, -kd) and -kx, run as a user
// would: bad input of every kind with its message and exit code, a disk that fills while
// a ring is written, the user's break while a new ring waits to take the old one's place;
// after each the rings (and their ".bak" files) are as they were, or wholly new, and no
// temporary file is left. Also keys from standard input and to standard output, and key
// files met while taking files apart.

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/ring_builder.h"
#include "support/ring_packets.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::pty_session;
using test::ring_builder;
using test::ring_packets;
using test::run_options;
using test::run_qex;
using test::run_result;
using test::temp_home;
using test::test_key;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string ALICE = "Alice <alice@example.org>";
const std::string BOB = "Bob <bob@example.org>";
const std::string CAROL = "Carol <carol@example.org>";
// This text is not a ring, so a command that moves a ring to its ".bak" name, or rewrites the
// backup, shows up in a snapshot comparison.
const std::string OLD_BACKUP = "the backup from an earlier change\n";
constexpr const char* STOPPED = "Stopped at user request";

// The key is made at the first call and kept for the rest of the process, so rings, certifications
// and secret keys built from it in different homes all belong to the same key. bob() and carol()
// work the same way.
const test_key& alice() {
  static const test_key k = test::make_key(512, ALICE);
  return k;
}
const test_key& bob() {
  static const test_key k = test::make_key(512, BOB);
  return k;
}
const test_key& carol() {
  static const test_key k = test::make_key(512, CAROL);
  return k;
}

// Alice's own key (both rings, pass phrase "alice pass", ultimately trusted) and Bob's,
// certified by Alice; earlier backups of both rings; Carol's key in carol.qex and her
// secret key in carolsec.qex; extra keys (fake ones, which nothing verifies) make the
// rings as long as asked.
void standard_home(const temp_home& h, int extra_keys = 0) {
  // The home is seeded first and filled afterwards. Tests that compare snapshots take the first
  // one after this function returns, so the files made here count as the state to be preserved.
  h.seed();
  ring_builder pub(h.file("pubring.qex"));
  pub.key(alice(), 0x87).userid(ALICE, 0x03).cert(alice(), 0x10, 0xC7);
  // The class given here, 0x11, differs from the 0x10 on Alice's own certification;
  // ExtractedToStandardOutput looks for 0x11 on Bob's extracted key.
  pub.key(bob(), 0x06).userid(BOB, 0x03).cert(alice(), 0x11, 0xC7);
  test::append_secret(h.file("secring.qex"), alice(), "alice pass");
  // Each extra key goes to both rings, so the two grow together. DiskFull needs that, since it
  // takes its limit from the smaller one; the other tests leave the count at 0.
  for (int i = 0; i < extra_keys; ++i) {
    const test_key k = test::fake_key("Extra " + std::to_string(i));
    pub.key(k, 0x00).userid(k.userid, 0x00);
    test::append_secret(h.file("secring.qex"), k);
  }
  h.write("pubring.bak", OLD_BACKUP);
  h.write("secring.bak", OLD_BACKUP, 0600);
  test::append_public(h.file("carol.qex"), carol());
  test::append_secret(h.file("carolsec.qex"), carol(), "carol pass");
}

// Runs one command with typed as its whole standard input, so each answer in it must end with a
// newline. DiskFull is the one caller that passes a file size limit.
run_result qex(const temp_home& home, std::vector<std::string> args, std::string typed = "",
               long long file_size_limit = -1) {
  run_options o;
  o.args = std::move(args);
  o.stdin_data = std::move(typed);
  o.file_size_limit = file_size_limit;
  return run_qex(home, o);
}

// ---- bad input: its message and exit code, nothing changed ------------------------------

struct bad_case {
  const char* name;
  // May be nullptr, in which case the test runs on the plain standard home.
  std::function<void(const temp_home&)> prepare;  // after standard_home
  std::vector<std::string> args;
  std::string typed;
  int exit_code;
  // Searched for as a substring of standard output and standard error joined together, so a case
  // does not say which of the two carries it.
  std::string message;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case name in a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const bad_case& c, std::ostream* os) {
  *os << c.name;
}

class BadInput : public ::testing::TestWithParam<bad_case> {};

// Runs one command in a fresh home and holds it to three things: the exit code, the message and an
// unchanged home. The case's own files are prepared before the snapshot, so they belong to the
// expected state.
TEST_P(BadInput, IsReportedAndChangesNothing) {
  const bad_case& c = GetParam();
  temp_home home;
  standard_home(home);
  if (c.prepare) {
    c.prepare(home);
  }
  // The name passed to snapshot is left out of the comparison, so a run may change the seed file
  // without failing the test.
  const auto before = home.snapshot({"randseed.bin"});
  const run_result r = qex(home, c.args, c.typed);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr(c.message)) << r.describe();
  // The snapshots are keyed by file name, so a file left over from the run breaks the equality
  // just as a changed ring or backup does.
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
}

// A copy of Carol's key file cut inside its key packet.
void truncated_key_file(const temp_home& h) {
  // The modulus of a 512-bit key takes 64 bytes by itself, so the first 40 bytes of the file end
  // before the key packet does.
  const std::string whole = h.read("carol.qex");
  h.write("cut.qex", whole.substr(0, 40));
}

// Exit codes go by command: 12 for -ka (11 if the key file is missing), 16 for -kr, 19 for -krs,
// 13 for -kx, 14 for -ke and 18 for -kd. The lambda at the end turns each name into part of the
// test's name, so names must be unique within the suite and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    KeyCommands, BadInput,
    ::testing::Values(
        bad_case{"AddMissingFile",
                 nullptr,
                 {"-ka", "nothere"},
                 "",
                 11,
                 "Key file 'nothere.qex' does not exist."},
        bad_case{"AddTextFile",
                 [](const temp_home& h) { h.write("letter.txt", "Dear Carol,\nno keys here.\n"); },
                 {"-ka", "letter.txt"},
                 "",
                 12,
                 "No keys found in 'letter.txt'."},
        bad_case{"AddTruncatedKeyFile",
                 truncated_key_file,
                 {"-ka", "cut.qex"},
                 "",
                 12,
                 "Could not read key from file 'cut.qex'."},
        bad_case{"AddSecretKeyToPublicRing",
                 nullptr,
                 {"-ka", "carolsec.qex", "pubring.qex"},
                 "",
                 12,
                 "Key file 'carolsec.qex' contains a secret key: it cannot be added to the public "
                 "key ring 'pubring.qex'."},
        bad_case{"AddPublicKeyToSecretRing",
                 nullptr,
                 {"-ka", "carol.qex", "secring.qex"},
                 "",
                 12,
                 "contains a public key: it cannot be added to the secret key ring"},
        bad_case{"AddDuplicateKeys",
                 [](const temp_home& h) {
                   // Two copies of the same key back to back give a file that is well formed
                   // packet by packet, so the duplicate is what the command has to object to.
                   h.write("twice.qex", h.read("carol.qex") + h.read("carol.qex"));
                 },
                 {"-ka", "twice.qex"},
                 "",
                 12,
                 "Key file contains duplicate keys: cannot be added to keyring"},
        bad_case{
            "AddDamagedArmor",
            [](const temp_home& h) {
              // A failed ASSERT leaves this lambda but not the test that called it. The extraction
              // happens during preparation, so bob.asc is already in the "before" snapshot;
              // other.qex is not, and must not exist after the failed add.
              ASSERT_EQ(run_qex(h, {.args = {"-kxa", "bob", "bob", "+batchmode"}}).exit_code, 0);
              std::string armored = h.read("bob.asc");
              // The listing in front of the key block is also followed by a blank line, so the
              // search starts at "Version:" to find the blank line that ends the armor headers.
              // Adding 10 skips the two newlines and eight characters, which lands on the ninth
              // character of the encoded data.
              const auto at = armored.find("\n\n", armored.find("Version:")) + 10;
              // Swaps the character for a different one, 'B' for an 'A' and 'A' for anything else.
              // Both belong to the armor's alphabet, so the text still looks like armor but stands
              // for other bytes.
              armored[at] = armored[at] == 'A' ? 'B' : 'A';
              h.write("bob.asc", armored);
            },
            {"-ka", "bob.asc", "other.qex"},
            "",
            12,
            "Keyring add error."},
        bad_case{"RemoveUnknownUserId",
                 nullptr,
                 {"-kr", "nobody", "+batchmode"},
                 "",
                 16,
                 "Key not found in key ring"},
        bad_case{"RemoveDeclined", nullptr, {"-kr", "bob"}, "n\n", 16, "Keyring remove error."},
        bad_case{"RemoveSignaturesOfUnknownUserId",
                 nullptr,
                 {"-krs", "nobody"},
                 "",
                 19,
                 "Key not found in key ring"},
        bad_case{"ExtractUnknownUserId",
                 nullptr,
                 {"-kx", "nobody", "out", "+batchmode"},
                 "",
                 13,
                 "Key not found in key ring"},
        bad_case{"ExtractIntoAFileThatHasTheKey",
                 [](const temp_home& h) { h.write("keys.qex", h.read("pubring.qex")); },
                 {"-kx", "bob", "keys.qex"},
                 "",
                 13,
                 "is already included in key ring 'keys.qex'."},
        bad_case{"ExtractOverwriteDeclined",
                 [](const temp_home& h) { h.write("out.qex", "not a key file\n"); },
                 {"-kx", "*", "out.qex"},
                 "n\n",
                 13,
                 "Output file 'out.qex' already exists."},
        bad_case{
            "EditUnknownUserId", nullptr, {"-ke", "nobody"}, "", 14, "Key not found in key ring"},
        bad_case{"EditRevokedKey",
                 [](const temp_home& h) {
                   // The compromise certificate stands directly after the key packet, ahead of the
                   // user ID. The secret ring from standard_home is left alone, so Alice's secret
                   // key is still there and the refusal has to come from the revocation.
                   ring_builder pub(h.file("pubring.qex"));
                   pub.key(alice(), 0x87).compromise(alice()).userid(ALICE, 0x03);
                 },
                 {"-ke", "alice"},
                 "",
                 14,
                 "This key has been revoked by its owner."},
        bad_case{"DisableDeclined", nullptr, {"-kd", "bob"}, "n\n", 18, "Disable this key (y/N)? "},
        bad_case{"DisableUnknownUserId",
                 nullptr,
                 {"-kd", "nobody"},
                 "",
                 18,
                 "Key matching userid 'nobody' not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a disk that fills while the new ring is written ---------------------------------

struct disk_full_case {
  // There is no message field because each case must report the same "write error".
  const char* name;
  std::vector<std::string> args;
  std::string typed;
  int exit_code;
};

void PrintTo(const disk_full_case& c, std::ostream* os) {
  *os << c.name;
}

class DiskFull : public ::testing::TestWithParam<disk_full_case> {};

// A limit on file size plays the part of the full disk: a write that would take a file past the
// limit fails. With rings of 30000 and 24000 bytes the limit would be 12000, so a rewritten copy
// of either ring breaks off partway.
TEST_P(DiskFull, LeavesTheRingsAndTheirBackupsAsTheyWere) {
  const disk_full_case& c = GetParam();
  temp_home home;
  // The 120 extra keys keep the rings long even after Bob is removed, so the new ring in the
  // "Remove" case still runs into the limit.
  standard_home(home, 120);
  // Half of the smaller ring: no new ring or key file of these fits.
  const long long limit = static_cast<long long>(std::min(home.read("pubring.qex").size(),
                                                          home.read("secring.qex").size())) /
                          2;
  // The seed file is written under the same limit, and if it did not fit the command could fail
  // for the wrong reason. As the halving drops any remainder, the smaller ring must have at least
  // 8002 bytes to pass.
  ASSERT_GT(limit, 4000) << "room for the seed file";
  const auto before = home.snapshot({"randseed.bin"});
  const run_result r = qex(home, c.args, c.typed, limit);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("write error")) << r.describe();
  // Equality covers the old backups too: a command that had moved a ring to ".bak" before its
  // write failed would have replaced the OLD_BACKUP text.
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
}

// The edit case types the old pass phrase, "n" to a new user ID, "y" to a new pass phrase, then
// that phrase twice, so the write that fails is that of the secret ring. ExtractAll ends with 3,
// not with the 13 of the extraction errors in BadInput.
INSTANTIATE_TEST_SUITE_P(
    KeyCommands, DiskFull,
    ::testing::Values(disk_full_case{"Add", {"-ka", "carol.qex", "+batchmode"}, "", 12},
                      disk_full_case{"Remove", {"-kr", "bob", "+force", "+batchmode"}, "", 16},
                      disk_full_case{"RemoveSignatures", {"-krs", "bob"}, "y\n", 19},
                      disk_full_case{"EditPassPhrase",
                                     {"-ke", "alice"},
                                     "alice pass\nn\ny\nnew pass\nnew pass\n",
                                     14},
                      disk_full_case{"ExtractAll", {"-kx", "*", "all", "+batchmode"}, "", 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the user's break while a new ring is on its way --------------------------------------

struct break_case {
  const char* name;
  std::vector<std::string> args;
  // Worked through in order; each line is typed once its prompt has appeared.
  std::vector<std::pair<std::string, std::string>> answers;  // prompt, line typed
  std::string question;                                      // the break comes at this one
  // Each name must end in a three-letter extension, since the test derives the backup's name by
  // replacing it. An empty list means the whole home must be as it was.
  std::vector<std::string> changed;                          // files that are wholly new by then
};

void PrintTo(const break_case& c, std::ostream* os) {
  *os << c.name;
}

class BreakDuringChange : public ::testing::TestWithParam<break_case> {};

// Answers the prompts up to the chosen question, breaks there, and then splits the home in two:
// files listed as changed must be whole new rings with the old ones as backups, and the rest must
// equal the first snapshot.
TEST_P(BreakDuringChange, LeavesTheOldRingOrTheWholeNewOne) {
  const break_case& c = GetParam();
  temp_home home;
  standard_home(home);
  const auto before = home.snapshot({"randseed.bin"});
  pty_session s(home, {.args = c.args});
  for (const auto& [prompt, line] : c.answers) {
    ASSERT_TRUE(s.expect(prompt)) << s.transcript();
    s.line(line);
  }
  // Waiting for the question fixes the moment of the break; sent sooner, it could reach the
  // program at an earlier step than the case means to test.
  ASSERT_TRUE(s.expect(c.question)) << s.transcript();
  // This is the character that Ctrl-C sends, which is why the test needs a terminal session and
  // not a plain run with piped input.
  s.type("\x03");
  EXPECT_EQ(s.wait(), 6) << s.transcript();
  EXPECT_THAT(s.transcript(), HasSubstr(STOPPED));
  auto after = home.snapshot({"randseed.bin"});
  for (const std::string& name : c.changed) {
    // Checked before after[name] is used, because operator[] would add an empty entry for a
    // missing file, and its size of 0 could agree with a packet total of 0.
    ASSERT_EQ(after.count(name), 1u) << name;
    // The packets read back must account for each byte of the file, so a ring that was cut off or
    // has stray bytes shows as a difference between the two sizes.
    std::size_t whole = 0;
    for (const auto& p : ring_packets(after[name])) {
      whole += p.bytes.size();
    }
    EXPECT_EQ(whole, after[name].size()) << name << " is a whole ring";
    EXPECT_NE(after[name], before.at(name)) << name;
    // Its backup is the ring from before the command.
    std::string backup = name;
    // Replaces the last three characters, so "pubring.qex" becomes "pubring.bak".
    backup.replace(backup.size() - 3, 3, "bak");
    // Before the command the backup held the OLD_BACKUP text, so this also shows that the previous
    // backup gave way to the old ring.
    EXPECT_EQ(after[backup], before.at(name));
    after.erase(name);
    after.erase(backup);
  }
  // The same rings and backups are taken out of the first snapshot, so what remains on both sides
  // must match exactly. A temporary file left by the break would be an extra name in after.
  auto unchanged = before;
  for (const std::string& name : c.changed) {
    unchanged.erase(name);
    std::string backup = name;
    backup.replace(backup.size() - 3, 3, "bak");
    unchanged.erase(backup);
  }
  EXPECT_EQ(after, unchanged);
}

// RemoveBeforeTheSecretRing is the one case with a changed file: the public ring is already
// replaced when the question about the secret ring comes, and secring.qex must still be the old
// one. In AddAtTheIdentityQuestion the user has agreed to certify, yet no ring may have changed.
// EditNewPassPhrase waits for "Enter pass phrase: " a second time, when it asks for the new one.
INSTANTIATE_TEST_SUITE_P(
    KeyCommands, BreakDuringChange,
    ::testing::Values(
        break_case{"AddBeforeCertifying",
                   {"-ka", "carol.qex"},
                   {},
                   "Do you want to certify any of these keys yourself (y/N)? ",
                   {}},
        break_case{"AddAtTheIdentityQuestion",
                   {"-ka", "carol.qex"},
                   {{"Do you want to certify any of these keys yourself (y/N)? ", "y"},
                    {"Do you want to certify this key yourself (y/N)? ", "y"},
                    {"above user ID (y/N)? ", "y"}},
                   "3) Heavy-duty identification efforts, photo ID, direct contact...\n",
                   {}},
        break_case{"RemoveSignatures", {"-krs", "bob"}, {}, "Remove this signature (y/N)? ", {}},
        break_case{"RemoveBeforeTheSecretRing",
                   {"-kr", "alice"},
                   {{"Are you sure you want this key removed (y/N)? ", "y"}},
                   "Do you also want to remove it from the secret keyring (y/N)? ",
                   {"pubring.qex"}},
        break_case{"EditNewUserId",
                   {"-ke", "alice"},
                   {{"Enter pass phrase: ", "alice pass"},
                    {"Do you want to add a new user ID (y/N)? ", "y"}},
                   "Enter the new user ID: ",
                   {}},
        break_case{"EditNewPassPhrase",
                   {"-ke", "alice"},
                   {{"Enter pass phrase: ", "alice pass"},
                    {"Do you want to add a new user ID (y/N)? ", "n"},
                    {"Do you want to change your pass phrase (y/N)? ", "y"}},
                   "Enter pass phrase: ",
                   {}},
        break_case{"Disable", {"-kd", "bob"}, {}, "Disable this key (y/N)? ", {}},
        break_case{"Revoke", {"-kd", "alice"}, {}, "(y/N)? ", {}},
        break_case{
            "ExtractFileName", {"-kx", "bob"}, {}, "Extract the above key into which file? ", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A ring the user may not write is not replaced, whatever the command.
TEST(ReadOnlyRing, IsNotReplaced) {
  // Each command is paired with its exit code, the same one it gives in DiskFull. Passing -z to
  // -ke answers the first pass phrase prompt, so the typed input can start with the question about
  // a new user ID.
  const std::vector<std::pair<std::vector<std::string>, int>> commands = {
      {{"-ka", "carol.qex", "+batchmode"}, 12},
      {{"-kr", "bob", "+force", "+batchmode"}, 16},
      {{"-ke", "alice", "-z", "alice pass", "+force"}, 14},
  };
  for (const auto& [args, code] : commands) {
    SCOPED_TRACE(args[0]);
    temp_home home;
    standard_home(home);
    // The files are handed over and made read-only after standard_home has finished, as it has to
    // write both rings itself.
    home.give_to_nobody();
    ::chmod(home.file("pubring.qex").c_str(), 0444);
    ::chmod(home.file("secring.qex").c_str(), 0400);
    const auto before = home.snapshot({"randseed.bin"});
    run_options o;
    o.args = args;
    // -ke: no new user ID, a new pass phrase for the secret ring.
    o.stdin_data = "n\ny\nnew pass\nnew pass\n";
    // Permission bits do not hold back root, so without this a test run as root would find the
    // rings writable.
    o.unprivileged = true;
    const run_result r = run_qex(home, o);
    EXPECT_EQ(r.exit_code, code) << r.describe();
    // The text starts with the quote that closes the file name, so it matches whichever ring the
    // command stops at.
    EXPECT_THAT(r.out, HasSubstr("' is read-only.")) << r.describe();
    EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  }
}

// A bad certification is no reason to refuse the key: it is shown and left out, and the
// rest of the key is added.
TEST(KeyFileWithABadCertification, IsAddedWithoutIt) {
  temp_home home;
  standard_home(home);
  // The certification is made over Carol's key with the user ID "Carol the impostor". The second
  // builder then puts those bytes after the user ID CAROL, which they were not made for, so the
  // packet is well formed but its signature does not verify.
  ring_builder forged(home.file("bad.qex"));
  forged.key(carol(), 0).userid("Carol the impostor", 0);
  const std::string cert = forged.certification(carol(), 0x10);
  ring_builder(home.file("bad.qex")).key(carol(), 0).userid(CAROL, 0).raw(cert);
  const run_result r = qex(home, {"-ka", "bad.qex", "+batchmode"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("**** BAD SIGNATURE! ****"));
  // A new key goes to the front of the ring, so the packets checked here are Carol's. On the
  // public ring one more packet follows the key and another the user ID, which puts CAROL at index
  // 2 and the next key at index 4; a certification that had been kept would take index 4 instead.
  const auto packets = ring_packets(home.read("pubring.qex"));
  ASSERT_GE(packets.size(), 5u);
  EXPECT_EQ(packets[0].tag, 0x99);
  EXPECT_EQ(packets[2].body, CAROL);
  EXPECT_EQ(packets[4].tag, 0x99) << "no certification after Carol's user ID";
}

// ---- other ways in and out ----------------------------------------------------------------

TEST(KeysThroughPipes, AddedFromStandardInputToTheRingOfTheirKind) {
  temp_home home;
  standard_home(home);
  const std::string public_before = home.read("pubring.qex");
  run_result r =
      run_qex(home, {.args = {"-kaf", "+batchmode"}, .stdin_data = home.read("carol.qex")});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  // Index 2 of the ring is the user ID of its first key, so this shows that Carol's key was put at
  // the front.
  EXPECT_EQ(ring_packets(home.read("pubring.qex"))[2].body, CAROL);
  EXPECT_EQ(home.read("pubring.bak"), public_before);

  // An armored secret key goes to the secret ring, without a ring argument.
  ASSERT_EQ(run_qex(home, {.args = {"-kxa", "carol", "carolsec", "carolsec.qex", "+batchmode"}})
                .exit_code,
            0);
  // Read after the extraction and just before the add, so that the backup can be compared with the
  // ring the add started from.
  const std::string secret_before = home.read("secring.qex");
  r = run_qex(home, {.args = {"-kaf", "+batchmode"}, .stdin_data = home.read("carolsec.asc")});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const auto sec = ring_packets(home.read("secring.qex"));
  ASSERT_GE(sec.size(), 2u);
  // On the secret ring the user ID follows the key directly, so CAROL is at index 1 here and not
  // at index 2 as on the public ring.
  EXPECT_EQ(sec[0].tag, 0x95);
  EXPECT_EQ(sec[1].body, CAROL);
  EXPECT_EQ(home.read("secring.bak"), secret_before);
  // The command named no ring, so the kind of key decides where it goes; a 0x95 packet here would
  // mean that the secret key had landed on the public ring.
  for (const auto& p : ring_packets(home.read("pubring.qex"))) {
    EXPECT_NE(p.tag, 0x95) << "no secret key on the public ring";
  }
}

TEST(KeysThroughPipes, ExtractedToStandardOutput) {
  temp_home home;
  standard_home(home);
  const auto before = home.snapshot({"randseed.bin"});
  run_result r = run_qex(home, {.args = {"-kxf", "bob"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  // Standard output has to parse as packets, so the program's messages must go to standard error,
  // where the check below looks for them.
  const auto packets = ring_packets(r.out);
  // Just the key, its user ID and Alice's certification: the additional packets that the public
  // ring holds after key and user ID are not extracted.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].tag, 0x99);
  EXPECT_EQ(packets[1].body, BOB);
  EXPECT_EQ(test::signature_of(packets[2]).sig_class, 0x11);
  EXPECT_THAT(r.err, HasSubstr("Extracting from key ring"));

  r = run_qex(home, {.args = {"-kxaf", "bob"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("-----BEGIN QEX PUBLIC KEY BLOCK-----"));
  // Taken after both runs, so neither the binary nor the armored extraction may have left a file
  // in the home.
  EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
}

// Gives a key file with no command at all, once binary and once armored; both forms must lead
// through the same questions to the same ring.
TEST(KeyFileAsInput, ListedAndAddedOnRequest) {
  for (const bool armored : {false, true}) {
    SCOPED_TRACE(armored ? "armored" : "binary");
    temp_home home;
    standard_home(home);
    std::string input = "carol.qex";
    if (armored) {
      // The second "carol.qex" is the ring to extract from and the first is the output name, which
      // armoring turns into carol.asc; the binary file stays in place.
      ASSERT_EQ(run_qex(home, {.args = {"-kxa", "carol", "carol.qex", "carol.qex", "+batchmode"}})
                    .exit_code,
                0);
      input = "carol.asc";
    }
    pty_session s(home, {.args = {input}});
    ASSERT_TRUE(s.expect("File contains key(s).  Contents follow..."));
    ASSERT_TRUE(s.expect(CAROL));
    // The prompt shows the ring by its full path, so the expected text is built from the home's
    // own directory.
    ASSERT_TRUE(s.expect("Do you want to add this keyfile to keyring '" + home.file("pubring.qex") +
                         "' (y/N)? "));
    s.line("y");
    ASSERT_TRUE(s.expect("   1 new key(s)\n"));
    ASSERT_TRUE(s.expect("Do you want to certify any of these keys yourself (y/N)? "));
    // Declining to certify does not undo the add: the key must still be at the front of the public
    // ring afterwards.
    s.line("n");
    EXPECT_EQ(s.wait(), 0) << s.transcript();
    EXPECT_EQ(ring_packets(home.read("pubring.qex"))[2].body, CAROL);
  }
}

}  // namespace
}  // namespace qex
