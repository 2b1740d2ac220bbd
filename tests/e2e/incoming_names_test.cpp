// Taking messages apart, run as a user would: the names the results, separate signatures
// and part files get (never a stage's temporary name, never one a sender or another user
// of the temporary directory chooses), and a second look at a converted block's
// signature that needs no second pass phrase.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "armor/armor_writer.h"
#include "base/raii.h"
#include "crypto/md5.h"
#include "message/conventional.h"
#include "support/harness.h"
#include "support/test_keys.h"

namespace qex {
namespace {

using test::run_options;
using test::run_result;
using test::temp_home;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const BAD_SIGNATURE = "Bad signature from user \"Alice <alice@example.org>\".";
const char* const GOOD_SIGNATURE = "Good signature from user \"Alice <alice@example.org>\".";

// leaves_temps: the home holds files of the temporary form on purpose (an output named
// so, or files planted to be found), which the run must leave alone.
run_result qex(const temp_home& home, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {},
               std::string stdin_data = "", bool leaves_temps = false) {
  run_options o;
  o.args = std::move(args);
  o.env = std::move(env);
  o.stdin_data = std::move(stdin_data);
  o.leaves_temps = leaves_temps;
  return test::run_qex(home, o);
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(rng());
  }
  return s;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) {
    ++n;
  }
  return n;
}

// A conventionally encrypted message (pass phrase "pw", no compression) whose enciphered
// content is exactly inner, as a sender could make it.
std::string encrypted_under_pw(const temp_home& home, const std::string& inner) {
  home.write("inner.raw", inner);
  wiped<std::array<std::uint8_t, 24>> key;
  md5_context ctx;
  md5_init(ctx);
  md5_update(ctx, "pw", 2);
  md5_final(key->data(), ctx);
  for (std::size_t i = 16; i < 24; ++i) {
    (*key)[i] = static_cast<std::uint8_t>(i * 41);
  }
  {
    file_ptr in(std::fopen(home.file("inner.raw").c_str(), "rb"));
    file_ptr out(std::fopen(home.file("crafted.tmp").c_str(), "wb"));
    EXPECT_EQ(compress_and_encrypt(*key, in.get(), out.get(), false), 0);
  }
  const std::string message = home.read("crafted.tmp");
  std::remove(home.file("inner.raw").c_str());
  std::remove(home.file("crafted.tmp").c_str());
  return message;
}

// A binary literal packet (2-byte length) holding data under the stored name.
std::string literal_packet(const std::string& stored_name, const std::string& data) {
  const std::size_t length = 1 + 1 + stored_name.size() + 4 + data.size();
  std::string p;
  p += static_cast<char>(0xad);
  p += static_cast<char>(length >> 8);
  p += static_cast<char>(length & 0xff);
  p += 'b';
  p += static_cast<char>(stored_name.size());
  p += stored_name;
  p += std::string(4, '\0');
  return p + data;
}

// The armor of a packet file, made by the armor writer in this process; with a Charset
// header line after the BEGIN line when charset is not empty.
std::string armor_of(const temp_home& home, const std::string& packets,
                     const std::string& charset) {
  home.write("packets.tmp", packets);
  const std::string out = home.file("armor.tmp");
  EXPECT_EQ(
      armor_file(home.file("packets.tmp").c_str(), out.c_str(), "packets.tmp", nullptr, false), 0);
  std::string text = home.read("armor.tmp");
  std::remove(out.c_str());
  std::remove(home.file("packets.tmp").c_str());
  if (!charset.empty()) {
    const auto begin_end = text.find('\n');
    EXPECT_NE(begin_end, std::string::npos);
    text.insert(begin_end + 1, "Charset: " + charset + "\n");
  }
  return text;
}

