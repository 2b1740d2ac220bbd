// The listing loop of the key commands over rings the end-to-end listings do not show:
// a secret ring, an expiry that comes from the user ID's EXPIRE option, the "0x" key ID
// search, a ring damaged half-way, and the test for a public ring.

#include "keycmd/keyview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "keycmd/keycheck.h"
#include "support/fixed_keys.h"
#include "support/ring_builder.h"
#include "support/scratch.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

constexpr std::uint32_t OLD = 700000000;      // 1992/03/07 20:26 GMT
constexpr std::uint32_t RECENT = 1600000000;  // 2020/09/13 12:26 GMT

class KeyList : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    // EXPIRE dates are days of the local calendar.
    const char* tz = std::getenv("TZ");
    m_saved_tz = tz != nullptr ? tz : "";
    m_had_tz = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (m_had_tz) {
      ::setenv("TZ", m_saved_tz.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    scratch_test::TearDown();
  }
  // The listing of the ring: its result, and what it printed in count.
  int list(const std::string& ring, const std::string& search, int& count) {
    file_ptr f(std::fopen(ring.c_str(), "rb"));
    count = 0;
    return list_matching_keys(f.get(), search, ring, false, false, count);
  }

 private:
  std::string m_saved_tz;
  bool m_had_tz = false;
};

TEST_F(KeyList, SecretRingAndKeyIdSearch) {
  const std::string ring = path("secring.qex");
  write_string(ring, "");
  append_secret(ring, fixed_key("alice", "Alice <alice@example.org>", OLD));
  append_secret(ring, fixed_key("bob", "Bob <bob@example.org>", OLD), "bob's pass phrase");
  int count = 0;
  EXPECT_EQ(list(ring, "", count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(messages(),
            "sec   512/E25F1073 1992/03/07 Alice <alice@example.org>\n"
            "sec   512/F433D91B 1992/03/07 Bob <bob@example.org>\n");
  // Any digits of the key ID after "0x", in either case.
  EXPECT_EQ(list(ring, "0Xd91b", count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_THAT(messages(), HasSubstr("Bob <bob@example.org>"));
  EXPECT_EQ(list(ring, "0x1234", count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(messages(), "");
}

TEST_F(KeyList, ExpiryFromTheUserIdsOption) {
  const std::string ring = path("pubring.qex");
  ring_builder r(ring);
  // Valid until 2030-01-01 00:00 local time: 3397 days counted from the creation.
  r.key(fixed_key("alice", "x", RECENT), 0x06).userid("Alice (EXPIRE:2030-01-01)", 0);
  // Both usage words: no restriction, and no line for it.
  r.key(fixed_key("bob", "x", RECENT), 0x06).userid("Bob (SIGN ENCR)", 0);
  int count = 0;
  EXPECT_EQ(list(ring, "", count), 0);
  EXPECT_EQ(messages(),
            "pub   512/E25F1073 2020/09/13 Alice (EXPIRE:2030-01-01)\n"
            "           Expire: 2030/01/01 \n"
            "pub   512/F433D91B 2020/09/13 Bob (SIGN ENCR)\n");
}

TEST_F(KeyList, DamagedRingStopsWithItsReadCode) {
  const std::string ring = path("pubring.qex");
  ring_builder r(ring);
  r.key(fixed_key("alice", "x", OLD), 0x06).userid("Alice", 0);
  r.key(fixed_key("bob", "x", OLD), 0x06);
  r.raw(
      std::string("\xB4\x30"
                  "Bob",
                  5));  // a user ID longer than the rest of the file
  int count = 0;
  EXPECT_EQ(list(ring, "", count), RING_BAD_LENGTH);
  EXPECT_EQ(count, 1);
  EXPECT_THAT(messages(), HasSubstr("Could not read key from file '" + ring + "'."));
}

TEST_F(KeyList, PublicRingsByTheirFirstPacket) {
  const std::string pub = path("pub.qex");
  ring_builder(pub).key(fake_key("A"), 0x06).userid("A", 0);
  const std::string sec = path("sec.qex");
  write_string(sec, "");
  append_secret(sec, fake_key("B"));
  write_string(path("empty.qex"), "");
  write_string(path("text.qex"), "not a ring\n");
  EXPECT_TRUE(is_public_ring(pub));
  EXPECT_FALSE(is_public_ring(sec));
  EXPECT_FALSE(is_public_ring(path("empty.qex")));
  EXPECT_FALSE(is_public_ring(path("text.qex")));
  EXPECT_FALSE(is_public_ring(path("missing.qex")));
}

}  // namespace
}  // namespace qex::test
