// Signing and signature checking in process: round trips in every layout, the reaction
// to every changed byte of the signed data and of the signature packet, the key usage
// reactions, and the packet layout itself.

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process_state.h"
#include "crypto/md5.h"
#include "crypto/rsa.h"
#include "keys/keyring.h"
#include "message/message_home.h"
#include "message/sigcheck.h"
#include "message/sign.h"
#include "platform/clock.h"

namespace qex {
namespace {

using test::make_key;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* GOOD = "Good signature from user";
constexpr const char* BAD = "WARNING: Bad signature, doesn't match file contents!";
constexpr const char* BADLY_FORMED = "Badly-formed or corrupted signature certificate.";
constexpr const char* UNSUPPORTED = "Unsupported packet format";
constexpr const char* NO_KEY = "Can't find the right public key-- can't check signature";
constexpr const char* CORRUPTED = "RSA-decrypted block is corrupted.";
constexpr const char* NO_DIGEST = "Unrecognized message digest algorithm.";

std::string binary_data() {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<char>((i * 37 + 11) & 0xff));
  }
  return data;
}

class signature_test : public test::message_home {
 protected:
  void SetUp() override {
    message_home::SetUp();
    alice = make_key(512, "Alice <alice@example.org>");
    test::append_public(settings.pubring, alice);
    test::append_secret(settings.secring, alice);
  }

  // Signs name (its bytes written first) into out; the result of signfile.
  int sign(const std::string& name, const std::string& data, const std::string& out,
           char mode = 'b', bool detached = false, bool nest = false, const char* user = nullptr) {
    test::write_string(file(name), data);
    return signfile(nest, detached, user, file(name).c_str(), file(out).c_str(), mode,
                    name.c_str());
  }

  int check(const std::string& in, const std::string& out, signature_check_info* info = nullptr,
            bool save = false) {
    return check_signaturefile(file(in).c_str(), file(out).c_str(), save, info);
  }

  test::test_key alice;
};

struct layout_case {
  char mode;
  bool detached;
  bool nest;
};

class signature_round_trip : public signature_test,
                             public ::testing::WithParamInterface<layout_case> {};