class signed_messages : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = test::make_key(512, "Alice <alice@example.org>");
    test::append_public(home.file("pubring.qex"), alice);
    test::append_secret(home.file("secring.qex"), alice, "alice pass");
    home.seed();
  }
  // The file signed by Alice into its .qex, uncompressed, so that its bytes can be
  // changed; the signed message.
  std::string sign(const std::string& name) {
    run_result r = qex(home, {"-s", name, "-u", "alice", "+COMPRESS=OFF", "+batchmode", "+force"},
                       {{"QEXPASS", "alice pass"}});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    std::string made = name;
    made.replace(made.rfind('.'), std::string::npos, ".qex");
    return home.read(made);
  }

  temp_home home;
  test::test_key alice;
};

// ---- an output named like a temporary file -------------------------------------------------

// The stages write NAME.$00, NAME.$01, ... beside the output, so an -o name of that form
// may be the very file the last stage wrote, or one an earlier stage wrote and removed:
// either way the output exists after the run that reported it.
TEST(OutputNames, OutputNamedLikeATemporaryFileIsKept) {
  struct row {
    std::vector<std::string> encrypt;  // extra arguments of the encryption
    std::string output;
    std::vector<std::string> settings;
  };
  const std::vector<row> rows = {
      {{"+compress=off"}, "out.$01", {"+force"}},    // the literal stage's own file
      {{"+compress=off"}, "out.$00", {"+force"}},    // the decryption stage's, removed
      {{}, "out.$00", {"+force"}},                   // compressed: the literal stage's own
      {{}, "out.$01", {"+force"}},                   // compressed: the decompression's
      {{"+compress=off"}, "./out.$01", {"+force"}},  // another spelling of the stage's file
      {{"+compress=off"}, "out.$01", {}},            // no FORCE: nothing to ask about
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.output + (c.encrypt.empty() ? ", compressed" : ""));
    temp_home home;
    home.seed();
    std::string data;
    for (int i = 0; i < 100; ++i) {
      data += "line " + std::to_string(i) + " of the plaintext\n";
    }
    home.write("m.txt", data);
    std::vector<std::string> args = {"-c", "m.txt", "-z", "pw"};
    args.insert(args.end(), c.encrypt.begin(), c.encrypt.end());
    ASSERT_EQ(qex(home, args).exit_code, 0);
    std::remove(home.file("m.txt").c_str());

    args = {"m.qex", "-z", "pw", "-o", c.output};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    run_result r = qex(home, args, {}, "", /*leaves_temps=*/true);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Plaintext filename: " + c.output));
    ASSERT_TRUE(home.exists(c.output)) << r.describe();
    EXPECT_EQ(home.read(c.output), data);
    // The output is the only file of the temporary form left.
    EXPECT_THAT(home.leftover_temps(), ElementsAre(c.output.substr(c.output.rfind('/') + 1)));
  }
}

