// End to end: encrypting for recipients and taking the message apart with each
// recipient's secret ring, signing and checking (attached, separate, binary, text),
// signing and encrypting in one run, and the exit codes of bad input.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::make_key;
using test::run_qex;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the finished program through public-key work in a temporary home and judges each run by
// its exit code, its messages and the files it leaves. The fixture puts three public keys on one
// ring; be() then decides whose secret ring the next run finds, so it has to come before a run
// that signs or decrypts. Most tests make a message, often switch to another user, take the
// message apart and compare the result with the original text. Questions asked at the console are
// answered through a pseudo-terminal, without QEXPASS, so that the prompts really appear.
const char* const BATCH = "+BATCHMODE=ON";
// Stops before the user ID: tests that care who signed append the quoted name, and tests of bad
// signatures look for the bare phrase to prove it absent.
const char* const GOOD = "Good signature from user";
// Terminal answers wait long: sanitizer builds on a loaded machine are slow to start.
constexpr int PTY_WAIT_MS = 120000;

// Googletest builds a new fixture object for every test, so rings, files and keys never carry over
// from one test to the next. Within a test they do, which is why loops remove their outputs
// between rounds.
class pk_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"Alice <alice@example.org>", "Bob <bob@example.org>", "Carol <carol@example.org>"}) {
      // The order is relied on by index: keys[0] is Alice, keys[1] Bob, keys[2] Carol.
      keys.push_back(make_key(512, name));
      test::append_public(home.file("pubring.qex"), keys.back());
    }
    // With a seed file in place the runs do not stop to collect keystrokes for random numbers.
    test::write_seed_file(home.file("randseed.bin"));
    letter = "Dear Bob,\nthe meeting is moved to Friday.\n";
    for (int i = 0; i < 50; ++i) {
      letter += "line " + std::to_string(i) + " of the letter\n";
    }
    home.write("letter.txt", letter);
  }

  // The secret ring holds only this key (protected by its own pass phrase).
  void be(const test::test_key& k) {
    // append_secret adds to the file, so without the removal the previous user's key would stay on
    // the ring and could still open a message. On the first call there is nothing to remove and
    // the failed removal does no harm.
    std::remove(home.file("secring.qex").c_str());
    test::append_secret(home.file("secring.qex"), k, pass_of(k));
  }

  static std::string pass_of(const test::test_key& k) { return "pass of " + k.userid; }

  // A run of args, with the pass phrase of me in the environment when given.
  static test::run_options as(std::vector<std::string> args, const test::test_key* me = nullptr) {
    // With me left out, QEXPASS is not set here; that suits encrypting and checking signatures,
    // which need public keys alone.
    test::run_options o;
    o.args = std::move(args);
    if (me != nullptr) {
      o.env.emplace_back("QEXPASS", pass_of(*me));
    }
    return o;
  }

  test::temp_home home;
  std::vector<test::test_key> keys;
  // The exact contents of letter.txt, and the yardstick for whatever a run writes back.
  std::string letter;
};

TEST_F(pk_e2e, encrypt_for_one_and_three_recipients) {
  // Two rounds: a message for Bob alone, then one for everybody. Each is tried with all three
  // secret rings, giving four successful decryptions and two refusals.
  for (const std::vector<std::string>& to :
       {std::vector<std::string>{"bob"}, std::vector<std::string>{"alice", "bob", "carol"}}) {
    std::vector<std::string> args = {"-e", "letter.txt"};
    args.insert(args.end(), to.begin(), to.end());
    args.push_back(BATCH);
    auto r = run_qex(home, as(args));
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    ASSERT_TRUE(home.exists("letter.qex"));
    for (const auto& k : keys) {
      const bool for_k = to.size() == 3 || k.userid.rfind("Bob", 0) == 0;
      be(k);
      // Output left by the previous reader would make the comparison below pass for the wrong
      // reason, or make the refusal look as if it had written something.
      std::remove(home.file("out.txt").c_str());
      // Not in batch mode: there a message without a good signature exits with 1.
      r = run_qex(home, as({"letter.qex", "-o", "out.txt"}, &k));
      if (for_k) {
        EXPECT_EQ(r.exit_code, 0) << k.userid << "\n" << r.describe();
        EXPECT_EQ(home.read("out.txt"), letter);
      } else {
        // The reader's own pass phrase is correct here, so the refusal comes from holding no
        // fitting secret key. The recipient can be named because Bob's public key is on the ring.
        EXPECT_EQ(r.exit_code, 31) << r.describe();
        EXPECT_THAT(r.out, HasSubstr("This message can only be read by:"));
        EXPECT_THAT(r.out, HasSubstr("Bob <bob@example.org>"));
        EXPECT_FALSE(home.exists("out.txt"));
      }
    }
    // Otherwise the file of the first round would satisfy the existence check of the second.
    std::remove(home.file("letter.qex").c_str());
  }
}