TEST_P(signature_round_trip, checks_good_and_passes_the_data_on) {
  const auto c = GetParam();
  const std::string data = c.mode == 't' ? std::string("line one\r\nline two\r\n") : binary_data();
  ASSERT_EQ(sign("letter", data, "letter.sig", c.mode, c.detached, c.nest), 0) << messages();
  messages();

  signature_check_info info;
  const int r = check("letter.sig", "plain.out", &info);
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr(std::string(GOOD) + " \"Alice <alice@example.org>\"."));
  EXPECT_THAT(said, HasSubstr("using 512-bit key, key ID"));
  EXPECT_TRUE(run.signature_seen);
  if (c.detached) {
    // The text is found beside the signature, under its name without extension.
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(info.separate);
    EXPECT_THAT(said, HasSubstr("has signature, but with no text."));
    EXPECT_FALSE(test::file_exists(file("plain.out")));
  } else if (c.nest) {
    EXPECT_EQ(r, 1);
    EXPECT_EQ(test::read_string(file("plain.out")), data);
  } else {
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(info.separate);
    EXPECT_EQ(info.stored_name, "letter");
    // Text comes back in local form.
    const std::string expected = c.mode == 't' ? std::string("line one\nline two\n") : data;
    EXPECT_EQ(test::read_string(file("plain.out")), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(layouts, signature_round_trip,
                         ::testing::Values(layout_case{'b', false, false},
                                           layout_case{'t', false, false},
                                           layout_case{'b', true, false},
                                           layout_case{'t', true, false},
                                           layout_case{'b', false, true}));

TEST_F(signature_test, packet_layout_and_check_bytes) {
  const std::uint32_t before = clock_now();
  ASSERT_EQ(sign("a.bin", "xyz", "a.sig"), 0) << messages();
  const std::string s = test::read_string(file("a.sig"));
  ASSERT_GE(s.size(), 24u);
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::size_t k = s.size() - 24 - 16;  // the literal packet takes 16 bytes
  EXPECT_EQ(b(0), 0x89);
  EXPECT_EQ((b(1) << 8 | b(2)), static_cast<int>(21 + k));
  EXPECT_EQ(b(3), 3);
  EXPECT_EQ(b(4), 5);
  EXPECT_EQ(b(5), 0x00);
  const std::uint32_t t = static_cast<std::uint32_t>(b(6) << 24 | b(7) << 16 | b(8) << 8 | b(9));
  EXPECT_GE(t, before);
  const key_id id = key_id_from_modulus(alice.n.data());
  EXPECT_EQ(s.substr(10, 8), std::string(id.begin(), id.end()));
  EXPECT_EQ(b(18), 1);
  EXPECT_EQ(b(19), 1);
  md5_context ctx;
  md5_init(ctx);
  md5_update(ctx, "xyz", 3);
  md5_update(ctx, s.data() + 5, 5);
  std::uint8_t digest[16];
  md5_final(digest, ctx);
  EXPECT_EQ(b(20), digest[0]);
  EXPECT_EQ(b(21), digest[1]);
  // The literal packet follows: 0xAC, length 3 + 5 + 6, 'b', the name, a zero time, data.
  const std::string literal = s.substr(24 + k);
  EXPECT_EQ(literal, std::string("\xac\x0e"
                                 "b\x05"
                                 "a.bin\0\0\0\0xyz",
                                 16));
}

TEST_F(signature_test, every_changed_data_byte_is_a_bad_signature) {
  const std::string data = binary_data();
  ASSERT_EQ(sign("letter", data, "letter.sig"), 0);
  const std::string good = test::read_string(file("letter.sig"));
  const std::size_t data_start = good.size() - data.size();
  for (std::size_t i = data_start; i < good.size(); i += 7) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    test::write_string(file("bad.sig"), bad);
    messages();
    run.signature_seen = false;
    EXPECT_EQ(check("bad.sig", "plain.out"), 0) << "offset " << i;
    const std::string said = messages();
    EXPECT_THAT(said, HasSubstr(BAD)) << "offset " << i;
    EXPECT_THAT(said, HasSubstr("Bad signature from user \"Alice <alice@example.org>\"."));
    EXPECT_FALSE(run.signature_seen);
    // The data is still written out, as it stands.
    EXPECT_EQ(test::read_string(file("plain.out")), bad.substr(data_start));
  }
}

TEST_F(signature_test, changed_signature_fields_never_check_good) {
  ASSERT_EQ(sign("letter", binary_data(), "letter.sig"), 0);
  const std::string good = test::read_string(file("letter.sig"));
  const std::size_t packet =
      3 + (static_cast<std::uint8_t>(good[1]) << 8 | static_cast<std::uint8_t>(good[2]));
  struct field {
    std::size_t from, to;
    std::vector<const char*> outcomes;  // one of these is reported
  };
  const std::vector<field> fields = {
      {0, 1, {BADLY_FORMED}},                                  // tag
      {1, 3, {BADLY_FORMED}},                                  // length
      {3, 4, {UNSUPPORTED}},                                   // version
      {4, 5, {BADLY_FORMED, UNSUPPORTED, NO_KEY, CORRUPTED}},  // mdlen
      {5, 6, {UNSUPPORTED}},                                   // class
      {6, 10, {BAD}},                                          // time: hashed
      {10, 18, {NO_KEY}},                                      // key ID
      {18, 20, {UNSUPPORTED}},                                 // algorithms
      {20, 22, {CORRUPTED}},                                   // check bytes
      {22, 24, {BADLY_FORMED}},                                // bit count of the integer
      {24, 25, {BADLY_FORMED}},              // top bit of the integer: no longer its bit count
      {25, packet, {CORRUPTED, NO_DIGEST}},  // the integer
  };
  for (const auto& f : fields) {
    for (std::size_t i = f.from; i < f.to; ++i) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ 0x80);
      test::write_string(file("bad.sig"), bad);
      messages();
      run.signature_seen = false;
      (void)check("bad.sig", "plain.out");
      const std::string said = messages();
      EXPECT_THAT(said, Not(HasSubstr(GOOD))) << "offset " << i;
      EXPECT_FALSE(run.signature_seen) << "offset " << i;
      bool named = false;
      for (const char* o : f.outcomes) {
        named = named || said.find(o) != std::string::npos;
      }
      EXPECT_TRUE(named) << "offset " << i << " reported:\n" << said;
    }
  }
}

