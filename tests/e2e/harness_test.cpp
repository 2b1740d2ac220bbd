// The harness's own check after every run: a file of the temporary form left in the
// home, below it, in the run's TMP or in its working directory is a test failure that
// names it; a run that says it leaves one is not checked. And a run under a file size
// limit has its messages and its output to standard output seen whole.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "support/harness.h"
#include "support/ring_builder.h"

namespace qex::test {
namespace {

struct leftover_case {
  const char* name;
  // Puts a file of the temporary form where the run will look and returns its path;
  // other is a directory outside the home.
  std::function<std::string(const temp_home& home, const temp_home& other, run_options& o)> place;
};

const leftover_case LEFTOVERS[] = {
    {"InTheHome",
     [](const temp_home& home, const temp_home&, run_options&) {
       home.write("qextemp.$05", "");
       return home.file("qextemp.$05");
     }},
    {"BelowTheHome",
     [](const temp_home& home, const temp_home&, run_options&) {
       ::mkdir(home.file("sub").c_str(), 0755);
       home.write("sub/letter.$12", "");
       return home.file("sub/letter.$12");
     }},
    {"InTmpFromTheEnvironment",
     [](const temp_home&, const temp_home& other, run_options& o) {
       o.env = {{"TMP", other.path()}};
       other.write("qextemp.$00", "");
       return other.file("qextemp.$00");
     }},
    {"InTmpFromASetting",
     [](const temp_home&, const temp_home& other, run_options& o) {
       o.args.push_back("+Tmp=" + other.path());
       other.write("qextemp.$99", "");
       return other.file("qextemp.$99");
     }},
    {"InTheWorkingDirectory",
     [](const temp_home&, const temp_home& other, run_options& o) {
       o.cwd = other.path();
       other.write("out.$01", "");
       return other.file("out.$01");
     }},
};

class HarnessLeftovers : public ::testing::TestWithParam<leftover_case> {};

TEST_P(HarnessLeftovers, AreTestFailuresNamingTheFile) {
  temp_home home;
  temp_home other;
  run_options o{.args = {"nothing.qex"}};  // ends at once: no such file
  const std::string path = GetParam().place(home, other, o);
  EXPECT_NONFATAL_FAILURE(run_qex(home, o), "temporary file left behind: " + path);
  EXPECT_NONFATAL_FAILURE(
      {
        pty_session s(home, o);
        s.wait();
      },
      "temporary file left behind: " + path);
}

INSTANTIATE_TEST_SUITE_P(Where, HarnessLeftovers, ::testing::ValuesIn(LEFTOVERS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HarnessLeftoverCheck, SkippedForARunThatSaysItLeavesOne) {
  temp_home home;
  home.write("qextemp.$00", "");
  const auto r = run_qex(home, {.args = {"nothing.qex"}, .leaves_temps = true});
  EXPECT_EQ(r.exit_code, 2) << r.describe();
}

TEST(HarnessLeftoverCheck, NamesThatOnlyLookAlikeAreNoTemporaryFiles) {
  temp_home home;
  for (const char* name : {"a.$1", "a.$123", "a.$0x", "a$00", "a.$00.txt", "a.#00"}) {
    home.write(name, "");
  }
  const auto r = run_qex(home, {.args = {"nothing.qex"}});
  EXPECT_EQ(r.exit_code, 2) << r.describe();
}

// Under a limit of no bytes at all, the files the program writes fail, and what it says
// and what it lists on standard output still arrive whole: those are no files.
TEST(HarnessFileSizeLimit, LeavesTheStandardStreamsWhole) {
  temp_home home;
  home.write("letter.txt", "Dear Bob\n");
  auto r = run_qex(home, {.args = {"-c", "letter.txt", "-z", "pw"}, .file_size_limit = 0});
  EXPECT_NE(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.out.find("write error"), std::string::npos) << r.describe();
  ring_builder ring(home.file("pubring.qex"));
  for (int i = 0; i < 300; ++i) {
    const test_key k = fake_key("Key number " + std::to_string(i));
    ring.key(k, 0).userid(k.userid, 0);
  }
  r = run_qex(home, {.args = {"-kv"}, .file_size_limit = 0});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.out.find("Key number 299"), std::string::npos) << r.describe();
  EXPECT_NE(r.out.find("300 matching keys found."), std::string::npos) << r.describe();
  EXPECT_GT(r.out.size(), 10000u);
}

}  // namespace
}  // namespace qex::test