// A stored name of the temporary form is not used under -p: the data goes under the
// name derived from the input, and nothing of the temporary form is left.
TEST(OutputNames, StoredNameOfTheTemporaryFormIsNotUsed) {
  struct row {
    std::string stored;
    std::string saved_as;
  };
  const std::vector<row> rows = {
      {"m.$01", "m"},  // the literal stage's own file
      {"m.$00", "m"},  // the decryption stage's, removed before the save
      {"dir/m.$01", "m"},
      {"kept.txt", "kept.txt"},  // an ordinary stored name is used
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.stored);
    temp_home home;
    const std::string data = "the sender's data\n";
    home.write("m.qex", encrypted_under_pw(home, literal_packet(c.stored, data)));
    run_result r = qex(home, {"m.qex", "-p", "-z", "pw", "+force"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Plaintext filename: " + c.saved_as));
    EXPECT_EQ(home.read(c.saved_as), data);
    EXPECT_TRUE(home.leftover_temps().empty()) << r.describe();
  }
}

// ---- a name given with -o is the name used ------------------------------------------------

// The extension offer renames derived names only (in batch mode it takes its default,
// yes); an -o name stays as given, though the notice is still shown.
TEST(OutputNames, ExtensionOfferLeavesAnOutputNameAlone) {
  struct row {
    std::vector<std::string> args;
    std::string saved_as;
    std::string not_made;
  };
  const std::vector<row> rows = {
      {{"-o", "result.bin"}, "result.bin", "result.gz"},
      {{"-o", "result"}, "result", "result.gz"},
      {{}, "data.gz", "data"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.saved_as);
    temp_home home;
    home.seed();
    const std::string data = std::string("\x1f\x8b\x08\x00", 4) + random_bytes(2000, 3);
    home.write("data.bin", data);
    ASSERT_EQ(qex(home, {"-c", "data.bin", "-z", "pw"}).exit_code, 0);
    std::remove(home.file("data.bin").c_str());
    std::vector<std::string> args = {"data.qex", "-z", "pw", "+batchmode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = qex(home, args);
    // Batch mode without a good signature exits with 1.
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("looks like a gzip file."));
    EXPECT_EQ(home.read(c.saved_as), data);
    EXPECT_FALSE(home.exists(c.not_made));
    EXPECT_TRUE(home.leftover_temps().empty());
  }
}

// ---- separate signatures under -b ---------------------------------------------------------

// The .sig file is named after the plain file, not after the stage's temporary file (whose
// base is cut to 10 characters): two inputs alike in their first ten characters keep
// their own signatures, each checking against its own data.
TEST_F(signed_messages, SignatureKeptApartIsNamedAfterThePlainFile) {
  struct row {
    std::string input;
    std::vector<std::string> args;
    std::string plain;
    std::string sig;
  };
  const std::vector<row> rows = {
      {"quarterly-report.qex", {}, "quarterly-report", "quarterly-report.sig"},
      {"quarterly-summary.qex", {}, "quarterly-summary", "quarterly-summary.sig"},
      {"quarterly-report.qex", {"-o", "q3-figures.txt"}, "q3-figures.txt", "q3-figures.sig"},
  };
  home.write("quarterly-report.txt", "revenue went up\n");
  home.write("quarterly-summary.txt", "all is well\n");
  sign("quarterly-report.txt");
  sign("quarterly-summary.txt");
  for (const row& c : rows) {
    SCOPED_TRACE(c.input + " " + c.plain);
    std::vector<std::string> args = {c.input, "-b", "+batchmode", "+force"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    run_result r = qex(home, args);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr("Writing signature certificate to '" + c.sig + "'"));
    EXPECT_FALSE(home.exists("quarterly-.sig"));
    EXPECT_TRUE(home.leftover_temps().empty());
  }
  for (const row& c : rows) {
    SCOPED_TRACE(c.sig);
    run_result r = qex(home, {c.sig, c.plain, "+batchmode"});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_THAT(r.out, HasSubstr(GOOD_SIGNATURE));
  }
}

// ---- a converted block's bad signature ----------------------------------------------------

// A signature under a layer of conventional encryption is what it is whatever the block's
// Charset says: with one -z the run reports the bad signature and writes the data, as
// without the header, instead of failing for want of a second pass phrase.
TEST_F(signed_messages, BadSignatureUnderEncryptionIsReportedOnceWithOnePassPhrase) {
  const std::string text = "Dear Bob,\nsee you on Friday.\n";
  home.write("letter.txt", text);
  const std::string good = sign("letter.txt");
  std::string bad = good;
  bad[bad.size() - 3] ^= 0x20;  // a byte of the signed data
  std::string changed_text = text;
  changed_text[changed_text.size() - 3] ^= 0x20;
  std::remove(home.file("letter.txt").c_str());

  struct row {
    const char* what;
    std::string packets;
    std::string charset;
    int exit_code;
    const char* said;
    std::string written;
  };
  const std::vector<row> rows = {
      {"bad, with Charset", bad, "latin1", 1, BAD_SIGNATURE, changed_text},
      {"bad, without Charset", bad, "", 1, BAD_SIGNATURE, changed_text},
      {"good, with Charset", good, "latin1", 0, GOOD_SIGNATURE, text},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    home.write("letter.asc", armor_of(home, encrypted_under_pw(home, c.packets), c.charset));
    std::remove(home.file("out.txt").c_str());
    run_result r = qex(home, {"letter.asc", "-z", "pw", "-o", "out.txt", "+batchmode"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.describe();
    EXPECT_EQ(count_of(r.out, c.said), 1u) << r.describe();
    EXPECT_EQ(count_of(r.out, "File has signature."), 1u) << r.describe();
    EXPECT_THAT(r.out, Not(HasSubstr("You need a pass phrase")));
    EXPECT_EQ(home.read("out.txt"), c.written);
    EXPECT_TRUE(home.leftover_temps().empty());
  }
}

// ---- multi-part messages on standard input ------------------------------------------------

// Under -f the message is read from a temporary copy of standard input in TMP; the next
// parts are never looked for under names counted on from that copy's name, where another
// user of TMP could have put files. Given by name, the same parts are found.
TEST(MultiPart, PartsAreNotSoughtBesideTheCopyOfStandardInput) {
  temp_home home;
  home.seed();
  const std::string data = "first bytes of the parts\n" + random_bytes(12000, 11);
  home.write("m.bin", data);
  run_result r = qex(home, {"-ca", "m.bin", "-z", "pw", "+armorlines=100"});
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  ASSERT_TRUE(home.exists("m.as2")) << r.describe();
  std::remove(home.file("m.bin").c_str());

  // The later parts, planted where a part search from qextemp.$00 would look.
  ASSERT_EQ(::mkdir(home.file("tmp").c_str(), 0777), 0);
  const std::vector<std::string> planted = {"qextemp.$01", "qextemp.$02", "qextemp.$03",
                                            "qextemp.$04", "qextemp.$05"};
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const std::string part = "m.as" + std::to_string(i + 2);
    if (home.exists(part)) {
      home.write("tmp/" + planted[i], home.read(part));
    }
  }
  const auto tmp_before = home.leftover_temps(home.file("tmp"));
  const std::string part1 = home.read("m.as1");
  r = qex(home, {"-f", "-z", "pw"}, {{"TMP", home.file("tmp")}}, part1, /*leaves_temps=*/true);
  EXPECT_EQ(r.exit_code, 1) << r.describe();
  EXPECT_THAT(r.err, HasSubstr("Can't find section 2."));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(home.leftover_temps(home.file("tmp")), tmp_before);  // the planted ones only
  EXPECT_TRUE(home.leftover_temps().empty());

  r = qex(home, {"m.as1", "-z", "pw", "-o", "m.out"}, {}, "", /*leaves_temps=*/true);
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("m.out"), data);
}

}  // namespace
}  // namespace qex