TEST_F(signature_test, short_or_padded_packets_are_badly_formed) {
  ASSERT_EQ(sign("letter", "data", "letter.sig", 'b', true), 0);
  const std::string good = test::read_string(file("letter.sig"));
  // Cut anywhere inside the packet, or one byte added to its body and length.
  for (std::size_t cut = 1; cut < good.size(); cut += 5) {
    test::write_string(file("cut.sig"), good.substr(0, cut));
    messages();
    EXPECT_EQ(check("cut.sig", "plain.out"), -1) << "cut " << cut;
    EXPECT_THAT(messages(), Not(HasSubstr(GOOD)));
  }
  std::string padded = good + "x";
  padded[2] = static_cast<char>(padded[2] + 1);
  test::write_string(file("padded.sig"), padded);
  messages();
  EXPECT_EQ(check("padded.sig", "plain.out"), -1);
  EXPECT_THAT(messages(), HasSubstr(BADLY_FORMED));
}

// Every byte of the signature packet changed in several ways, in every layout: the
// outcome may be any failure, never a good signature.
TEST_F(signature_test, no_changed_packet_byte_checks_good_in_any_layout) {
  struct layout {
    char mode;
    bool detached, nest;
    const char* local_text;  // for separate text signatures: the file with local line ends
  };
  const std::vector<layout> layouts = {
      {'b', false, false, nullptr}, {'t', false, false, nullptr},     {'b', false, true, nullptr},
      {'b', true, false, nullptr},  {'t', true, false, "one\ntwo\n"},
  };
  for (const auto& l : layouts) {
    const std::string data = l.mode == 't' ? std::string("one\r\ntwo\r\n") : binary_data();
    ASSERT_EQ(sign("letter", data, "letter.sig", l.mode, l.detached, l.nest), 0) << messages();
    if (l.local_text != nullptr) {
      test::write_string(file("letter"), l.local_text);
    }
    const std::string good = test::read_string(file("letter.sig"));
    const std::size_t packet =
        3 + (static_cast<std::uint8_t>(good[1]) << 8 | static_cast<std::uint8_t>(good[2]));
    messages();
    ASSERT_NE(check("letter.sig", "plain.out"), -1);
    ASSERT_THAT(messages(), HasSubstr(GOOD)) << "layout " << l.mode << l.detached << l.nest;
    // The separate signatures are checked against "letter" beside them.
    const std::string bad_name = l.detached ? "letter.sig" : "bad.sig";
    for (std::size_t i = 0; i < packet; ++i) {
      for (const int mask : {0x01, 0x10, 0x80}) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ mask);
        if (i == 3 && (bad[i] == 2 || bad[i] == 3)) {
          continue;  // versions 2 and 3 are the same format; the byte is not hashed
        }
        test::write_string(file(bad_name), bad);
        messages();
        run.signature_seen = false;
        (void)check(bad_name, "plain.out");
        EXPECT_THAT(messages(), Not(HasSubstr(GOOD)))
            << "layout " << l.mode << l.detached << l.nest << " offset " << i << " mask " << mask;
        EXPECT_FALSE(run.signature_seen) << "offset " << i << " mask " << mask;
      }
    }
  }
}

