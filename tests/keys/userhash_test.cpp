// The user lookup table and string store: names by key ID from the registered rings,
// first ring wins, exact 8-byte comparison, scanning without a table, the store's limit.

#include "keys/userhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../keys/key_fixture.h"

namespace qex::test {
namespace {

// Provides two rings that overlap on purpose: bob is in both, with two user IDs in the first, so a
// wrong ring order or a wrong choice of user ID shows up as a different name.
class UserHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // bob and dave share the first byte of their key IDs (one bucket).
    bytes one = public_key_file(dir, "bob", "Bob One");
    append(one, userid_packet("Bob Alias"));
    append(one, public_key_file(dir, "dave", "Dave One"));
    write_file(first, one);
    bytes two = public_key_file(dir, "bob", "Bob From Two");
    append(two, public_key_file(dir, "carol", "Carol Two"));
    write_file(second, two);
    saved_pubring = settings.pubring;
  }
  void TearDown() override {
    // Registered rings are shared state; without this call they would carry over into the next
    // test.
    lookup_close();
    mutable_settings().pubring = saved_pubring;
  }
  static key_id id_of(const char* name) { return key_id_from_modulus(key(name).n.data()); }
  // Turns a null result into "(none)", so that a missing name can be compared as a string.
  static std::string name_of(const char* name) {
    const char* text = lookup_name(id_of(name));
    return text != nullptr ? text : "(none)";
  }

  scratch_dir dir;
  std::string first = dir.file("one.qex");
  std::string second = dir.file("two.qex");
  std::string saved_pubring;
};

TEST_F(UserHashTest, TableAndScanGiveTheFirstRingsFirstUserId) {
  // Checks the premise that the two keys share a bucket; with other test keys the collision would
  // go untested.
  ASSERT_EQ(id_of("bob")[0], id_of("dave")[0]);
  // Both ways of searching must give the same names; the second pass skips lookup_open and so
  // scans the rings.
  for (bool table : {true, false}) {
    lookup_add_ring(first);
    lookup_add_ring(dir.file("missing.qex"));  // passed over
    lookup_add_ring(second);
    lookup_add_ring(first);  // already registered
    if (table) {
      lookup_open();
    }
    EXPECT_EQ(name_of("bob"), "Bob One") << table;
    EXPECT_EQ(name_of("dave"), "Dave One") << table;
    EXPECT_EQ(name_of("carol"), "Carol Two") << table;
    EXPECT_EQ(name_of("alice"), "(none)") << table;
    // One bit off in the last byte: the first byte, and so the bucket, stays the same, and only a
    // comparison of all eight bytes rejects it.
    key_id near = id_of("dave");
    near[7] ^= 1;
    EXPECT_EQ(lookup_name(near), nullptr) << table;
    lookup_close();
  }
}

TEST_F(UserHashTest, NoRegisteredRingMeansThePublicRing) {
  mutable_settings().pubring = second;
  // Nothing is registered or opened yet, so this lookup scans the ring named by the settings; the
  // call without an argument below registers that same ring.
  EXPECT_EQ(name_of("carol"), "Carol Two");
  lookup_add_ring();
  lookup_open();
  EXPECT_EQ(name_of("bob"), "Bob From Two");
}

TEST_F(UserHashTest, DamagedPacketEndsTheScanOfThatRing) {
  bytes damaged = public_key_file(dir, "alice", "Alice");
  damaged.push_back(0xA8);  // not a ring packet
  append(damaged, public_key_file(dir, "carol", "Carol Hidden"));
  write_file(first, damaged);
  lookup_add_ring(first);
  lookup_add_ring(second);
  lookup_open();
  EXPECT_EQ(name_of("alice"), "Alice");
  // Carol's entry behind the stray byte is not reached, but the next ring is still searched.
  EXPECT_EQ(name_of("carol"), "Carol Two");
}

TEST(StringStore, AcceptsUpToItsBlockSize) {
  // With its terminating zero this string takes exactly ALLOC_UNIT bytes, the largest that is
  // accepted.
  const std::string fits(ALLOC_UNIT - 1, 'x');
  char* a = store_str("short");
  char* b = store_str(fits.c_str());  // a whole block of its own
  char* c = store_str("after");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(a, "short");
  EXPECT_EQ(std::string(b), fits);
  EXPECT_STREQ(c, "after");
  void* space = store_alloc(ALLOC_UNIT - 1);
  ASSERT_NE(space, nullptr);
  // Writes the whole space, so an overlap with the earlier string would show in the check below.
  std::memset(space, 0, ALLOC_UNIT - 1);
  EXPECT_STREQ(a, "short");

  testing::internal::CaptureStderr();
  const std::string too_long(ALLOC_UNIT, 'y');
  EXPECT_EQ(store_str(too_long.c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "store_str: string too long\n");
  lookup_close();
}

}  // namespace
}  // namespace qex::test