namespace qex {
namespace {

// FORCE replaces an existing output without a question, but never the file being taken
// apart: a message without an extension would be saved under its own name, and -da of
// an armored file named .qex would write x.qex again. Batch mode refuses (exit 3) and
// the input stays as it was.
TEST(OutputNames, ForceNeverReplacesTheInput) {
  temp_home home;
  home.seed();
  home.write("m.txt", "the plaintext\n");
  ASSERT_EQ(qex(home, {"-c", "m.txt", "-z", "pw", "+batchmode"}).exit_code, 0);
  ASSERT_EQ(::rename(home.file("m.qex").c_str(), home.file("msg").c_str()), 0);
  const std::string cipher = home.read("msg");
  run_result r = qex(home, {"msg", "-z", "pw", "+batchmode", "+force"});
  EXPECT_EQ(r.exit_code, 3) << r.describe();
  EXPECT_THAT(r.out + r.err, HasSubstr("Output file 'msg' already exists."));
  EXPECT_EQ(home.read("msg"), cipher);

  ASSERT_EQ(qex(home, {"-ca", "m.txt", "-z", "pw", "+batchmode"}).exit_code, 0);
  ASSERT_EQ(::rename(home.file("m.asc").c_str(), home.file("x.qex").c_str()), 0);
  const std::string armored = home.read("x.qex");
  r = qex(home, {"-da", "x.qex", "+batchmode", "+force"});
  EXPECT_NE(r.exit_code, 0) << r.describe();
  EXPECT_EQ(home.read("x.qex"), armored);
}

}  // namespace
}  // namespace qex
