/*
 * Runs next_option over short command lines and checks the whole sequence of results along with
 * the index where it stops. The helper parse() turns one argument list into recorded steps, which
 * the parameterized test compares with a table of cases. Messages are checked apart, on captured
 * standard error. The parser's position lives in an option_parser made anew for each command line,
 * so no case depends on another.
 */
#include "driver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qex {
namespace {

// By the cases below, a and b stand alone while o and z take an argument. The colon is only a
// marker, so "-:" must give 0.
constexpr const char* DESCRIPTION = "abo:z:";

// One call's outcome: the result and, for letters with an argument and settings, the
// argument text.
struct step {
  int result;
  std::string arg;
  bool operator==(const step&) const = default;
};

struct parse_case {
  const char* name;
  std::vector<std::string> args;  // after the program name
  std::vector<step> steps;        // calls up to and including the first -1
  int index_after;                // opt_index after the -1
};

// Takes args by value because argv points into these strings: nothing may be added to the vector
// once the pointers are collected.
std::vector<step> parse(std::vector<std::string> args, int& index_after) {
  args.insert(args.begin(), "qex");
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  option_parser p;
  p.opt_report = 0;
  std::vector<step> steps;
  // The bound turns a parser that never returns -1 into a failed comparison instead of a hang.
  for (int guard = 0; guard < 20; ++guard) {
    const int r = next_option(p, static_cast<int>(args.size()), argv.data(), DESCRIPTION);
    // opt_arg counts only after results that carry an argument; after others an empty string is
    // recorded, whatever it holds.
    const bool has_arg = r == '+' || r == 'o' || r == 'z';
    steps.push_back({r, has_arg && p.opt_arg != nullptr ? p.opt_arg : ""});
    if (r == -1) {
      break;
    }
  }
  index_after = p.opt_index;
  return steps;
}

class OptionParse : public ::testing::TestWithParam<parse_case> {};

TEST_P(OptionParse, Steps) {
  const auto& c = GetParam();
  int index_after = 0;
  EXPECT_EQ(parse(c.args, index_after), c.steps);
  EXPECT_EQ(index_after, c.index_after);
}

// Indexes count the program name as 0. In DoubleDashConsumed, "--" is argument 2 and the index
// ends at 3, past it; a lone "-" stays at 1, left as an operand.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionParse,
    ::testing::Values(
        parse_case{"Grouped", {"-ab", "file"}, {{'a', ""}, {'b', ""}, {-1, ""}}, 2},
        parse_case{"JoinedArg", {"-ofile.txt", "x"}, {{'o', "file.txt"}, {-1, ""}}, 2},
        parse_case{"SeparateArg", {"-o", "file.txt", "x"}, {{'o', "file.txt"}, {-1, ""}}, 3},
        parse_case{"GroupThenSeparateArg", {"-ao", "out"}, {{'a', ""}, {'o', "out"}, {-1, ""}}, 3},
        parse_case{"GroupThenJoinedArg", {"-aoout"}, {{'a', ""}, {'o', "out"}, {-1, ""}}, 2},
        parse_case{"MissingArg", {"-o"}, {{0, ""}, {-1, ""}}, 2},
        parse_case{"UnknownLetter", {"-jb"}, {{0, ""}, {'b', ""}, {-1, ""}}, 2},
        parse_case{"ColonIsNoLetter", {"-:"}, {{0, ""}, {-1, ""}}, 2},
        parse_case{"LoneDash", {"-", "-a"}, {{-1, ""}}, 1},
        parse_case{"LonePlus", {"+", "-a"}, {{-1, ""}}, 1},
        parse_case{"DoubleDashConsumed", {"-a", "--", "-b"}, {{'a', ""}, {-1, ""}}, 3},
        parse_case{"Setting", {"+armor=on", "-b"}, {{'+', "armor=on"}, {'b', ""}, {-1, ""}}, 3},
        parse_case{"NonOptionStops", {"file", "-a"}, {{-1, ""}}, 1},
        parse_case{"ArgMayLookLikeOption", {"-z", "-a"}, {{'z', "-a"}, {-1, ""}}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OptionParse, ReportsOnStandardError) {
  std::vector<std::string> args = {"qex", "-j", "-o"};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  option_parser p;
  testing::internal::CaptureStderr();
  // Unlike parse(), this leaves opt_report at its default, so both refusals are printed.
  EXPECT_EQ(next_option(p, 3, argv.data(), DESCRIPTION), 0);
  EXPECT_EQ(next_option(p, 3, argv.data(), DESCRIPTION), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qex: illegal option -- j\nqex: option requires an argument -- o\n");
}

}  // namespace
}  // namespace qex
