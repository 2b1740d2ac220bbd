#include "message/stage_files.h"

#include <string>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace qex {
namespace {

using test::read_bytes;
using test::to_bytes;
using test::write_bytes;

constexpr const char* OPEN_TEXT = "\n\aCan't open test input '%s'\n";
constexpr const char* CREATE_TEXT = "\n\aCan't create test output '%s'\n";

class StageFilesTest : public test::scratch_test {};

// A file that cannot be opened is named in the stage's own words, and nothing is created
// in its place.
TEST_F(StageFilesTest, OpenFailuresUseTheStagesTexts) {
  write_bytes(path("in"), to_bytes("data"));
  struct open_case {
    const char* what;
    std::string in;
    std::string out;
    std::string said;
  };
  const open_case cases[] = {
      {"missing input", path("missing"), path("out"),
       "\n\aCan't open test input '" + path("missing") + "': No such file or directory\n"},
      {"output in a missing directory", path("in"), path("no/dir/out"),
       "\n\aCan't create test output '" + path("no/dir/out") + "': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    messages();
    {
      stage_files files(c.in, c.out, OPEN_TEXT, CREATE_TEXT);
      EXPECT_FALSE(files.open());
    }
    EXPECT_EQ(messages(), c.said);
    EXPECT_FALSE(std::filesystem::exists(path("out")));
    EXPECT_EQ(read_bytes(path("in")), to_bytes("data"));
  }
}

// The output exists only once it is asked for; a stage's success keeps what it wrote
// (and its result, "more packets" included), a failure leaves no output behind.
TEST_F(StageFilesTest, FinishKeepsTheOutputOfASuccessOnly) {
  write_bytes(path("in"), to_bytes("data"));
  for (const int result : {0, 1, -1, -3}) {
    SCOPED_TRACE(result);
    std::filesystem::remove(path("out"));
    stage_files files(path("in"), path("out"), OPEN_TEXT, CREATE_TEXT);
    ASSERT_TRUE(files.open_input());
    EXPECT_FALSE(std::filesystem::exists(path("out")));
    ASSERT_TRUE(files.open_output());
    ASSERT_EQ(std::fgetc(files.in()), 'd');
    std::fputs("written", files.out());
    EXPECT_EQ(files.finish(result), result);
    EXPECT_EQ(files.in(), nullptr);
    EXPECT_EQ(files.out(), nullptr);
    if (result >= 0) {
      EXPECT_EQ(read_bytes(path("out")), to_bytes("written"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(path("out")));
    }
    EXPECT_EQ(read_bytes(path("in")), to_bytes("data"));
    EXPECT_EQ(messages(), "");
  }
}

}  // namespace
}  // namespace qex
