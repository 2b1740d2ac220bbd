// Protecting files with a pass phrase and taking messages apart, run as a user would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "armor/armor_writer.h"
#include "base/raii.h"
#include "crypto/md5.h"
#include "message/compressed.h"
#include "message/conventional.h"
#include "support/harness.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::run_options;
using test::run_qex;
using test::run_result;
using test::temp_home;
using ::testing::HasSubstr;
using ::testing::Not;

std::string random_text(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

std::string letter_text() {
  std::string s;
  for (int i = 0; i < 200; ++i) {
    s += "Dear Alice, line " + std::to_string(i) + " of the letter.\n";
  }
  return s;
}

// ---- protecting and recovering ------------------------------------------------------

struct round_trip_case {
  const char* what;
  std::string data;
  std::vector<std::string> encrypt_flags;
  bool expect_compressed;
};

TEST(ConventionalRun, FilesComeBackByteForByte) {
  const std::string zip = std::string("PK\x03\x04", 4) + std::string(20000, 'r');
  const std::vector<round_trip_case> cases = {
      {"binary", random_text(30000, 1), {}, false},
      {"text", letter_text(), {}, true},
      {"text mode", letter_text(), {"-t"}, true},
      {"already compressed", zip, {}, false},  // and saved as letter.zip, see below
      {"empty", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_home home;
    home.seed();
    home.write("letter.txt", c.data);
    std::vector<std::string> args = {"-c", "letter.txt", "-z", "pass word"};
    args.insert(args.end(), c.encrypt_flags.begin(), c.encrypt_flags.end());
    run_result r = run_qex(home, {.args = args});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Ciphertext file: letter.qex"));
    const std::string cipher = home.read("letter.qex");
    ASSERT_GE(cipher.size(), 15u);
    EXPECT_EQ(static_cast<std::uint8_t>(cipher[0]), 0xa6);
    if (c.expect_compressed) {
      EXPECT_LT(cipher.size(), c.data.size() / 3);
    } else {
      EXPECT_GT(cipher.size(), c.data.size());
    }
    EXPECT_EQ(home.read("letter.txt"), c.data);  // the input is left as it was

    r = run_qex(home, {.args = {"letter.qex", "-z", "pass word"}});
    ASSERT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Pass phrase appears good."));
    EXPECT_THAT(r.out, HasSubstr("Plaintext filename: letter"));
    const std::string saved = c.data.compare(0, 2, "PK") == 0 ? "letter.zip" : "letter";
    EXPECT_TRUE(home.read(saved) == c.data) << saved;
  }
}

TEST(ConventionalRun, FilterModeStreamsBothWays) {
  temp_home home;
  home.seed();
  const std::string data = letter_text() + random_text(5000, 2);
  run_result enc = run_qex(home, {.args = {"-cf", "-z", "pw"}, .stdin_data = data});
  ASSERT_EQ(enc.exit_code, 0) << enc.describe();
  ASSERT_FALSE(enc.out.empty());
  EXPECT_EQ(static_cast<std::uint8_t>(enc.out[0]), 0xa6);
  EXPECT_THAT(enc.err, HasSubstr("Just a moment..."));  // messages stay off the data

  run_result dec = run_qex(home, {.args = {"-f", "-z", "pw"}, .stdin_data = enc.out});
  ASSERT_EQ(dec.exit_code, 0) << dec.describe();
  EXPECT_EQ(dec.out, data);
}

TEST(ConventionalRun, ArmoredAndKeptNames) {
  temp_home home;
  home.seed();
  home.write("Letter.txt", letter_text());
  run_result r = run_qex(home, {.args = {"-ca", "Letter.txt", "-z", "pw"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  ASSERT_TRUE(home.exists("Letter.asc"));
  EXPECT_EQ(home.read("Letter.asc").rfind("-----BEGIN QEX MESSAGE-----", 0), 0u);
  std::remove(home.file("Letter.txt").c_str());
  r = run_qex(home, {.args = {"Letter.asc", "-z", "pw"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("Letter"), letter_text());
  // A filter run with -p writes the stored name instead of standard output.
  r = run_qex(home, {.args = {"-fp", "-z", "pw"}, .stdin_data = home.read("Letter.asc")});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(home.read("letter.txt"), letter_text());
}

TEST(ConventionalRun, VerboseRunsNameEachStage) {
  temp_home home;
  home.seed();
  home.write("letter.txt", letter_text());
  run_result r = run_qex(home, {.args = {"-c", "letter.txt", "-z", "pw", "+verbose=2"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("make_literal: infile = "));
  EXPECT_THAT(r.out, HasSubstr("literalfile = 'letter.txt'"));
  EXPECT_THAT(r.out, HasSubstr("idea_encryptfile: infile = '"));
  EXPECT_THAT(r.out, HasSubstr("Compressing [letter.txt] compressed.  "));
  std::remove(home.file("letter.txt").c_str());
  r = run_qex(home, {.args = {"letter.qex", "-z", "pw", "+verbose=2"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("idea_decryptfile: infile = letter.qex, outfile = "));
  EXPECT_THAT(r.out, HasSubstr("Decompressing plaintext...done.  "));
  EXPECT_THAT(r.out, HasSubstr("strip_literal: infile = "));
  EXPECT_THAT(r.out, HasSubstr("File type: 'b'\n"));
  EXPECT_THAT(r.out, HasSubstr("Original plaintext file name was: 'letter.txt'\n"));
  EXPECT_EQ(home.read("letter"), letter_text());
}

TEST(ConventionalRun, PassPhraseFromADescriptorNotFromQexpass) {
  temp_home home;
  home.seed();
  home.write("a.bin", "some data");
  run_result r = run_qex(
      home, {.args = {"-c", "a.bin"}, .env = {{"QEXPASSFD", "0"}}, .stdin_data = "fd phrase\n"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  r = run_qex(home, {.args = {"a.qex", "-o", "back", "-z", "fd phrase"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("back"), "some data");

  // QEXPASS unlocks secret keys only: conventional encryption still needs its own phrase.
  home.write("b.bin", "other");
  r = run_qex(home, {.args = {"-c", "b.bin", "+batchmode=on"}, .env = {{"QEXPASS", "fd phrase"}}});
  EXPECT_EQ(r.exit_code, 22) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("You need a pass phrase to encrypt the file."));
  EXPECT_FALSE(home.exists("b.qex"));
}

TEST(IncomingRun, OutputNamesAndDestinations) {
  temp_home home;
  home.seed();
  home.write("Report.TXT", "the report\n");
  ASSERT_EQ(run_qex(home, {.args = {"-c", "Report.TXT", "-z", "pw"}}).exit_code, 0);
  ASSERT_TRUE(home.exists("Report.qex"));

  // -p takes the stored name (lower case, as it was stored).
  run_result r = run_qex(home, {.args = {"-p", "Report.qex", "-z", "pw"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("report.txt"), "the report\n");

  // -o names the output; -o - writes it to standard output; -o /dev/null writes nothing.
  r = run_qex(home, {.args = {"Report.qex", "-o", "named.out", "-z", "pw"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("named.out"), "the report\n");
  r = run_qex(home, {.args = {"Report.qex", "-o", "-", "-z", "pw"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, "the report\n");
  const auto before = home.snapshot();
  r = run_qex(home, {.args = {"Report.qex", "-o", "/dev/null", "-z", "pw"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.snapshot(), before);

  // An existing output in batch mode is refused, not replaced.
  home.write("Report", "keep me");
  r = run_qex(home, {.args = {"Report.qex", "-z", "pw", "+batchmode=on"}});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("already exists"));
  EXPECT_EQ(home.read("Report"), "keep me");
  // With FORCE it is replaced.
  r = run_qex(home, {.args = {"Report.qex", "-z", "pw", "+force=on"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("Report"), "the report\n");
}

TEST(IncomingRun, SuggestsAnExtensionForCompressedLookingOutput) {
  temp_home home;
  home.seed();
  home.write("pack.bin", std::string("\x1f\x8b\x08\x00", 4) + random_text(500, 3));
  ASSERT_EQ(run_qex(home, {.args = {"-c", "pack.bin", "-z", "pw"}}).exit_code, 0);
  // The offer is taken at its default (yes) when the answer is an empty line.
  run_result r = run_qex(home, {.args = {"pack.qex", "-z", "pw"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Plaintext file 'pack' looks like a gzip file."));
  EXPECT_THAT(r.out, HasSubstr("Should 'pack' be renamed to 'pack.gz' (Y/n)? "));
  EXPECT_TRUE(home.exists("pack.gz"));
  EXPECT_FALSE(home.exists("pack"));

  // A plaintext that is itself a message is saved with the warning.
  home.write("inner.bin", std::string("\xa6\x00\x00\x00\x01", 5) + "x");
  ASSERT_EQ(run_qex(home, {.args = {"-c", "inner.bin", "-z", "pw", "+force=on"}}).exit_code, 0);
  r = run_qex(home, {.args = {"inner.qex", "-z", "pw"}, .stdin_data = "n\n"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Output file 'inner' may contain more ciphertext or signature."));
}

TEST(IncomingRun, FilesWithoutPacketsAreRefusedOrPassedThrough) {
  temp_home home;
  home.seed();
  const std::string plain = "just some words\n";
  home.write("plain.txt", plain);
  home.write("type3.bin", std::string("\x8c\x01z", 3));
  for (const char* name : {"plain.txt", "type3.bin"}) {
    SCOPED_TRACE(name);
    const auto before = home.snapshot();
    run_result r = run_qex(home, {.args = {name}});
    EXPECT_EQ(r.exit_code, 3) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("is not a ciphertext, signature, or key file."));
    EXPECT_EQ(home.snapshot(), before);
  }
  // -m shows the file itself; the user's input stays where it is.
  run_result r = run_qex(home, {.args = {"-m", "plain.txt"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out,
              HasSubstr("Plaintext message follows...\n------------------------------\n" + plain));
  EXPECT_EQ(home.read("plain.txt"), plain);
  r = run_qex(home, {.args = {"-f"}, .stdin_data = plain});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.out, plain);
}

// -d leaves a signature or key file as it is: the result is the input itself, which is
// copied to the output name, never moved away.
TEST(IncomingRun, DecryptOnlyCopiesSignatureAndKeyFiles) {
  temp_home home;
  home.seed();
  const std::string signature = std::string("\x89\x00\x03sig", 6);
  const std::string key = std::string("\x99\x00\x03key", 6);
  home.write("letter.qex", signature);
  home.write("friend.qex", key);
  run_result r = run_qex(home, {.args = {"-d", "letter.qex"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("This file has a signature, which will be left in place."));
  EXPECT_THAT(r.out, HasSubstr("Output file 'letter' may contain more ciphertext or signature."));
  EXPECT_EQ(home.read("letter"), signature);
  EXPECT_EQ(home.read("letter.qex"), signature);

  r = run_qex(home, {.args = {"-d", "friend.qex"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Plaintext file 'friend' looks like it contains a public key."));
  EXPECT_EQ(home.read("friend"), key);
  EXPECT_EQ(home.read("friend.qex"), key);
}

TEST(IncomingRun, DisplayOnlyMessagesAreShownNotSaved) {
  temp_home home;
  home.seed();
  home.write("note.txt", "for your eyes\n");
  ASSERT_EQ(run_qex(home, {.args = {"-cm", "note.txt", "-z", "pw"}}).exit_code, 0);
  // In batch mode a message for the user's eyes only is neither shown nor written (and
  // the run, having found no good signature, ends with 1).
  const auto before = home.snapshot();
  run_result r = run_qex(home, {.args = {"note.qex", "-z", "pw", "+batchmode=on"}});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("This message is marked \"For your eyes only\"."));
  EXPECT_THAT(r.out, Not(HasSubstr("for your eyes\n")));
  EXPECT_EQ(home.snapshot(), before);
  // As a filter it is not passed on to the next program either (messages go to stderr).
  r = run_qex(home, {.args = {"-f", "-z", "pw"}, .stdin_data = home.read("note.qex")});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("This message is marked \"For your eyes only\"."));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(home.snapshot(), before);
  // Answered yes (the default), it is shown and still not written.
  r = run_qex(home, {.args = {"note.qex", "-z", "pw"}, .stdin_data = "\n"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("for your eyes\n"));
  EXPECT_EQ(home.snapshot(), before);
}

// ---- signed messages ---------------------------------------------------------------------

TEST(IncomingSigned, SignatureCheckedOrLeftInPlace) {
  temp_home home;
  const test::test_key alice = test::make_key(512, "Alice <alice@example.org>");
  test::append_public(home.file("pubring.qex"), alice);
  test::append_secret(home.file("secring.qex"), alice, "alice pass");
  test::write_seed_file(home.file("randseed.bin"));
  home.write("letter.txt", letter_text());
  const std::vector<std::pair<std::string, std::string>> me = {{"QEXPASS", "alice pass"}};
  ASSERT_EQ(run_qex(home, {.args = {"-s", "letter.txt", "-u", "alice", "+batchmode=on"}, .env = me})
                .exit_code,
            0);
  std::remove(home.file("letter.txt").c_str());

  // Decompressed, checked, unwrapped; a good signature in batch mode ends with 0.
  run_result r = run_qex(home, {.args = {"letter.qex", "+batchmode=on"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Good signature from user \"Alice <alice@example.org>\"."));
  EXPECT_EQ(home.read("letter"), letter_text());

  // -d leaves the signature in place: the signature packet, then the literal packet.
  std::remove(home.file("letter").c_str());
  r = run_qex(home, {.args = {"-d", "letter.qex"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("This file has a signature, which will be left in place."));
  const std::string kept = home.read("letter");
  ASSERT_GT(kept.size(), 3u);
  EXPECT_EQ(static_cast<std::uint8_t>(kept[0]) & 0xfc, 0x88);  // a signature packet
  EXPECT_NE(kept.find(letter_text()), std::string::npos);      // the literal data after it
  // And that file still checks (under a name with an extension, so that it is the input).
  home.write("kept.bin", kept);
  r = run_qex(home, {.args = {"kept.bin", "-o", "again"}});
  EXPECT_THAT(r.out, HasSubstr("Good signature from user"));
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("again"), letter_text());
}

// A clear-signed block with a Charset header whose signature fails is taken apart a second
// time without conversion and checked again; the second pass does not say "File has
// signature" again, and the text is still written.
TEST(IncomingSigned, ConvertedBlockWithABadSignatureIsCheckedAgain) {
  temp_home home;
  const test::test_key alice = test::make_key(512, "Alice <alice@example.org>");
  test::append_public(home.file("pubring.qex"), alice);
  test::append_secret(home.file("secring.qex"), alice, "alice pass");
  test::write_seed_file(home.file("randseed.bin"));
  home.write("letter.txt", "Dear Bob,\nsee you on Friday.\n");
  ASSERT_EQ(run_qex(home, {.args = {"-sta", "letter.txt", "-u", "alice", "+batchmode=on"},
                           .env = {{"QEXPASS", "alice pass"}}})
                .exit_code,
            0);
  std::string armored = home.read("letter.asc");
  ASSERT_THAT(armored, HasSubstr("\nCharset: "));
  const auto at = armored.find("Friday");
  ASSERT_NE(at, std::string::npos);
  armored.replace(at, 6, "Monday");
  home.write("letter.asc", armored);
  std::remove(home.file("letter.txt").c_str());

  run_result r = run_qex(home, {.args = {"letter.asc"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto p = r.out.find(what); p != std::string::npos; p = r.out.find(what, p + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("File has signature."), 1u) << r.describe();
  EXPECT_EQ(count("Bad signature from user \"Alice <alice@example.org>\"."), 1u) << r.describe();
  EXPECT_EQ(home.read("letter"), "Dear Bob,\nsee you on Monday.\n");
}

// ---- at the console ----------------------------------------------------------------------

// Waits for terminal output: generous, as the sanitizer builds run on loaded machines; a
// passing run never waits this long.
constexpr int PTY_WAIT_MS = 60000;

TEST(ConventionalTerminal, PassPhraseTypedTwiceThenTwoAttemptsToOpen) {
  temp_home home;
  home.seed();
  home.write("letter.txt", "typed at the console\n");
  {
    test::pty_session s(home, {.args = {"-c", "letter.txt"}});
    ASSERT_TRUE(s.expect("You need a pass phrase to encrypt the file. ", PTY_WAIT_MS))
        << s.transcript();
    ASSERT_TRUE(s.expect("Enter pass phrase: ", PTY_WAIT_MS));
    s.line("console words");
    ASSERT_TRUE(s.expect("Enter same pass phrase again: ", PTY_WAIT_MS));
    s.line("console words");
    EXPECT_EQ(s.wait(2 * PTY_WAIT_MS), 0) << s.transcript();
    EXPECT_THAT(s.transcript(), Not(HasSubstr("console words")));  // never echoed
  }
  std::remove(home.file("letter.txt").c_str());
  {
    // Two wrong answers end the run: no plaintext.
    test::pty_session s(home, {.args = {"letter.qex"}});
    ASSERT_TRUE(s.expect("Enter pass phrase: ", PTY_WAIT_MS)) << s.transcript();
    s.line("wrong one");
    ASSERT_TRUE(s.expect("Error:  Bad pass phrase.", PTY_WAIT_MS));
    ASSERT_TRUE(s.expect("Enter pass phrase: ", PTY_WAIT_MS));
    s.line("wrong two");
    ASSERT_TRUE(s.expect("Error:  Bad pass phrase.", PTY_WAIT_MS));
    EXPECT_EQ(s.wait(2 * PTY_WAIT_MS), 32) << s.transcript();
    EXPECT_FALSE(home.exists("letter"));
  }
  {
    // A wrong -z entry is tried first; the console then gets its two attempts.
    test::pty_session s(home, {.args = {"letter.qex", "-z", "not it"}});
    ASSERT_TRUE(s.expect("Enter pass phrase: ", PTY_WAIT_MS)) << s.transcript();
    s.line("wrong");
    ASSERT_TRUE(s.expect("Enter pass phrase: ", PTY_WAIT_MS));
    s.line("console words");
    ASSERT_TRUE(s.expect("Pass phrase appears good.", PTY_WAIT_MS));
    EXPECT_EQ(s.wait(2 * PTY_WAIT_MS), 0) << s.transcript();
    EXPECT_EQ(home.read("letter"), "typed at the console\n");
  }
}

TEST(IncomingTerminal, OverwriteQuestionAndSavingDisplayedText) {
  temp_home home;
  home.seed();
  home.write("note.txt", "shown text\n");
  ASSERT_EQ(run_qex(home, {.args = {"-c", "note.txt", "-z", "pw"}}).exit_code, 0);
  home.write("note", "old");
  {
    test::pty_session s(home, {.args = {"note.qex", "-z", "pw"}});
    ASSERT_TRUE(s.expect("Output file 'note' already exists.  Overwrite (y/N)? ", PTY_WAIT_MS))
        << s.transcript();
    s.line("y");
    EXPECT_EQ(s.wait(2 * PTY_WAIT_MS), 0) << s.transcript();
    EXPECT_EQ(home.read("note"), "shown text\n");
  }
  {
    // -m shows the text through the pager, then offers to save it under a typed name.
    test::pty_session s(home, {.args = {"-m", "note.qex", "-z", "pw"}});
    ASSERT_TRUE(s.expect("shown text", PTY_WAIT_MS)) << s.transcript();
    ASSERT_TRUE(s.expect("Done...hit any key", PTY_WAIT_MS)) << s.transcript();
    s.type(" ");
    ASSERT_TRUE(s.expect("Save this file permanently (y/N)? ", PTY_WAIT_MS));
    s.line("y");
    ASSERT_TRUE(s.expect("Enter filename to save file as: [note.txt]: ", PTY_WAIT_MS));
    s.line("kept.txt");
    EXPECT_EQ(s.wait(2 * PTY_WAIT_MS), 0) << s.transcript();
    EXPECT_EQ(home.read("kept.txt"), "shown text\n");
  }
  {
    // For the user's eyes only: asked, shown, the screen cleared, nothing written.
    ASSERT_EQ(run_qex(home, {.args = {"-cm", "note.txt", "-z", "pw", "+force=on"}}).exit_code, 0);
    const auto before = home.snapshot();
    test::pty_session s(home, {.args = {"note.qex", "-z", "pw"}});
    ASSERT_TRUE(s.expect("This message is marked \"For your eyes only\".  Display now (Y/n)? ",
                         PTY_WAIT_MS))
        << s.transcript();
    s.line("");
    ASSERT_TRUE(s.expect("shown text", PTY_WAIT_MS));
    ASSERT_TRUE(s.expect("Done...hit any key", PTY_WAIT_MS)) << s.transcript();
    s.type(" ");
    ASSERT_TRUE(s.expect("\x1b[0;0H\x1b[J", PTY_WAIT_MS));
    EXPECT_EQ(s.wait(2 * PTY_WAIT_MS), 0) << s.transcript();
    EXPECT_EQ(home.snapshot(), before);
  }
}

// ---- armored messages ------------------------------------------------------------------

// Armor of a packet file, made by the armor writer in this process.
std::string armored(const temp_home& home, const std::string& packets_name) {
  const std::string out = home.file("armor.tmp");
  EXPECT_EQ(armor_file(home.file(packets_name).c_str(), out.c_str(), packets_name.c_str(), nullptr,
                       false),
            0);
  std::string text = home.read("armor.tmp");
  std::remove(out.c_str());
  return text;
}

TEST(IncomingArmor, BlocksAreTakenApartOneAfterAnother) {
  temp_home home;
  home.seed();
  home.write("one.txt", "first letter\n");
  home.write("two.txt", "second letter\n");
  ASSERT_EQ(run_qex(home, {.args = {"-c", "one.txt", "-z", "pw"}}).exit_code, 0);
  ASSERT_EQ(run_qex(home, {.args = {"-c", "two.txt", "-z", "pw2"}}).exit_code, 0);
  const std::string one = armored(home, "one.qex");
  const std::string two = armored(home, "two.qex");
  home.write("mail.asc", "Hello,\n\n" + one + "\nand the other:\n" + two + "bye\n");

  run_result r = run_qex(
      home, {.args = {"mail.asc", "-z", "pw", "-z", "pw2", "-o", "out"}, .stdin_data = "y\n"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Looking for next packet in 'mail.asc'..."));
  EXPECT_EQ(home.read("out"), "second letter\n");  // the second block replaced the first

  // -d with -a only removes the armor, under the input's name with ".qex".
  home.write("single.asc", one);
  const std::string packets = home.read("one.qex");
  std::remove(home.file("one.qex").c_str());
  r = run_qex(home, {.args = {"-da", "single.asc"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out,
              HasSubstr("Stripped transport armor from 'single.asc', producing 'single.qex'."));
  EXPECT_EQ(home.read("single.qex"), packets);
  EXPECT_FALSE(home.exists("single"));

  // KEEPBINARY keeps the packets and still takes them apart.
  std::remove(home.file("single.qex").c_str());
  r = run_qex(home, {.args = {"single.asc", "-z", "pw", "+keepbinary=on"}});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("single.qex"), packets);
  EXPECT_EQ(home.read("single"), "first letter\n");
}

TEST(IncomingArmor, DamagedArmorEndsTheRun) {
  temp_home home;
  home.seed();
  home.write("one.txt", "first letter\n");
  ASSERT_EQ(run_qex(home, {.args = {"-c", "one.txt", "-z", "pw"}}).exit_code, 0);
  std::string text = armored(home, "one.qex");
  const auto begin = text.find("\n\n") + 2;  // the first radix-64 line
  text[begin + 3] = text[begin + 3] == 'A' ? 'B' : 'A';
  home.write("bad.asc", text);
  const auto before = home.snapshot();
  run_result r = run_qex(home, {.args = {"bad.asc", "-z", "pw"}});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Error: Transport armor stripping failed for file bad.asc"));
  EXPECT_EQ(home.snapshot(), before);
}

// ---- bad input ------------------------------------------------------------------------

// A message whose enciphered content the test chooses, under the pass phrase "pw".
std::string crafted_message(const temp_home& home, const std::string& inner) {
  home.write("inner.raw", inner);
  wiped<std::array<std::uint8_t, 24>> key;
  md5_context ctx;
  md5_init(ctx);
  md5_update(ctx, "pw", 2);
  md5_final(key->data(), ctx);
  for (std::size_t i = 16; i < 24; ++i) {
    (*key)[i] = static_cast<std::uint8_t>(i * 37);
  }
  file_ptr in(std::fopen(home.file("inner.raw").c_str(), "rb"));
  file_ptr out(std::fopen(home.file("crafted.qex").c_str(), "wb"));
  EXPECT_EQ(compress_and_encrypt(*key, in.get(), out.get(), false), 0);
  out.reset();
  std::remove(home.file("inner.raw").c_str());
  return home.read("crafted.qex");
}

struct bad_row {
  std::string what;
  std::string message;
  std::vector<std::string> extra_args;
  int exit_code;
  const char* said;
};

TEST(IncomingBadInput, DamagedMessagesLoseNothing) {
  temp_home home;
  home.seed();
  home.write("letter.txt", letter_text());
  ASSERT_EQ(run_qex(home, {.args = {"-c", "letter.txt", "-z", "pw"}}).exit_code, 0);
  const std::string good = home.read("letter.qex");
  std::remove(home.file("letter.txt").c_str());

  std::string flipped_check = good;
  flipped_check[13] = static_cast<char>(flipped_check[13] ^ 0x40);
  // Bit 2 of the enciphered compressed-packet tag: 0xa3 reads as 0xa7, a type 9 packet.
  std::string flipped_inner_tag = good;
  flipped_inner_tag[15] = static_cast<char>(flipped_inner_tag[15] ^ 0x04);
  std::string long_length = good;
  long_length[4] = static_cast<char>(long_length[4] + 8);
  std::vector<bad_row> rows = {
      {"wrong pass phrase",
       good,
       {"-z", "nope", "+batchmode=on"},
       32,
       "You need a pass phrase to decrypt this file."},
      {"bad check bytes",
       flipped_check,
       {"-z", "pw", "+batchmode=on"},
       32,
       "You need a pass phrase to decrypt this file."},
      {"length past the end", long_length, {"-z", "pw"}, 32, "Decrypted plaintext is corrupted."},
      {"body below 10 bytes",
       good.substr(0, 1) + std::string("\0\0\0\x09", 4) + good.substr(5, 9),
       {"-z", "pw"},
       32,
       "Decrypted plaintext is corrupted."},
      {"unknown compression algorithm",
       crafted_message(home, "\xa3\x02xyz"),
       {"-z", "pw"},
       33,
       "Unrecognized compression algorithm."},
      {"corrupt deflate",
       crafted_message(home, "\xa3\x01\xff\xff\xff\xff garbage"),
       {"-z", "pw"},
       33,
       "Decompression error.  Probable corrupted input."},
      {"compressed body cut",
       crafted_message(home, "\xa3\x01"),
       {"-z", "pw"},
       33,
       "Decompression error."},
      {"literal cut short",
       crafted_message(home, std::string("\xac\x20\x62\x00\0\0\0\0abc", 11)),
       {"-z", "pw"},
       3,
       "cut short"},
      {"inner tag flipped to conventional",
       flipped_inner_tag,
       {"-z", "pw"},
       32,
       "You need a pass phrase to decrypt this file."},
      {"inner data not packets",
       crafted_message(home, "plain words"),
       {"-z", "pw"},
       3,
       "ERROR: Nested data has unexpected format.  CTB=0x70"},
      {"literal mode x",
       crafted_message(home, std::string("\xac\x06x\0\0\0\0\0", 8)),
       {"-z", "pw"},
       3,
       "Unsupported packet format"},
  };
  // Every cut of a real message (the tag alone included) is a failure, never a short file.
  home.write("short.txt", "a short note\n");
  ASSERT_EQ(run_qex(home, {.args = {"-c", "short.txt", "-z", "pw"}}).exit_code, 0);
  const std::string short_message = home.read("short.qex");
  std::remove(home.file("short.txt").c_str());
  std::remove(home.file("short.qex").c_str());
  for (std::size_t cut = 1; cut < short_message.size(); ++cut) {
    rows.push_back({"cut at " + std::to_string(cut),
                    short_message.substr(0, cut),
                    {"-z", "pw"},
                    32,
                    "Decrypted plaintext is corrupted."});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    home.write("msg.qex", row.message);
    const auto before = home.snapshot();
    std::vector<std::string> args = {"msg.qex"};
    args.insert(args.end(), row.extra_args.begin(), row.extra_args.end());
    run_result r = run_qex(home, {.args = args});
    EXPECT_EQ(r.exit_code, row.exit_code) << r.describe();
    EXPECT_THAT(r.out, HasSubstr(row.said)) << r.describe();
    EXPECT_EQ(home.snapshot(), before);  // no plaintext, input unchanged
  }
}

// The format carries no checksum over the data, so a flipped byte may still decode (about
// half do); what must hold is that a refused message leaves nothing behind.
TEST(IncomingBadInput, FlippedBytesAreRefusedCleanly) {
  temp_home home;
  home.seed();
  home.write("letter.txt", letter_text());
  ASSERT_EQ(run_qex(home, {.args = {"-c", "letter.txt", "-z", "pw"}}).exit_code, 0);
  const std::string good = home.read("letter.qex");
  std::remove(home.file("letter.txt").c_str());
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  int refused = 0;
  const int flips = 24;
  for (int i = 0; i < flips; ++i) {
    std::string bad = good;
    // Past the header and prefix. The first flip hits the enciphered algorithm byte, which
    // is always refused; the rest are random.
    const std::size_t at = i == 0 ? 16 : 15 + rng() % (good.size() - 15);
    bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
    home.write("msg.qex", bad);
    std::remove(home.file("msg").c_str());
    const auto before = home.snapshot();
    SCOPED_TRACE("byte " + std::to_string(at));
    run_result r = run_qex(home, {.args = {"msg.qex", "-z", "pw"}});
    if (r.exit_code == 0) {
      continue;
    }
    ++refused;
    // A flip in the inner packets' first byte may turn them into any other layer: further
    // ciphertext (32: no pass phrase left), a session key (31), a signature (30), a key (15).
    EXPECT_THAT(r.exit_code, ::testing::AnyOf(3, 15, 30, 31, 32, 33))
        << "byte " << at << r.describe();
    EXPECT_EQ(home.snapshot(), before) << "byte " << at;
  }
  EXPECT_GT(refused, 0);
}

TEST(IncomingBadInput, UnwritableOutputIsAFileError) {
  temp_home home;
  home.seed();
  home.write("big.txt", random_text(200000, 4));
  ASSERT_EQ(run_qex(home, {.args = {"-c", "big.txt", "-z", "pw"}}).exit_code, 0);
  std::remove(home.file("big.txt").c_str());
  const auto before = home.snapshot();
  run_options o;
  o.args = {"big.qex", "-z", "pw"};
  o.file_size_limit = 100000;  // the plaintext does not fit
  run_result r = run_qex(home, o);
  // The plaintext is the one file written (the layers pass through memory): its full
  // disk is the output's file error.
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("File write error."));
  EXPECT_THAT(r.out, Not(HasSubstr("corrupted")));
  EXPECT_EQ(home.snapshot(), before);

  // An output directory that cannot be written: not even the temporary files fit there.
  r = run_qex(home, {.args = {"big.qex", "-z", "pw", "-o", "/nonexistent/dir/out"}});
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Cannot create temporary file"));
  EXPECT_EQ(home.snapshot(), before);

  // The plaintext decrypts, but its name is taken by a directory: an output error.
  ASSERT_EQ(::mkdir(home.file("taken").c_str(), 0755), 0);
  const auto with_dir = home.snapshot();
  r = run_qex(home, {.args = {"big.qex", "-z", "pw", "-o", "taken", "+force=on"}});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("Pass phrase appears good."));
  EXPECT_EQ(home.snapshot(), with_dir);
}

TEST(IncomingBadInput, UnwritableCiphertextIsAnEncryptionError) {
  temp_home home;
  home.seed();
  home.write("big.txt", random_text(200000, 5));
  run_options o;
  o.args = {"-c", "big.txt", "-z", "pw"};
  o.file_size_limit = 100000;
  run_result r = run_qex(home, o);
  // The literal data goes to the cipher through memory: the ciphertext, the one file
  // written, is what does not fit, a file error.
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("File write error."));
  EXPECT_FALSE(home.exists("big.qex"));
}

// Compression without encryption (-a): a compressed copy that cannot be written (the one
// file the stages write, the armor's input) is a file error, not a short packet saved as
// the message; for a small input (one stream) and for a large one, compressed in chunks
// on several threads while the write fails.
TEST(IncomingBadInput, UnwritableCompressedCopyIsAFileError) {
  for (const std::size_t size : {std::size_t{200000}, std::size_t{3000000}}) {
    SCOPED_TRACE(size);
    temp_home home;
    home.seed();
    std::string data = random_text(size, 6);
    data[0] = 'x';  // no archive signature: compression is attempted
    home.write("r.bin", data);
    run_options o;
    o.args = {"-a", "r.bin"};
    // The literal packet (size + 16 bytes) fits; random data does not compress, and even
    // as stored blocks (5 bytes each) behind 0xa3 0x01 it takes more than size + 20.
    o.file_size_limit = static_cast<long>(size) + 20;
    run_result r = run_qex(home, o);
    EXPECT_EQ(r.exit_code, 3) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("File write error."));
    EXPECT_FALSE(home.exists("r.asc"));
    EXPECT_EQ(home.read("r.bin"), data);
    EXPECT_TRUE(home.leftover_temps().empty());
  }
}

// A file may not hold layers without end (a stream can be built to expand into itself):
// 64 layers are taken apart, one more is refused with nothing left behind.
TEST(IncomingBadInput, LayersAreLimited) {
  temp_home home;
  home.seed();
  const std::string literal(
      "\xac\x10"
      "b\x05"
      "n.txt\0\0\0\0"
      "deep\n",
      18);
  for (const int compressions : {63, 64}) {
    SCOPED_TRACE(compressions);
    home.write("layer.0", literal);
    for (int i = 0; i < compressions; ++i) {
      const std::string from = home.file("layer." + std::to_string(i % 2));
      const std::string to = home.file("layer." + std::to_string(1 - i % 2));
      ASSERT_EQ(squish_file(from.c_str(), to.c_str()), 0);
    }
    std::rename(home.file("layer." + std::to_string(compressions % 2)).c_str(),
                home.file("deep.qex").c_str());
    std::remove(home.file("layer.0").c_str());
    std::remove(home.file("layer.1").c_str());
    std::remove(home.file("n.txt").c_str());
    const auto before = home.snapshot();
    run_result r = run_qex(home, {.args = {"deep.qex", "-p"}});
    if (compressions == 63) {
      EXPECT_EQ(r.exit_code, 0) << r.describe();
      EXPECT_EQ(home.read("n.txt"), "deep\n");
    } else {
      EXPECT_EQ(r.exit_code, 3) << r.describe();
      EXPECT_THAT(r.out, HasSubstr("ERROR: 'deep.qex' holds more than 64 nested layers."));
      EXPECT_EQ(home.snapshot(), before);
    }
  }
}

// One layer of a high ratio is an ordinary file: 48 MiB of zeros compressed into a few
// dozen KiB come back whole (only the count of layers is bounded, not their ratio).
TEST(IncomingBadInput, AHighRatioLayerIsValid) {
  temp_home home;
  home.seed();
  const std::size_t size = 48u << 20;
  std::string literal("\xae\0\0\0\0b\x05z.bin\0\0\0\0", 16);
  const std::uint32_t body = static_cast<std::uint32_t>(literal.size() - 5 + size);
  for (int i = 0; i < 4; ++i) {
    literal[1 + i] = static_cast<char>(body >> (24 - 8 * i));
  }
  home.write("literal.bin", literal);
  ASSERT_EQ(::truncate(home.file("literal.bin").c_str(), static_cast<off_t>(literal.size() + size)),
            0);
  ASSERT_EQ(squish_file(home.file("literal.bin").c_str(), home.file("zeros.qex").c_str()), 0);
  std::remove(home.file("literal.bin").c_str());
  ASSERT_LT(home.read("zeros.qex").size(), size / 500) << "not a high ratio";
  const run_result r = run_qex(home, {.args = {"zeros.qex", "-o", "z.bin"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  struct stat st {};
  ASSERT_EQ(::stat(home.file("z.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), size);
  EXPECT_EQ(home.read("z.bin").find_first_not_of('\0'), std::string::npos);
}

// Lengths and sizes far beyond the data that follows them are refused for what they are,
// at once (a reader that believed them would try to hold gigabytes), and lose nothing.
TEST(IncomingBadInput, OversizedFieldsAreRefused) {
  temp_home home;
  home.seed();
  const test::test_key alice = test::make_key(512, "Alice <alice@example.org>");
  test::append_public(home.file("pubring.qex"), alice);
  test::append_secret(home.file("secring.qex"), alice, "alice pass");
  home.write("letter.txt", "Dear Alice\n");
  const std::string key_file = home.read("pubring.qex");
  const std::size_t key_length = 3 + (std::size_t{static_cast<std::uint8_t>(key_file[1])} << 8 |
                                      static_cast<std::uint8_t>(key_file[2]));
  std::string huge_modulus = key_file;
  huge_modulus[11] = '\xff';  // the modulus's bit count: 65535
  huge_modulus[12] = '\xff';
  const std::string long_userid(5000, 'u');
  struct row {
    const char* what;
    std::string file;  // written as in.qex
    std::vector<std::string> args;
    int exit_code;
    const char* said;
  };
  const row rows[] = {
      {"literal of 4 GiB",
       std::string("\xae\xff\xff\xff\xff"
                   "b\x01x\0\0\0\0data",
                   17),
       {"in.qex"},
       3,
       "Literal packet in 'in.qex' is damaged or cut short."},
      {"signature of 4 GiB",
       std::string("\x8a\xff\xff\xff\xf0\x03\x05\x00", 8) + std::string(20, '\0'),
       {"in.qex"},
       30,
       "Badly-formed or corrupted signature"},
      {"session key integer of 65535 bits",
       std::string("\x85\x00\x20\x03", 4) + std::string(8, '\x11') + "\x01\xff\xff" +
           std::string(20, '\x01'),
       {"in.qex"},
       31,
       "is not a cipher file."},
      {"encrypted data of 4 GiB",
       std::string("\xa6\xff\xff\xff\xf0", 5) + std::string(30, '\x01'),
       {"in.qex", "-z", "pw"},
       32,
       "Decrypted plaintext is corrupted."},
      {"key packet of 65535 bytes",
       "\x99\xff\xff" + key_file.substr(3),
       {"-ka", "in.qex", "ring.qex", "+batchmode"},
       12,
       "Could not read key from file 'in.qex'."},
      {"user ID longer than the file",
       key_file.substr(0, key_length) + "\xb4\xff"
                                        "abc",
       {"-ka", "in.qex", "ring.qex", "+batchmode"},
       12,
       "Could not read key from file 'in.qex'."},
      {"modulus of 65535 bits on the ring", "", {"-kv", "in.qex"}, 0, "pub?    0/00000000"},
      {"signer's user ID of 5000 bytes",
       "",
       {"-s", "letter.txt", "-u", long_userid, "+batchmode"},
       20,
       "Signature error"},
      {"recipient's user ID of 5000 bytes",
       "",
       {"-e", "letter.txt", long_userid, "+batchmode"},
       21,
       "Encryption error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    home.write("in.qex", r.file.empty() ? huge_modulus : r.file);
    const auto before = home.snapshot({"randseed.bin"});
    const run_result result = run_qex(home, {.args = r.args});
    EXPECT_EQ(result.exit_code, r.exit_code) << result.describe();
    EXPECT_THAT(result.out + result.err, HasSubstr(r.said)) << result.describe();
    EXPECT_EQ(home.snapshot({"randseed.bin"}), before);
  }
}

}  // namespace
}  // namespace qex
