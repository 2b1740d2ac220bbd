// Rewriting rings: edits put in and left out at their places, the old ring kept as
// ".bak", and every refusal leaving the ring and the directory as they were.

#include "keycmd/ringedit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "support/scratch.h"

namespace qex::test {
namespace {

using ::testing::HasSubstr;

// Each digit is its own offset, so a result shows directly which bytes were kept.
const std::string OLD_RING = "0123456789";

// Positions count in the old ring and are not shifted by earlier edits. remove is the number of
// old bytes left out from there, and insert takes their place.
struct edit_request {
  std::uint32_t position;
  std::uint32_t remove;
  std::string insert;
};

class RingEdit : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    // Temporary files go to the scratch directory, where names() would show one left behind.
    set_temp_dir(path(""));
    set_output_dir("");
    ring = path("ring.qex");
    write_bytes(ring, to_bytes(OLD_RING));
  }
  // The temporary files are removed while their directory is still set. Both directories are
  // settings of the whole process and must not reach the next test.
  void TearDown() override {
    remove_all_temps();
    set_temp_dir("");
    set_output_dir("");
    scratch_test::TearDown();
  }
  int rewrite(const std::vector<edit_request>& requests, bool secret = false) {
    // All inserts are made before the first edit, so this vector no longer grows while edits may
    // refer to its elements, and it outlives the call.
    std::vector<bytes> inserts;
    for (const auto& s : requests) {
      inserts.push_back(to_bytes(s.insert));
    }
    std::vector<ring_edit> edits;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      edits.push_back({requests[i].position, requests[i].remove, inserts[i]});
    }
    return rewrite_ring(ring, edits, secret);
  }
  std::string contents(const std::string& name) {
    const bytes b = read_bytes(path(name));
    return {b.begin(), b.end()};
  }
  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(path(""))) {
      found.push_back(e.path().filename().string());
    }
    // A directory iterator has no fixed order, and the tests compare the whole list.
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string ring;
};

struct edit_case {
  const char* what;
  std::vector<edit_request> edits;
  std::string result;
};

class RingEdits : public RingEdit, public ::testing::WithParamInterface<edit_case> {};

TEST_P(RingEdits, PutInAndLeaveOutAtTheirPlaces) {
  const edit_case& c = GetParam();
  ASSERT_EQ(rewrite(c.edits), 0) << messages();
  EXPECT_EQ(contents("ring.qex"), c.result);
  // The backup is expected even for the case without edits.
  EXPECT_EQ(contents("ring.bak"), OLD_RING);
  EXPECT_EQ(names(), (std::vector<std::string>{"messages", "ring.bak", "ring.qex"}));
}

// "replaced" leaves out 2, 3 and 4 and puts four bytes there. "in, then out" removes 5 and 6 of
// the old ring, although two bytes were put in before them. Position 10, the size of the ring, is
// still allowed and appends.
INSTANTIATE_TEST_SUITE_P(
    Cases, RingEdits,
    ::testing::Values(edit_case{"first", {{0, 0, "ab"}}, "ab0123456789"},
                      edit_case{"middle", {{4, 0, "ab"}}, "0123ab456789"},
                      edit_case{"last", {{10, 0, "ab"}}, "0123456789ab"},
                      edit_case{"left out", {{2, 3, ""}}, "0156789"},
                      edit_case{"replaced", {{2, 3, "xyz!"}}, "01xyz!56789"},
                      edit_case{"the end left out", {{7, 3, ""}}, "0123456"},
                      edit_case{"in, then out", {{1, 0, "ab"}, {5, 2, ""}}, "0ab1234789"},
                      edit_case{"at one place", {{3, 0, "ab"}, {3, 2, ""}}, "012ab56789"},
                      edit_case{"nothing", {}, OLD_RING}),
    [](const auto& info) {
      std::string name = info.param.what;
      // Test names may hold only letters, digits and underscores, so "left out" becomes
      // "left_out".
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return name;
    });

