// The pager as a user meets it: the built-in pager on a terminal (its screens, Space,
// Enter, B and Q, cut lines, CR LF line ends), the PAGER program started with the file
// name as its own argument and no shell, "cat", and text for the user's eyes only, which
// never leaves the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/harness.h"

namespace qex {
namespace {

using test::pty_session;
using test::run_options;
using test::run_result;
using test::temp_home;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int PTY_WAIT_MS = 60000;

std::string numbered(const std::string& label) {
  return "line " + std::string(label.size() < 2 ? "0" : "") + label;
}

// Sixty numbered lines; line 05 is 100 characters long; lines 20 to 29 end in CR LF.
std::string help_text() {
  std::string text;
  for (int i = 1; i <= 60; ++i) {
    std::string line = numbered(std::to_string(i));
    if (i == 5) {
      line += " " + std::string(92, 'x');
    }
    text += line + (i >= 20 && i < 30 ? "\r\n" : "\n");
  }
  return text;
}

// A pager program that records its arguments and what it was given to show.
std::string recording_pager(const temp_home& home) {
  home.write("pager.sh",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > '" +
                 home.file("args.txt") +
                 "'\n"
                 "for a; do last=$a; done\n"
                 "cat \"$last\" > '" +
                 home.file("seen.txt") + "'\n",
             0755);
  return home.file("pager.sh");
}

TEST(BuiltInPager, ScreensLinesBackAndQuit) {
  temp_home home;
  home.write("qex.hlp", help_text());
  pty_session s(home, {.args = {"-h"}, .env = {{"LINES", "10"}, {"COLUMNS", "40"}}});
  // The first screen: LINES - 1 lines, then the prompt.
  ASSERT_TRUE(s.expect(numbered("09") + "\n", PTY_WAIT_MS)) << s.transcript();
  ASSERT_TRUE(s.expect("More -- ", PTY_WAIT_MS));
  ASSERT_TRUE(s.expect("% -- Space: next screen, Enter: next line, 'B': back, 'Q': quit --\r",
                       PTY_WAIT_MS));
  ASSERT_TRUE(s.wait_for_reader());
  EXPECT_THAT(s.transcript(), Not(HasSubstr(numbered("10"))));
  // Long lines are cut at COLUMNS - 1 characters.
  EXPECT_THAT(s.transcript(), HasSubstr(numbered("05") + " " + std::string(31, 'x') + "\n"));
  EXPECT_THAT(s.transcript(), Not(HasSubstr(std::string(32, 'x'))));

  // B on the first screen does nothing.
  s.type("b");
  ASSERT_TRUE(s.expect("More -- ", PTY_WAIT_MS));
  // Space: LINES - 2 more lines.
  s.type(" ");
  ASSERT_TRUE(s.expect(numbered("17") + "\n", PTY_WAIT_MS)) << s.transcript();
  ASSERT_TRUE(s.expect("More -- ", PTY_WAIT_MS));
  ASSERT_TRUE(s.wait_for_reader());
  EXPECT_THAT(s.transcript(), Not(HasSubstr(numbered("18"))));
  EXPECT_THAT(s.transcript(), Not(HasSubstr("...skipping")));
  // Enter: one more line.
  s.type("\r");
  ASSERT_TRUE(s.expect(numbered("18") + "\n", PTY_WAIT_MS));
  ASSERT_TRUE(s.expect("More -- ", PTY_WAIT_MS));
  // Space twice more: to line 34; the CR LF lines show one line each.
  s.type(" ");
  ASSERT_TRUE(s.expect(numbered("26") + "\n", PTY_WAIT_MS));
  s.type(" ");
  ASSERT_TRUE(s.expect(numbered("34") + "\n", PTY_WAIT_MS));
  ASSERT_TRUE(s.expect("More -- ", PTY_WAIT_MS));
  const std::string shown = s.transcript();
  EXPECT_THAT(shown, HasSubstr(numbered("21") + "\n" + numbered("22") + "\n"));
  // B: back about a screen, after skipping the lines before it.
  s.type("B");
  ASSERT_TRUE(s.expect("...skipping\n" + numbered("18") + "\n", PTY_WAIT_MS)) << s.transcript();
  ASSERT_TRUE(s.expect(numbered("26") + "\n", PTY_WAIT_MS));
  ASSERT_TRUE(s.expect("More -- ", PTY_WAIT_MS));
  s.type("q");
  EXPECT_EQ(s.wait(PTY_WAIT_MS), 5) << s.transcript();
}

TEST(BuiltInPager, EndOfTextWaitsForAnyKey) {
  for (const char* pager : {"", "qex"}) {
    SCOPED_TRACE(pager);
    temp_home home;
    home.write("qex.hlp", "first\nsecond\n");
    pty_session s(home, {.args = {"-h"}, .env = {{"PAGER", pager}}});
    ASSERT_TRUE(s.expect("second\n", PTY_WAIT_MS)) << s.transcript();
    ASSERT_TRUE(s.expect("\nDone...hit any key\r", PTY_WAIT_MS));
    s.type("x");
    EXPECT_EQ(s.wait(PTY_WAIT_MS), 5) << s.transcript();
  }
}

TEST(ExternalPager, GetsTheFileNameAsItsOwnArgument) {
  temp_home home;
  home.write("qex.hlp", "the help text\n");
  const std::string pager = recording_pager(home);
  // From the environment, with words of its own.
  run_result r = test::run_qex(home, {.args = {"-h"}, .env = {{"PAGER", pager + " -x  -y"}}});
  EXPECT_EQ(r.exit_code, 5) << r.describe();
  EXPECT_EQ(home.read("args.txt"), "-x\n-y\n" + home.file("qex.hlp") + "\n");
  EXPECT_EQ(home.read("seen.txt"), "the help text\n");
  EXPECT_THAT(r.out, Not(HasSubstr("the help text")));
  // The setting wins over the environment.
  std::remove(home.file("args.txt").c_str());
  // (settings before -h, which ends the scan)
  r = test::run_qex(home,
                    {.args = {"+pager=" + pager, "-h"}, .env = {{"PAGER", "/nonexistent/pager"}}});
  EXPECT_EQ(home.read("args.txt"), home.file("qex.hlp") + "\n");
  // A program that cannot be started leaves the text to the built-in pager.
  r = test::run_qex(home, {.args = {"-h"}, .env = {{"PAGER", "/nonexistent/pager"}}});
  EXPECT_EQ(r.exit_code, 5) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("the help text\n"));
  // "cat" copies the file as it is.
  r = test::run_qex(home, {.args = {"-h"}, .env = {{"PAGER", "cat"}}});
  EXPECT_THAT(r.out, HasSubstr("the help text\n"));
}

TEST(ExternalPager, NoCharacterOfANameRunsACommand) {
  temp_home home;
  home.seed();
  const std::string pager = recording_pager(home);
  const std::string tmp = home.file("t;touch pwned;$(touch pwned2)'x");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  home.write("note.txt", "shown through the pager\n");
  ASSERT_EQ(test::run_qex(home, {.args = {"-c", "note.txt", "-z", "pw"}}).exit_code, 0);
  const run_result r = test::run_qex(
      home, {.args = {"-m", "note.qex", "-z", "pw"}, .env = {{"PAGER", pager}, {"TMP", tmp}}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  const std::string args = home.read("args.txt");
  EXPECT_EQ(args.rfind(tmp + "/", 0), 0u) << args;
  EXPECT_EQ(args.find('\n'), args.size() - 1) << args;  // one argument
  EXPECT_EQ(home.read("seen.txt"), "shown through the pager\n");
  EXPECT_FALSE(home.exists("pwned"));
  EXPECT_FALSE(home.exists("pwned2"));
  EXPECT_TRUE(home.leftover_temps().empty());
  EXPECT_TRUE(home.leftover_temps(tmp).empty());
}

TEST(EyesOnly, OnlyTheBuiltInPagerShowsIt) {
  temp_home home;
  home.seed();
  const std::string pager = recording_pager(home);
  home.write("note.txt", "for your eyes\n");
  ASSERT_EQ(test::run_qex(home, {.args = {"-cm", "note.txt", "-z", "pw"}}).exit_code, 0);
  const auto before = home.snapshot();
  // Not handed to the PAGER program.
  run_result r = test::run_qex(
      home, {.args = {"note.qex", "-z", "pw"}, .env = {{"PAGER", pager}}, .stdin_data = "y\n"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_THAT(r.out, HasSubstr("for your eyes\n"));
  EXPECT_FALSE(home.exists("args.txt"));
  EXPECT_EQ(home.snapshot(), before);
  // Nor to "cat": on a terminal the built-in pager shows it and waits.
  for (const std::string& p : {std::string("cat"), pager}) {
    SCOPED_TRACE(p);
    pty_session s(home, {.args = {"note.qex", "-z", "pw"}, .env = {{"PAGER", p}}});
    ASSERT_TRUE(s.expect("Display now (Y/n)? ", PTY_WAIT_MS)) << s.transcript();
    s.line("");
    ASSERT_TRUE(s.expect("for your eyes\n", PTY_WAIT_MS)) << s.transcript();
    ASSERT_TRUE(s.expect("\nDone...hit any key\r", PTY_WAIT_MS)) << s.transcript();
    s.type(" ");
    EXPECT_EQ(s.wait(PTY_WAIT_MS), 0) << s.transcript();
    EXPECT_FALSE(home.exists("args.txt"));
    EXPECT_EQ(home.snapshot(), before);
  }
  EXPECT_TRUE(home.leftover_temps().empty());
}

TEST(PagerRefuses, CompressedData) {
  temp_home home;
  home.write("qex.hlp", std::string("PK\x03\x04", 4) + std::string(40, 'z'));
  const run_result r = test::run_qex(home, {.args = {"-h"}});
  EXPECT_EQ(r.exit_code, 5) << r.describe();
  EXPECT_THAT(r.out + r.err,
              HasSubstr("File '" + home.file("qex.hlp") + "' is not a text file; cannot display."));
  EXPECT_THAT(r.out + r.err, HasSubstr("Usage summary:"));
}

}  // namespace
}  // namespace qex