// The class and the time are vouched for only when the digest covers them: a packet that
// hashes fewer bytes (other than the timeless form) would let the class, the time and the
// end of the signed data be chosen at will.
TEST_F(signature_test, trailer_not_covered_by_the_digest_is_badly_formed) {
  ASSERT_EQ(sign("letter", "some data", "letter.sig", 'b', true), 0);
  const std::string good = test::read_string(file("letter.sig"));
  const std::string trailer = good.substr(5, 5);  // class and time, as hashed
  for (const int mdlen : {0, 2, 3, 4}) {
    // Same signature; the hashed bytes that the packet no longer covers are moved to the
    // end of the signed data, which leaves the digest unchanged.
    const std::size_t covered = static_cast<std::size_t>(mdlen);
    std::string body = good.substr(3);
    body[1] = static_cast<char>(mdlen);
    body.insert(7, "\x00\x00", 2);  // the 2 bytes skipped for mdlen other than 1 and 5
    const std::size_t length = body.size();
    std::string forged = "\x89";
    forged += static_cast<char>(length >> 8);
    forged += static_cast<char>(length & 0xff);
    forged += body;
    const std::string data = "some data" + trailer.substr(0, 5 - covered);
    if (covered != 0) {
      // The packet's own hashed bytes must be the tail of the original trailer.
      forged.replace(5, covered, trailer.substr(5 - covered));
    }
    forged += static_cast<char>(0xac);
    forged += static_cast<char>(data.size() + 6);
    forged += std::string("b\0\0\0\0\0", 6) + data;
    test::write_string(file("forged.sig"), forged);
    messages();
    run.signature_seen = false;
    EXPECT_EQ(check("forged.sig", "plain.out"), -1) << "mdlen " << mdlen;
    const std::string said = messages();
    EXPECT_THAT(said, Not(HasSubstr(GOOD))) << "mdlen " << mdlen;
    EXPECT_THAT(said, HasSubstr(BADLY_FORMED)) << "mdlen " << mdlen;
    EXPECT_FALSE(run.signature_seen);
  }
}

TEST_F(signature_test, literal_longer_than_what_is_left_is_badly_formed) {
  ASSERT_EQ(sign("letter", "some data", "letter.sig"), 0);
  const std::string good = test::read_string(file("letter.sig"));
  const std::size_t packet =
      3 + (static_cast<std::uint8_t>(good[1]) << 8 | static_cast<std::uint8_t>(good[2]));
  ASSERT_EQ(static_cast<std::uint8_t>(good[packet]), 0xac);
  for (const int more : {1, 100}) {
    std::string bad = good;
    bad[packet + 1] = static_cast<char>(bad[packet + 1] + more);
    test::write_string(file("long.sig"), bad);
    std::remove(file("plain.out").c_str());
    messages();
    run.signature_seen = false;
    EXPECT_EQ(check("long.sig", "plain.out"), -1) << "more " << more;
    const std::string said = messages();
    EXPECT_THAT(said, HasSubstr(BADLY_FORMED));
    EXPECT_THAT(said, Not(HasSubstr(GOOD)));
    EXPECT_FALSE(test::file_exists(file("plain.out")));
  }
}

// The signature integer plus the modulus recovers the same block; such a changed packet
// is refused as a corrupted block, never good.
TEST_F(signature_test, signature_integer_not_below_the_modulus_is_refused) {
  ASSERT_EQ(sign("letter", "some data", "letter.sig"), 0);
  const std::string good = test::read_string(file("letter.sig"));
  const std::size_t packet =
      3 + (static_cast<std::uint8_t>(good[1]) << 8 | static_cast<std::uint8_t>(good[2]));
  const precision_guard precision(max_units);
  big_integer value{};
  const auto* integer = reinterpret_cast<const std::uint8_t*>(good.data()) + 22;
  ASSERT_GE(big_from_external(value.data(), integer), 0);
  (void)big_add(value.data(), alice.n.data(), false);
  std::uint8_t external[2 + 2 * max_units];
  const int bytes = big_to_external(external, value.data());
  std::string body = good.substr(3, 19);
  body.append(reinterpret_cast<const char*>(external), static_cast<std::size_t>(2 + bytes));
  std::string changed = "\x89";
  changed += static_cast<char>(body.size() >> 8);
  changed += static_cast<char>(body.size() & 0xff);
  changed += body + good.substr(packet);
  test::write_string(file("big.sig"), changed);
  messages();
  run.signature_seen = false;
  const int r = check("big.sig", "plain.out");
  const std::string said = messages();
  // Wider than the key's precision it cannot even be read (-1, no message); otherwise the
  // RSA step refuses it.
  if (r != -1) {
    EXPECT_EQ(r, 0);
    EXPECT_THAT(said, HasSubstr(CORRUPTED));
  }
  EXPECT_THAT(said, Not(HasSubstr(GOOD)));
  EXPECT_FALSE(run.signature_seen);
}

