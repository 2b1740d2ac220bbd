// Character set tables: the choice by name, the characters below 128, known characters of
// each code page, the invertible pairs, and the correspondence by character checked
// against the C library's own converter (iconv) as an independent source.

#include "env/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/process_state.h"

namespace qex {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

void choose(const std::string& name) {
  mutable_settings().charset = name;
  init_charset();
}

class CharsetTest : public ::testing::Test {
 protected:
  void TearDown() override {
    mutable_settings() = settings_state{};
    init_charset();
  }
};

struct choice_case {
  const char* setting;
  const char* chosen;  // CHARSET afterwards
  bool converts_out;   // a table for text written out
  bool converts_in;    // a table for text read in
  // (character, expected) pairs: to the local set, then to the internal set
  std::vector<std::pair<int, int>> out;
  std::vector<std::pair<int, int>> in;
};

class CharsetChoice : public CharsetTest, public ::testing::WithParamInterface<choice_case> {};

TEST_P(CharsetChoice, SelectsItsTables) {
  const choice_case& c = GetParam();
  CaptureStderr();
  choose(c.setting);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(settings.charset, c.chosen);
  EXPECT_EQ(external_conversion_active(), c.converts_out);
  bool out_changes = false;
  bool in_changes = false;
  for (int ch = 0; ch < 256; ++ch) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch < 128) {
      ASSERT_EQ(to_external_char(u), u) << ch;
      ASSERT_EQ(to_internal_char(u), u) << ch;
    }
    out_changes = out_changes || to_external_char(u) != u;
    in_changes = in_changes || to_internal_char(u) != u;
  }
  EXPECT_EQ(out_changes, c.converts_out);
  EXPECT_EQ(in_changes, c.converts_in);
  for (const auto& [from, to] : c.out) {
    EXPECT_EQ(to_external_char(static_cast<unsigned char>(from)), to) << std::hex << from;
  }
  for (const auto& [from, to] : c.in) {
    EXPECT_EQ(to_internal_char(static_cast<unsigned char>(from)), to) << std::hex << from;
  }
}

// The expected characters are those of the code pages themselves (e with acute accent,
// u with diaeresis, sharp s, Cyrillic A, s with caron, a with tilde).
INSTANTIATE_TEST_SUITE_P(
    Names, CharsetChoice,
    ::testing::Values(choice_case{"", "noconv", false, false, {{0xE9, 0xE9}}, {{0xE9, 0xE9}}},
                      choice_case{"noconv", "noconv", false, false, {}, {}},
                      choice_case{"latin1", "latin1", false, false, {}, {}},
                      choice_case{"koi8", "koi8", false, false, {}, {}},
                      choice_case{"cp850",
                                  "cp850",
                                  true,
                                  true,
                                  {{0xE9, 0x82}, {0xFC, 0x81}, {0xDF, 0xE1}, {0xC4, 0x8E}},
                                  {{0x82, 0xE9}, {0x81, 0xFC}, {0xE1, 0xDF}}},
                      choice_case{"CP850", "cp850", true, true, {{0xE9, 0x82}}, {{0x82, 0xE9}}},
                      choice_case{"cp852",
                                  "cp852",
                                  true,
                                  true,
                                  {{0xB9, 0xE7}, {0xE9, 0x82}},
                                  {{0xE7, 0xB9}, {0x82, 0xE9}}},
                      choice_case{"cp860",
                                  "cp860",
                                  true,
                                  true,
                                  {{0xE3, 0x84}, {0xE9, 0x82}},
                                  {{0x84, 0xE3}, {0x82, 0xE9}}},
                      choice_case{"cp866", "cp866", true, true, {{0xE1, 0x80}}, {{0x80, 0xE1}}},
                      choice_case{
                          "Alt_Codes", "alt_codes", true, true, {{0xE1, 0x80}}, {{0x80, 0xE1}}},
                      choice_case{"keybcs2",
                                  "keybcs2",
                                  true,
                                  true,
                                  {{0xE9, 0x82}, {0xB9, 0xA8}},
                                  {{0x82, 0xE9}, {0xA8, 0xB9}}},
                      choice_case{"next", "next", true, true, {{0xE9, 0xDD}}, {{0xDD, 0xE9}}},
                      choice_case{"MAC",
                                  "mac",
                                  true,
                                  true,
                                  {{0xE9, 0x8E}, {0xFC, 0x9F}, {0xDF, 0xA7}},
                                  {{0x8E, 0xE9}, {0x9F, 0xFC}, {0xA7, 0xDF}}},
                      // Accents dropped on the way out; nothing converted on the way in.
                      choice_case{"ascii",
                                  "ascii",
                                  true,
                                  false,
                                  {{0xE9, 'e'}, {0xC4, 'A'}, {0xDF, 's'}},
                                  {{0xE9, 0xE9}}}),
    [](const auto& info) {
      const std::string s = info.param.setting;
      return s.empty() ? std::string("Empty")
                       : (s == "CP850" || s == "MAC" || s == "Alt_Codes" ? "Upper_" + s : s);
    });