TEST_F(pk_e2e, sign_and_check_attached_and_separate) {
  be(keys[0]);
  // One way to sign: the arguments, the file that must appear, and the arguments that check it. An
  // attached signature carries its data and needs an output name; a separate one is given the data
  // file as second argument.
  struct sign_case {
    std::vector<std::string> sign;
    std::string made;
    std::vector<std::string> check;
  };
  const std::vector<sign_case> cases = {
      {{"-s", "letter.txt"}, "letter.qex", {"letter.qex", "-o", "out.txt"}},
      {{"-st", "letter.txt"}, "letter.qex", {"letter.qex", "-o", "out.txt"}},
      {{"-sb", "letter.txt"}, "letter.sig", {"letter.sig", "letter.txt"}},
      // Text signatures cover the canonical text; the file keeps its local line ends.
      {{"-sbt", "letter.txt"}, "letter.sig", {"letter.sig", "letter.txt"}},
  };
  for (const auto& c : cases) {
    auto args = c.sign;
    args.insert(args.end(), {"-u", "alice", BATCH});
    auto r = run_qex(home, as(args, &keys[0]));
    ASSERT_EQ(r.exit_code, 0) << c.sign[0] << "\n" << r.describe();
    ASSERT_TRUE(home.exists(c.made));
    args = c.check;
    args.push_back(BATCH);
    // No pass phrase is passed for checking: the signer's public key is enough.
    r = run_qex(home, as(args));
    EXPECT_EQ(r.exit_code, 0) << c.sign[0] << "\n" << r.describe();
    EXPECT_THAT(r.out, HasSubstr(std::string(GOOD) + " \"Alice <alice@example.org>\"."));
    // The name of the made file tells the two kinds apart: letter.qex holds the text and must give
    // it back, while letter.sig must leave letter.txt as it was.
    if (c.made == "letter.qex") {
      EXPECT_EQ(home.read("out.txt"), letter);
    } else {
      EXPECT_THAT(r.out, HasSubstr("Signature and text are separate."));
      EXPECT_EQ(home.read("letter.txt"), letter);
    }
    // Cases share output names, two making letter.qex and two letter.sig, so a leftover would hide
    // a run that wrote nothing.
    std::remove(home.file(c.made).c_str());
    std::remove(home.file("out.txt").c_str());
  }
}

TEST_F(pk_e2e, clear_signed_text_with_trailing_blanks_checks_good) {
  be(keys[0]);
  // Blanks before the line ends are what clear signing has to cope with: if signer and checker
  // treated them differently, the signature would fail although nobody changed the text.
  home.write("note.txt", "first line   \nsecond line\t \n\nlast line \n");
  auto r = run_qex(home, as({"-sta", "note.txt", "-u", "alice", BATCH}, &keys[0]));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const std::string armored = home.read("note.asc");
  EXPECT_THAT(armored, HasSubstr("first line"));  // the text stays readable
  r = run_qex(home, as({"note.asc", "-o", "out.txt", BATCH}));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(GOOD));
}

