/*
 * Checks how recipient arguments naming list files are expanded, and which help file path is
 * chosen for a language. Both work on real files in a temporary home and depend on process-wide
 * state: the message stream, the language setting and QEXPATH.
 */
#include "driver/outgoing.h"
#include "driver/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process_state.h"
#include "support/harness.h"

namespace qex {
namespace {

using ::testing::ElementsAre;

class ExpandRecipients : public ::testing::Test {
 protected:
  // The "Including" notice goes to the message stream, so it must be standard error for the
  // capture to see it.
  void SetUp() override { run.message_stream = stderr; }
  test::temp_home home;
};

TEST_F(ExpandRecipients, ListFilesJoinedAndSeparate) {
  home.write("friends", "# my friends\n\nAlice Example  \t\n   \nbob@example.org\n#carol\ndave");
  home.write("more", "eve\n");
  testing::internal::CaptureStderr();
  const auto r = expand_recipients(
      {"first", "-@" + home.file("friends"), "middle", "-@", home.file("more"), "last"});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  // Comment and blank lines vanish, trailing blanks are cut, and "dave" counts without a newline.
  // The result ends with an empty string.
  EXPECT_THAT(*r, ElementsAre("first", "Alice Example", "bob@example.org", "dave", "middle", "eve",
                              "last", ""));
  EXPECT_THAT(err, ::testing::HasSubstr("\nIncluding \"" + home.file("friends") + "\"...\n"));
}

TEST_F(ExpandRecipients, LineOfTheLimitIsTaken) {
  const std::string id(255, 'x');
  // Blanks after the 255 characters must not push the line over the limit.
  home.write("list", id + "   \n");
  testing::internal::CaptureStderr();
  const auto r = expand_recipients({"-@" + home.file("list")});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(*r, ElementsAre(id, ""));
}

TEST(HelpFilePath, LanguageFileWhenPresent) {
  test::temp_home home;
  setenv("QEXPATH", home.path().c_str(), 1);
  mutable_settings().language = "fr";
  // No help file exists yet, so the fallback path is returned without one.
  EXPECT_EQ(help_file_path("key"), home.file("qexkey.hlp"));
  home.write("frkey.hlp", "aide\n");
  EXPECT_EQ(help_file_path("key"), home.file("frkey.hlp"));
  EXPECT_EQ(help_file_path(""), home.file("qex.hlp"));
  mutable_settings().language = "en";
  unsetenv("QEXPATH");
}

}  // namespace
}  // namespace qex