// A good signature by a key its owner has revoked: reported with the revocation warning and
// the note that it may be a forgery.
TEST_F(signature_test, revoked_signer_is_warned_of) {
  ASSERT_EQ(sign("letter", "some data", "letter.sig"), 0);
  ASSERT_EQ(sign("other", "other data", "other.sig", 'b', true), 0);
  std::string compromise = test::read_string(file("other.sig"));
  compromise[5] = '\x20';  // the class of a key compromise certificate
  // The certificate goes right after the key packet and its trust packet.
  std::string ring = test::read_string(settings.pubring);
  std::size_t at =
      3 + (static_cast<std::uint8_t>(ring[1]) << 8 | static_cast<std::uint8_t>(ring[2]));
  ASSERT_EQ(static_cast<std::uint8_t>(ring[0]), 0x99);
  if (static_cast<std::uint8_t>(ring[at]) == 0xb0) {
    at += 2 + static_cast<std::uint8_t>(ring[at + 1]);
  }
  ring.insert(at, compromise);
  test::write_string(settings.pubring, ring);
  messages();
  EXPECT_EQ(check("letter.sig", "plain.out"), 0);
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("WARNING:  This key has been revoked by its owner,\n"
                              "possibly because the secret key was compromised.\n"
                              "This could mean that this signature is a forgery.\n"));
  // The warning follows the report of the signature itself.
  EXPECT_LT(said.find(GOOD), said.find("This key has been revoked by its owner"));
}

TEST_F(signature_test, unknown_signer_still_writes_the_data) {
  ASSERT_EQ(sign("letter", "some data", "letter.sig"), 0);
  std::remove(settings.pubring.c_str());
  test::append_public(settings.pubring, make_key(512, "Bob <bob@example.org>"));
  messages();
  EXPECT_EQ(check("letter.sig", "plain.out"), 0);
  EXPECT_THAT(messages(), HasSubstr(NO_KEY));
  EXPECT_FALSE(run.signature_seen);
  EXPECT_EQ(test::read_string(file("plain.out")), "some data");
}

TEST_F(signature_test, bad_signature_on_first_converted_pass_asks_for_a_second) {
  ASSERT_EQ(sign("letter", "some data", "letter.sig"), 0);
  std::string bad = test::read_string(file("letter.sig"));
  bad.back() = 'X';
  test::write_string(file("bad.sig"), bad);
  struct retry_case {
    const char* file;
    bool retry_if_bad;
    int result;
    bool retry_wanted;
    const char* reported;  // GOOD or BAD, or null when neither may appear
  };
  const retry_case cases[] = {
      {"bad.sig", true, -1, true, nullptr},  // held back for the pass without conversion
      {"bad.sig", false, 0, false, BAD},     // the last pass reports it, the data goes on
      {"letter.sig", true, 0, false, GOOD},  // a good signature needs no second pass
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.retry_if_bad ? " with retry" : " without retry"));
    std::remove(file("plain.out").c_str());
    signature_check_info info;
    info.retry_if_bad = c.retry_if_bad;
    info.retry_wanted = !c.retry_wanted;  // cleared by the check unless it asks again
    messages();
    EXPECT_EQ(check(c.file, "plain.out", &info), c.result);
    EXPECT_EQ(info.retry_wanted, c.retry_wanted);
    EXPECT_EQ(info.retry_if_bad, c.retry_if_bad);  // the request is left as given
    const std::string said = messages();
    for (const char* outcome : {GOOD, BAD}) {
      if (c.reported == outcome) {
        EXPECT_THAT(said, HasSubstr(outcome));
      } else {
        EXPECT_THAT(said, Not(HasSubstr(outcome)));
      }
    }
    EXPECT_EQ(test::file_exists(file("plain.out")), c.result == 0);
  }
}