// Only a clear-signed text is signed without its trailing blanks; every other text
// signature covers them, and text sent in any other way comes back with them.
TEST_F(pk_e2e, trailing_blanks_are_dropped_only_from_clear_signed_text) {
  const std::string text = "first line   \nsecond line\t \n\nlast line \n";
  // Only spaces at the line ends go; a tab stays. Thus "second line\t \n" becomes "second
  // line\t\n", and "last line \n" becomes "last line\n".
  const std::string without_blanks = "first line\nsecond line\t\n\nlast line\n";
  // One way to send note.txt. The two flags steer the second half of the test: for_bob switches to
  // Bob's secret ring and pass phrase, and signed_by_alice decides whether batch mode is used and
  // a good signature expected.
  struct row {
    std::vector<std::string> make;
    std::string made;
    bool signed_by_alice;
    bool for_bob;
    std::string taken_apart;  // empty: a separate signature, checked against the text
  };
  const std::vector<row> rows = {
      {{"-sta", "note.txt"}, "note.asc", true, false, without_blanks},
      {{"-sta", "note.txt", "+CLEARSIG=OFF"}, "note.asc", true, false, text},
      {{"-st", "note.txt"}, "note.qex", true, false, text},
      {{"-seta", "note.txt", "bob"}, "note.asc", true, true, text},
      {{"-sbt", "note.txt"}, "note.sig", true, false, ""},
      {{"-eta", "note.txt", "bob"}, "note.asc", false, true, text},
  };
  for (const row& c : rows) {
    home.write("note.txt", text);
    // Needed in every round, since a row meant for Bob leaves his secret ring in place and Alice
    // could not sign the next one.
    be(keys[0]);
    std::vector<std::string> args = c.make;
    args.insert(args.end(), {"-u", "alice", BATCH});
    auto r = run_qex(home, as(args, &keys[0]));
    ASSERT_EQ(r.exit_code, 0) << c.make[0] << "\n" << r.describe();
    ASSERT_TRUE(home.exists(c.made)) << c.make[0];
    if (c.for_bob) {
      be(keys[1]);
    }
    // A separate signature is checked against the original note.txt with its blanks still there,
    // so a good result shows that the signature covers them.
    args = c.taken_apart.empty() ? std::vector<std::string>{c.made, "note.txt"}
                                 : std::vector<std::string>{c.made, "-o", "out.txt"};
    if (c.signed_by_alice) {
      args.push_back(BATCH);  // where a message without a good signature exits with 1
    }
    r = run_qex(home, as(args, c.for_bob ? &keys[1] : nullptr));
    EXPECT_EQ(r.exit_code, 0) << c.make[0] << "\n" << r.describe();
    if (c.signed_by_alice) {
      EXPECT_THAT(r.out, HasSubstr(std::string(GOOD) + " \"Alice <alice@example.org>\"."))
          << c.make[0];
    }
    if (!c.taken_apart.empty()) {
      EXPECT_EQ(home.read("out.txt"), c.taken_apart) << c.make[0];
    }
    // Signing must not strip the blanks from the user's own file, even where the signed copy loses
    // them.
    EXPECT_EQ(home.read("note.txt"), text) << c.make[0];
    std::remove(home.file(c.made).c_str());
    std::remove(home.file("out.txt").c_str());
  }
}

TEST_F(pk_e2e, armored_signature_of_binary_data_is_not_clear_signed) {
  be(keys[0]);
  const std::string data("\x01\x02\x00binary\xff", 10);
  home.write("data.bin", data);
  auto r = run_qex(home, as({"-sa", "data.bin", "-u", "alice", BATCH}, &keys[0]));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(home.read("data.asc"), Not(HasSubstr("binary")));
  // The signature is attached, so data.asc alone is enough to check it and to give the data back.
  r = run_qex(home, as({"data.asc", "-o", "out.bin", BATCH}));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(GOOD));
  EXPECT_EQ(home.read("out.bin"), data);
}

TEST_F(pk_e2e, signature_kept_apart_with_b) {
  be(keys[0]);
  ASSERT_EQ(run_qex(home, as({"-s", "letter.txt", "-u", "alice", BATCH}, &keys[0])).exit_code, 0);
  // Given while taking a message apart, -b splits it: the data goes to out.txt and the signature
  // is kept beside it as out.sig, a name that follows the output name.
  auto r = run_qex(home, as({"letter.qex", "-b", "-o", "out.txt", BATCH}));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("out.txt"), letter);
  ASSERT_TRUE(home.exists("out.sig")) << r.describe();
  // The separate signature checks against the data on its own.
  r = run_qex(home, as({"out.sig", "out.txt", BATCH}));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(GOOD));
}