TEST_F(CharsetTest, AnUnknownNameIsReportedAndConvertsNothing) {
  choose("cp850");
  CaptureStderr();
  choose("latin2");
  EXPECT_EQ(GetCapturedStderr(), "Unsupported character set: 'latin2'\n");
  EXPECT_EQ(settings.charset, "noconv");
  for (int ch = 0; ch < 256; ++ch) {
    const auto u = static_cast<unsigned char>(ch);
    EXPECT_EQ(to_external_char(u), u);
    EXPECT_EQ(to_internal_char(u), u);
  }
}

// A character without a counterpart becomes '?' or a near letter, never a control
// character that would change how the text is laid out.
TEST_F(CharsetTest, NoTableProducesControlCharactersAndAsciiWritesSevenBits) {
  for (const char* name : {"cp850", "cp852", "cp860", "cp866", "keybcs2", "next", "mac"}) {
    choose(name);
    for (int ch = 128; ch < 256; ++ch) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_GE(to_external_char(u), 0x20) << name << " " << ch;
      EXPECT_GE(to_internal_char(u), 0x20) << name << " " << ch;
    }
  }
  choose("ascii");
  for (int ch = 128; ch < 256; ++ch) {
    const unsigned char e = to_external_char(static_cast<unsigned char>(ch));
    EXPECT_LT(e, 128) << ch;
    EXPECT_GE(e, 0x20) << ch;
  }
}

// cp850 and cp866 map all 128 upper characters one to one: text makes the round trip
// both ways unchanged.
TEST_F(CharsetTest, InvertiblePairsRoundTripEveryCharacter) {
  for (const char* name : {"cp850", "cp866", "alt_codes"}) {
    SCOPED_TRACE(name);
    choose(name);
    std::set<int> images;
    for (int ch = 128; ch < 256; ++ch) {
      const auto u = static_cast<unsigned char>(ch);
      images.insert(to_external_char(u));
      EXPECT_EQ(to_internal_char(to_external_char(u)), u) << ch;
      EXPECT_EQ(to_external_char(to_internal_char(u)), u) << ch;
    }
    EXPECT_EQ(images.size(), 128u);
    EXPECT_EQ(*images.begin(), 128);
  }
}

// The two tables of a pair are written independently; where the local set has the
// character (the result is not a stand-in below 128), reading it back gives the
// original, except for the few characters one set only approximates.
TEST_F(CharsetTest, TablesOfAPairUndoEachOther) {
  const struct {
    const char* name;
    std::set<int> approximated;
  } pairs[] = {{"cp852", {0xB6}}, {"cp860", {0xB1}}, {"keybcs2", {}}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    choose(p.name);
    int checked = 0;
    for (int ch = 128; ch < 256; ++ch) {
      const auto u = static_cast<unsigned char>(ch);
      const unsigned char e = to_external_char(u);
      if (e < 128 || p.approximated.count(ch) != 0) {
        continue;
      }
      EXPECT_EQ(to_internal_char(e), u) << std::hex << ch;
      ++checked;
    }
    EXPECT_GT(checked, 40);
  }
}

// The character from_set's byte c stands for, as a byte of to_set; none when to_set lacks
// it.
std::optional<int> iconv_char(const char* from_set, const char* to_set, int c) {
  iconv_t cd = iconv_open(to_set, from_set);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return std::nullopt;
  }
  char in[1] = {static_cast<char>(c)};
  char out[8] = {};
  char* ip = in;
  char* op = out;
  std::size_t il = 1;
  std::size_t ol = sizeof out;
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<std::size_t>(-1) || op - out != 1) {
    return std::nullopt;
  }
  return static_cast<unsigned char>(out[0]);
}

struct identity_case {
  const char* charset;
  const char* internal_set;  // iconv names
  const char* local_set;
  // Characters where the table deliberately does not follow the correspondence (the
  // characters one set lacks), to the local set and to the internal set.
  std::set<int> out_exceptions;
  std::set<int> in_exceptions;
};

std::set<int> range(int from, int to) {
  std::set<int> s;
  for (int c = from; c <= to; ++c) {
    s.insert(c);
  }
  return s;
}