TEST_F(RingEdit, AnEditPastTheEndOrOutOfOrderChangesNothing) {
  // In turn: a position past the ten bytes, a removal reaching 8 + 3 = 11, a position before the
  // previous one, and a position inside the bytes 2 to 4 already left out.
  const std::vector<std::vector<edit_request>> bad = {
      {{11, 0, "ab"}},
      {{8, 3, ""}},
      {{5, 0, "ab"}, {4, 0, "cd"}},
      {{2, 3, ""}, {4, 0, "cd"}},
  };
  for (const auto& edits : bad) {
    EXPECT_EQ(rewrite(edits), -1);
    EXPECT_THAT(messages(), HasSubstr("Can't update key ring file"));
    EXPECT_EQ(contents("ring.qex"), OLD_RING);
    // No backup and no temporary file may appear. The last lists are refused for their second
    // edit, so the first must not have touched the ring either.
    EXPECT_EQ(names(), (std::vector<std::string>{"messages", "ring.qex"}));
  }
}

TEST_F(RingEdit, AMissingRingIsReported) {
  ring = path("none.qex");
  EXPECT_EQ(rewrite({{0, 0, "ab"}}), -1);
  EXPECT_THAT(messages(), HasSubstr("Can't open key ring file '" + ring + "'"));
  // ring.qex is the ring from SetUp, which this test does not touch.
  EXPECT_EQ(names(), (std::vector<std::string>{"messages", "ring.qex"}));
}

TEST_F(RingEdit, AReadOnlyRingIsRefused) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write to any file; the end-to-end tests run this unprivileged";
  }
  ::chmod(ring.c_str(), 0444);
  EXPECT_EQ(rewrite({{0, 0, "ab"}}), -1);
  EXPECT_THAT(messages(), HasSubstr("is read-only"));
  EXPECT_EQ(contents("ring.qex"), OLD_RING);
  EXPECT_EQ(names(), (std::vector<std::string>{"messages", "ring.qex"}));
}

TEST_F(RingEdit, ASecretRingStaysPrivate) {
  ::chmod(ring.c_str(), 0644);
  // The ring starts out readable by everyone, so the mode 0600 below must come from the rewriting.
  ASSERT_EQ(rewrite({{0, 0, "ab"}}, true), 0);
  struct stat st {};
  ASSERT_EQ(::stat(ring.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RingEdit, AKeyFileGoesInWholeAndTheBackupComesBack) {
  write_bytes(path("key.bin"), to_bytes("KEY"));
  ASSERT_EQ(insert_key_file(path("key.bin"), ring, 0, 0, false), 0);
  EXPECT_EQ(contents("ring.qex"), "KEY0123456789");
  // Leaves out four bytes from offset 3, the digits 0 to 3, and puts the key there.
  ASSERT_EQ(insert_key_file(path("key.bin"), ring, 3, 4, false), 0);
  EXPECT_EQ(contents("ring.qex"), "KEYKEY456789");
  // Only the latest state is kept: this backup replaced the one holding OLD_RING.
  EXPECT_EQ(contents("ring.bak"), "KEY0123456789");

  ASSERT_EQ(restore_ring_backup(ring), 0);
  EXPECT_EQ(contents("ring.qex"), "KEY0123456789");
  EXPECT_EQ(restore_ring_backup(ring), -1) << "the backup is used up";
  EXPECT_EQ(contents("ring.qex"), "KEY0123456789");

  EXPECT_EQ(insert_key_file(path("nokey.bin"), ring, 0, 0, false), -1);
  EXPECT_EQ(contents("ring.qex"), "KEY0123456789");
  // The failed insertion made no backup, and the restored one is gone.
  EXPECT_EQ(names(), (std::vector<std::string>{"key.bin", "messages", "ring.qex"}));
}

}  // namespace
}  // namespace qex::test