TEST_F(pk_e2e, sign_and_encrypt_in_one_run) {
  be(keys[0]);
  auto r = run_qex(home, as({"-es", "letter.txt", "bob", "-u", "alice", BATCH}, &keys[0]));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  // From here on the run is Bob's. His secret key opens the message, while Alice's signature is
  // checked with her key from the public ring.
  be(keys[1]);
  r = run_qex(home, as({"letter.qex", "-o", "out.txt", BATCH}, &keys[1]));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr(std::string(GOOD) + " \"Alice <alice@example.org>\"."));
  EXPECT_EQ(home.read("out.txt"), letter);
}

TEST_F(pk_e2e, bad_signatures_are_reported_and_the_data_written) {
  be(keys[0]);
  // Uncompressed, so that the changed byte is a byte of the signed data.
  ASSERT_EQ(run_qex(home, as({"-s", "letter.txt", "-u", "alice", "+COMPRESS=OFF", BATCH}, &keys[0]))
                .exit_code,
            0);
  std::string signed_file = home.read("letter.qex");
  // Flipping one bit keeps the length, so the message still parses and only the signature check
  // can notice the change.
  signed_file[signed_file.size() - 3] ^= 0x20;
  home.write("bad.qex", signed_file);
  // Interactive: exit 0; batch: 1, as no signature was good.
  for (const bool batch : {false, true}) {
    std::remove(home.file("out.txt").c_str());
    std::vector<std::string> args = {"bad.qex", "-o", "out.txt"};
    if (batch) {
      args.push_back(BATCH);
    }
    // Built by hand because as() has no way to set standard input.
    test::run_options o;
    o.args = args;
    // An empty line stands ready for a prompt that waits for Enter after the warning.
    o.stdin_data = "\n";
    auto r = run_qex(home, o);
    EXPECT_EQ(r.exit_code, batch ? 1 : 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("WARNING: Bad signature, doesn't match file contents!"));
    EXPECT_THAT(r.out, Not(HasSubstr(GOOD)));
    // A bad signature is a warning and not a refusal: the data is written in both modes, and only
    // the exit code differs.
    EXPECT_TRUE(home.exists("out.txt"));
  }
}

TEST_F(pk_e2e, bad_signature_on_display_waits_for_enter) {
  be(keys[0]);
  home.write("short.txt", "one line\nanother line\n");
  ASSERT_EQ(run_qex(home, as({"-st", "short.txt", "-u", "alice", "+COMPRESS=OFF", BATCH}, &keys[0]))
                .exit_code,
            0);
  std::string signed_file = home.read("short.qex");
  // Canonical text ends its lines with carriage return and line feed, so the third byte from the
  // end is the last letter of "another line". 'e' is 0x65, and 0x65 ^ 0x20 = 0x45 is 'E', which
  // gives the "another linE" looked for below.
  signed_file[signed_file.size() - 3] ^= 0x20;
  home.write("bad.qex", signed_file);
  // The expectations run in the order of the dialogue: the warning and the wait for Enter have to
  // come before the text, so that the reader knows about the bad signature first.
  test::pty_session s(home, {.args = {"bad.qex", "-m"}});
  ASSERT_TRUE(s.expect("WARNING: Bad signature, doesn't match file contents!", PTY_WAIT_MS))
      << s.transcript();
  ASSERT_TRUE(s.expect("\nPress ENTER to continue...", PTY_WAIT_MS)) << s.transcript();
  s.line("");
  // The data is still shown, as it stands.
  ASSERT_TRUE(s.expect("another linE", PTY_WAIT_MS)) << s.transcript();
  ASSERT_TRUE(s.expect("Done...hit any key", PTY_WAIT_MS)) << s.transcript();
  // A bare key without a line end, as this prompt takes any key; the next one wants a whole line.
  s.type(" ");
  ASSERT_TRUE(s.expect("Save this file permanently (y/N)? ", PTY_WAIT_MS)) << s.transcript();
  s.line("n");
  EXPECT_EQ(s.wait(PTY_WAIT_MS), 0) << s.transcript();
  EXPECT_THAT(s.transcript(), Not(HasSubstr(GOOD)));
}