std::set<int> join(std::set<int> a, const std::set<int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

class CharsetIdentity : public CharsetTest, public ::testing::WithParamInterface<identity_case> {};

TEST_P(CharsetIdentity, FollowsTheCorrespondenceByCharacter) {
  const identity_case& c = GetParam();
  if (!iconv_char(c.internal_set, c.local_set, 'A')) {
    GTEST_SKIP() << "iconv lacks " << c.internal_set << " or " << c.local_set;
  }
  choose(c.charset);
  int checked = 0;
  for (int ch = 128; ch < 256; ++ch) {
    const auto u = static_cast<unsigned char>(ch);
    if (c.out_exceptions.count(ch) == 0) {
      const auto want = iconv_char(c.internal_set, c.local_set, ch);
      ASSERT_TRUE(want.has_value()) << "no correspondence for " << ch;
      EXPECT_EQ(to_external_char(u), *want) << "out " << std::hex << ch;
      ++checked;
    }
    if (c.in_exceptions.count(ch) == 0) {
      const auto want = iconv_char(c.local_set, c.internal_set, ch);
      ASSERT_TRUE(want.has_value()) << "no correspondence for " << ch;
      EXPECT_EQ(to_internal_char(u), *want) << "in " << std::hex << ch;
      ++checked;
    }
  }
  EXPECT_GT(checked, 150);
}

// Box-drawing characters of code page 852 that Latin-2 lacks.
const std::set<int> CP852_BOXES = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB9, 0xBA, 0xBB, 0xBC, 0xBF,
                                   0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC8, 0xC9, 0xCA, 0xCB,
                                   0xCC, 0xCD, 0xCE, 0xD9, 0xDA, 0xDB, 0xDC, 0xDF, 0xFE};

INSTANTIATE_TEST_SUITE_P(
    CodePages, CharsetIdentity,
    ::testing::Values(
        // The Latin-1 control positions carry what Latin-1 lacks.
        identity_case{"cp850",
                      "ISO-8859-1",
                      "CP850",
                      range(0x80, 0x9F),
                      {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB9, 0xBA, 0xBB, 0xBC, 0xBF, 0xC0,
                       0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD,
                       0xCE, 0xD5, 0xD9, 0xDA, 0xDB, 0xDC, 0xDF, 0xF2, 0xFE, 0x9F}},
        identity_case{"cp866",
                      "KOI8-R",
                      "CP866",
                      {0x93, 0x97, 0x98, 0x99, 0x9B, 0x9D, 0x9F, 0xBF},
                      {0xF4, 0xF7, 0xF3, 0xF2, 0xF5, 0xFD, 0xF6, 0xFC}},
        identity_case{"cp852", "ISO-8859-2", "CP852",
                      join(range(0x80, 0x9F), {0xB2, 0xB6, 0xB8, 0xCE}),
                      join(CP852_BOXES, {0xAA, 0xAE, 0xAF, 0xD7, 0xF2, 0xF7})}),
    [](const auto& info) { return std::string(info.param.charset); });

TEST_F(CharsetTest, ReceivedCharsetChangesOnlyTheWayInForItsLifetime) {
  choose("cp850");
  {
    received_charset sender("Mac");
    EXPECT_EQ(to_internal_char(0x8E), 0xE9);  // the mac e with acute accent
    EXPECT_EQ(to_external_char(0xE9), 0x82);  // still shown in cp850
    {
      received_charset plain("");  // an empty name converts nothing
      EXPECT_EQ(to_internal_char(0x8E), 0x8E);
    }
    EXPECT_EQ(to_internal_char(0x8E), 0xE9);
  }
  EXPECT_EQ(to_internal_char(0x82), 0xE9);
  CaptureStderr();
  {
    received_charset unknown("utf-8");
    EXPECT_EQ(to_internal_char(0x82), 0x82);
  }
  EXPECT_EQ(GetCapturedStderr(), "Unsupported character set: 'utf-8'\n");
  EXPECT_EQ(to_internal_char(0x82), 0xE9);
  EXPECT_EQ(settings.charset, "cp850");
}

TEST_F(CharsetTest, TextAndStreamsAreConvertedWhole) {
  const std::string latin1 =
      "caf\xE9 \xFC"
      "ber 100%";
  choose("cp850");
  EXPECT_EQ(to_external_text(latin1),
            "caf\x82 \x81"
            "ber 100%");
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  std::string big;
  for (int i = 0; i < 3000; ++i) {
    big += latin1;
  }
  std::fwrite(big.data(), 1, big.size(), in);
  std::rewind(in);
  ASSERT_EQ(copy_to_external_set(in, out), 0);
  std::rewind(out);
  std::string back(big.size() + 1, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), out));
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    want += to_external_text(latin1);
  }
  EXPECT_EQ(back, want);
  std::fclose(in);
  std::fclose(out);
  choose("noconv");
  EXPECT_EQ(to_external_text(latin1), latin1);
}

}  // namespace
}  // namespace qex