TEST_F(signature_test, separate_text_signature_checks_against_local_line_ends) {
  // Signed as canonical text, checked against the file with local line ends.
  ASSERT_EQ(sign("canon", "one\r\ntwo\r\n", "letter.sig", 't', true), 0);
  test::write_string(file("letter"), "one\ntwo\n");
  messages();
  signature_check_info info;
  EXPECT_EQ(check("letter.sig", "plain.out", &info), 0);
  EXPECT_THAT(messages(), HasSubstr(GOOD));
  EXPECT_TRUE(info.separate);
}

// The text of a separate signature: the file the caller names, else the signature's own
// name without its extension.
TEST_F(signature_test, separate_signature_takes_the_text_the_caller_names) {
  ASSERT_EQ(sign("canon", "the signed text", "letter.sig", 'b', true), 0);
  test::write_string(file("named.txt"), "the signed text");
  test::write_string(file("letter"), "something else");
  struct text_case {
    std::string named;
    std::string assumed;
    const char* outcome;
  };
  const text_case cases[] = {
      {file("named.txt"), file("named.txt"), GOOD},
      {file("missing.txt"), file("letter"), BAD},  // a name that is not there is passed over
      {"", file("letter"), BAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    signature_check_info info;
    info.text_name = c.named;
    messages();
    EXPECT_EQ(check("letter.sig", "plain.out", &info), 0);
    const std::string said = messages();
    EXPECT_THAT(said, HasSubstr("Text is assumed to be in file '" + c.assumed + "'."));
    EXPECT_THAT(said, HasSubstr(c.outcome));
    EXPECT_TRUE(info.separate);
    EXPECT_EQ(info.text_name, c.named);
    EXPECT_FALSE(test::file_exists(file("plain.out")));
  }
}

// The stream forms: the data signed from where the input stream stands, into an open
// stream, and checked from there; a changed byte of the data is reported as a bad
// signature and the data still passed on.
TEST_F(signature_test, stream_forms_sign_and_check_at_the_stream_positions) {
  const std::string skipped = "not signed:";
  const std::string data = binary_data();
  const file_ptr in = test::stream_with(skipped + data);
  ASSERT_EQ(std::fseek(in.get(), static_cast<long>(skipped.size()), SEEK_SET), 0);
  const file_ptr signed_message(std::tmpfile());
  ASSERT_EQ(signfile(false, false, nullptr, in.get(), signed_message.get(), 'b', "letter"), 0)
      << messages();
  const std::string good = test::stream_contents(signed_message.get());
  ASSERT_GT(good.size(), data.size());
  EXPECT_EQ(good.substr(good.size() - data.size()), data);

  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "as signed");
    std::string message = good;
    std::string expected = data;
    if (damaged) {
      message.back() = static_cast<char>(message.back() ^ 1);
      expected.back() = static_cast<char>(expected.back() ^ 1);
    }
    const file_ptr msg = test::stream_with(message);
    const file_ptr plain(std::tmpfile());
    signature_check_info info;
    run.signature_seen = false;
    messages();
    EXPECT_EQ(check_signaturefile(msg.get(), plain.get(), "letter.qex", nullptr, false, &info), 0);
    const std::string said = messages();
    EXPECT_THAT(said, HasSubstr(damaged ? BAD : GOOD));
    EXPECT_THAT(said, Not(HasSubstr(damaged ? GOOD : BAD)));
    EXPECT_EQ(run.signature_seen, !damaged);
    EXPECT_EQ(info.stored_name, "letter");
    EXPECT_FALSE(info.separate);
    EXPECT_EQ(test::stream_contents(plain.get()), expected);
  }
}