// Every kind of bad input has its own pair of exit code and message, and a failed run must leave
// the home directory as it found it.
TEST_F(pk_e2e, bad_input_exit_codes) {
  be(keys[0]);
  ASSERT_EQ(run_qex(home, as({"-e", "letter.txt", "alice", BATCH})).exit_code, 0);
  const std::string message = home.read("letter.qex");
  ASSERT_EQ(run_qex(home, as({"-sb", "letter.txt", "-u", "alice", BATCH}, &keys[0])).exit_code, 0);
  const std::string signature = home.read("letter.sig");
  // The signature lives on in memory only; the cases write it out again under their own names, cut
  // short or whole.
  std::remove(home.file("letter.sig").c_str());

  std::string damaged_block = message;
  // The changed byte falls in the enciphered session key block, as the expected message shows. The
  // right pass phrase is supplied for this case, so the secret key opens and the damage is what
  // gets reported.
  damaged_block[20] ^= 0x55;
  // One run that must fail. name is also the file that contents is written to, and said is a piece
  // of the message expected on either output stream.
  struct bad_case {
    std::string name;
    std::string contents;  // written before the run, unless empty
    std::vector<std::string> args;
    bool with_pass;
    int exit_code;
    const char* said;
  };
  const std::vector<bad_case> cases = {
      {"",
       "",
       {"-e", "letter.txt", "nobody"},
       false,
       21,
       "Cannot find the public key matching userid 'nobody'"},
      {"m1.qex",
       message,
       {"m1.qex", "-o", "out.txt"},
       false,
       31,
       "You do not have the secret key needed to decrypt this file."},
      {"m2.qex",
       damaged_block,
       {"m2.qex", "-o", "out.txt"},
       true,
       31,
       "RSA-decrypted block is corrupted."},
      {"s1.qex",
       signature.substr(0, 30),
       {"s1.qex", "-o", "out.txt"},
       false,
       30,
       "Badly-formed or corrupted signature certificate."},
      {"s2.sig",
       signature,
       {"s2.sig", "-o", "out.txt"},
       false,
       30,
       "has signature, but with no text."},
  };
  for (const auto& c : cases) {
    if (!c.name.empty()) {
      home.write(c.name, c.contents);
    }
    // Taken after the input is written, so only the run's own effects count. The seed file is left
    // out, as drawing random numbers may change it.
    const auto before = home.snapshot({"randseed.bin"});
    auto args = c.args;
    args.push_back(BATCH);
    test::run_options o;
    o.args = args;
    if (c.with_pass) {
      o.env.emplace_back("QEXPASS", pass_of(keys[0]));
    } else {
      // A wrong phrase is set instead of none, so these cases also show that the error named is
      // the one about the input.
      o.env.emplace_back("QEXPASS", "wrong pass phrase");
    }
    auto r = run_qex(home, o);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
    EXPECT_THAT(r.out + r.err, HasSubstr(c.said)) << r.describe();
    EXPECT_EQ(home.snapshot({"randseed.bin"}), before) << c.args[0];
  }
}

TEST_F(pk_e2e, console_answers_for_the_text_and_the_pass_phrase) {
  be(keys[0]);
  // Nothing in the home directory matches the name sig.sig, so the program cannot find the signed
  // text by itself and has to ask.
  ASSERT_EQ(
      run_qex(home, as({"-sb", "letter.txt", "-u", "alice", "-o", "sig.sig", BATCH}, &keys[0]))
          .exit_code,
      0);
  ASSERT_TRUE(home.exists("sig.sig"));
  {
    // The text of a separate signature is asked for when it is not found.
    test::pty_session s(home, {.args = {"sig.sig"}});
    ASSERT_TRUE(
        s.expect("Please enter filename of material that signature applies to: ", PTY_WAIT_MS));
    s.line("letter.txt");
    EXPECT_EQ(s.wait(PTY_WAIT_MS), 0) << s.transcript();
    EXPECT_THAT(s.transcript(), HasSubstr(GOOD));
  }
  ASSERT_EQ(run_qex(home, as({"-e", "letter.txt", "alice", BATCH})).exit_code, 0);
  {
    // Three wrong pass phrases: the key counts as missing.
    test::pty_session s(home, {.args = {"letter.qex", "-o", "out.txt"}});
    // Each wrong answer brings the prompt back; after the third the run ends with the code it uses
    // when no secret key fits.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(s.expect("Enter pass phrase: ", PTY_WAIT_MS)) << s.transcript();
      s.line("not it");
    }
    EXPECT_EQ(s.wait(PTY_WAIT_MS), 31) << s.transcript();
    EXPECT_THAT(s.transcript(), HasSubstr("You do not have the secret key needed to decrypt"));
    EXPECT_FALSE(home.exists("out.txt"));
  }
  {
    // The same message opens with the right answer, which shows that the refusal above was due to
    // the phrases typed and not to the message.
    test::pty_session s(home, {.args = {"letter.qex", "-o", "out.txt"}});
    ASSERT_TRUE(s.expect("Enter pass phrase: ", PTY_WAIT_MS)) << s.transcript();
    s.line(pass_of(keys[0]));
    EXPECT_EQ(s.wait(PTY_WAIT_MS), 0) << s.transcript();
    EXPECT_EQ(home.read("out.txt"), letter);
  }
}