TEST_F(signature_test, separate_signature_without_its_text_fails) {
  ASSERT_EQ(sign("canon", "text", "letter.sig", 'b', true), 0);
  messages();
  EXPECT_EQ(check("letter.sig", "plain.out"), -1);
  EXPECT_THAT(messages(), HasSubstr("has signature, but with no text."));
}

TEST_F(signature_test, signature_is_saved_beside_the_output) {
  ASSERT_EQ(sign("letter", "some data", "letter.qex"), 0);
  const std::string whole = test::read_string(file("letter.qex"));
  EXPECT_EQ(check("letter.qex", "letter.txt", nullptr, true), 0);
  const std::string saved = test::read_string(file("letter.sig"));
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved, whole.substr(0, saved.size()));
  EXPECT_EQ(static_cast<std::uint8_t>(saved[0]), 0x89);
  EXPECT_EQ(saved.size(),
            3u + (static_cast<std::uint8_t>(saved[1]) << 8 | static_cast<std::uint8_t>(saved[2])));
}

// ---- key usage -----------------------------------------------------------------------

TEST_F(signature_test, encryption_only_key_signs_with_its_partner) {
  std::remove(settings.pubring.c_str());
  std::remove(settings.secring.c_str());
  const auto encr = make_key(512, "Dana <dana@example.org> (ENCR)");
  const auto sign_key = make_key(512, "Dana <dana@example.org> (SIGN)");
  for (const auto& k : {encr, sign_key}) {
    test::append_public(settings.pubring, k);
    test::append_secret(settings.secring, k);
  }
  ASSERT_EQ(sign("letter", "data", "letter.sig", 'b', false, false, "dana"), 0);
  const std::string said = messages();
  EXPECT_THAT(said, HasSubstr("This key is an ENCRyption only key.\n"));
  EXPECT_THAT(said, HasSubstr("Try to obtain the corresponding SIGN key.\n"));
  const std::string s = test::read_string(file("letter.sig"));
  const key_id id = key_id_from_modulus(sign_key.n.data());
  EXPECT_EQ(s.substr(10, 8), std::string(id.begin(), id.end()));
}

TEST_F(signature_test, missing_input_is_reported_and_writes_nothing) {
  const std::string missing = file("absent.txt");
  EXPECT_EQ(signfile(false, false, nullptr, missing.c_str(), file("letter.sig").c_str(), 'b',
                     "absent.txt"),
            -1);
  EXPECT_EQ(messages(), "\n\aCan't open file '" + missing + "': No such file or directory\n");
  EXPECT_FALSE(test::file_exists(file("letter.sig")));
}

TEST_F(signature_test, encryption_only_key_without_partner_does_not_sign) {
  std::remove(settings.pubring.c_str());
  std::remove(settings.secring.c_str());
  const auto encr = make_key(512, "Eve <eve@example.org> (ENCR)");
  test::append_public(settings.pubring, encr);
  test::append_secret(settings.secring, encr);
  EXPECT_EQ(sign("letter", "data", "letter.sig"), -1);
  EXPECT_THAT(messages(), HasSubstr("This key is an ENCRyption only key.\n"));
  EXPECT_FALSE(test::file_exists(file("letter.sig")));
}

TEST_F(signature_test, expired_key_does_not_sign) {
  std::remove(settings.pubring.c_str());
  std::remove(settings.secring.c_str());
  const auto old = make_key(512, "Old <old@example.org>", 1000000000, 1);
  test::append_public(settings.pubring, old);
  test::append_secret(settings.secring, old);
  EXPECT_EQ(sign("letter", "data", "letter.sig"), -1);
  EXPECT_FALSE(test::file_exists(file("letter.sig")));
}