TEST_F(pk_e2e, missing_signer_is_looked_for_in_the_ring_named_at_the_prompt) {
  be(keys[0]);
  ASSERT_EQ(run_qex(home, as({"-s", "letter.txt", "-u", "alice", BATCH}, &keys[0])).exit_code, 0);
  // Alice's key only in another ring file.
  std::remove(home.file("pubring.qex").c_str());
  // The ring is rebuilt with Bob's key alone, so that looking up the signer fails there and leads
  // to the prompt.
  test::append_public(home.file("pubring.qex"), keys[1]);
  test::append_public(home.file("alice.qex"), keys[0]);
  test::pty_session s(home, {.args = {"letter.qex", "-o", "out.txt"}});
  ASSERT_TRUE(s.expect("Enter public key filename: ", PTY_WAIT_MS)) << s.transcript();
  s.line("alice.qex");
  // Found there; the second lookup of the check goes to the same file without asking.
  EXPECT_EQ(s.wait(PTY_WAIT_MS), 0) << s.transcript();
  const std::string t = s.transcript();
  EXPECT_THAT(t, HasSubstr(std::string(GOOD) + " \"Alice <alice@example.org>\"."));
  // The first and the last place of the prompt are the same, so it was printed exactly once.
  EXPECT_EQ(t.find("Enter public key filename: "), t.rfind("Enter public key filename: ")) << t;
  EXPECT_EQ(home.read("out.txt"), letter);
}

TEST_F(pk_e2e, uncertified_recipient_key_is_used_only_when_confirmed) {
  // Dave's key on the ring with its user ID of unknown validity (trust byte 0).
  const auto dave = make_key(512, "Dave <dave@example.org>");
  // Written to a file of its own first, because there the trust byte of the user ID is simply the
  // last byte. It is cleared in memory and the result joined to the real ring.
  test::append_public(home.file("dave.qex"), dave);
  std::string ring = home.read("dave.qex");
  ring.back() = '\0';
  test::append_string(home.file("pubring.qex"), ring);
  // The order matters: a yes is remembered on the ring and would keep the question from coming up
  // again, so the refusal has to be tried first.
  for (const bool yes : {false, true}) {
    test::pty_session s(home, {.args = {"-e", "letter.txt", "dave"}});
    ASSERT_TRUE(
        s.expect("it is not known with high confidence that this public key\n"
                 "actually belongs to: \"Dave <dave@example.org>\".",
                 PTY_WAIT_MS))
        << s.transcript();
    ASSERT_TRUE(s.expect("Are you sure you want to use this public key (y/N)? ", PTY_WAIT_MS));
    s.line(yes ? "y" : "n");
    if (yes) {
      EXPECT_EQ(s.wait(PTY_WAIT_MS), 0) << s.transcript();
      EXPECT_TRUE(home.exists("letter.qex"));
    } else {
      EXPECT_TRUE(s.expect("Skipping userid dave", PTY_WAIT_MS));
      // With its only recipient skipped, the run ends with the same code as for a user ID that is
      // not on the ring.
      EXPECT_EQ(s.wait(PTY_WAIT_MS), 21) << s.transcript();
      EXPECT_FALSE(home.exists("letter.qex"));
    }
  }
  // The answer is remembered on the ring: no question the next time.
  auto r = run_qex(home, as({"-e", "letter.txt", "dave", "-o", "again.qex", BATCH}));
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("But you previously approved using this public key anyway."));
}

}  // namespace
}  // namespace qex