TEST_F(signature_test, signer_key_validity_is_judged_at_the_signature_time) {
  ASSERT_EQ(sign("letter", "data", "letter.sig"), 0);
  struct ring_case {
    std::string userid;
    std::uint32_t created;
    std::uint16_t validity;
    const char* message;
  };
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  const std::vector<ring_case> cases = {
      {"Alice <alice@example.org>", now - 10 * 86400, 1,
       "Signature was made after the key ID %s was expired.\n"},
      {"Alice <alice@example.org>", now + 10 * 86400, 0,
       "Signature was made before the key ID %s was valid.\n"},
      {"Alice <alice@example.org> (ENCR)", 0, 0, "Signature was made using the ENCR key ID %s.\n"},
      {"Alice <alice@example.org> (SIGN)", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    std::remove(settings.pubring.c_str());
    auto k = make_key(512, "Alice <alice@example.org>", c.created, c.validity);
    k.userid = c.userid;
    test::append_public(settings.pubring, k);
    messages();
    run.signature_seen = false;
    const int r = check("letter.sig", "plain.out");
    const std::string said = messages();
    if (c.message == nullptr) {
      EXPECT_EQ(r, 0);
      EXPECT_THAT(said, HasSubstr(GOOD));
      continue;
    }
    char expected[200];
    std::snprintf(expected, sizeof expected, c.message, modulus_id_text(alice.n.data()).data());
    EXPECT_EQ(r, -1) << c.userid;
    EXPECT_THAT(said, HasSubstr(expected));
    EXPECT_THAT(said, HasSubstr(BADLY_FORMED));
    EXPECT_THAT(said, Not(HasSubstr(GOOD)));
    EXPECT_FALSE(run.signature_seen);
  }
}

// ---- limits of make_signature_packet -------------------------------------------------

TEST_F(signature_test, short_keys_and_an_unset_clock_are_refused) {
  struct limit_case {
    int bits;
    long tzfix;  // added to the clock
    int result;
    const char* message;
  };
  const long to_1991 = 662716800L - static_cast<long>(std::time(nullptr));
  // 31 bytes fail the length test; below 37 bytes the MD5 block does not fit.
  const std::vector<limit_case> cases = {
      {248, 0, -1, "RSA key length must be at least 256 bits."},
      {264, 0, -4, "RSA key length must be at least 256 bits."},
      {288, 0, -4, "RSA key length must be at least 256 bits."},
      {296, 0, 0, nullptr},
      {512, to_1991 - 5, -1, "System clock/calendar is set wrong."},
      {512, to_1991 + 5, 40 + 24, nullptr},
  };
  for (const auto& c : cases) {
    const auto k = make_key(c.bits, "Short <short@example.org>");
    ASSERT_EQ((big_bit_length(k.n.data()) + 7) / 8, static_cast<std::size_t>(c.bits / 8));
    mutable_settings().tzfix_seconds = c.tzfix;
    md5_context ctx;
    md5_init(ctx);
    std::array<std::uint8_t, MAX_SIGNATURE_PACKET> out{};
    precision_guard precision(max_units);  // the length is read at full precision
    precision.set((big_bit_length(k.n.data()) + 15) / 16);
    const int r = make_signature_packet(out, ctx, SIG_CLASS_BINARY, k.n.data(), k.e.data(),
                                        k.d.data(), k.p.data(), k.q.data(), k.u.data());
    mutable_settings().tzfix_seconds = 0;
    const std::string said = messages();
    if (c.message == nullptr) {
      // Header, fixed fields and the integer: at least the modulus's bytes, less those a
      // small signature integer leaves out.
      EXPECT_GE(r, 24 + c.bits / 8 - 4) << c.bits;
      EXPECT_THAT(said, Not(HasSubstr("Error"))) << c.bits;
    } else {
      EXPECT_EQ(r, c.result) << c.bits;
      EXPECT_THAT(said, HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace qex
