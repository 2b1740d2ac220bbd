// The armor reader's line source on real files: the three line ends, a last line without
// its end, kept and dropped characters, lines across the block buffer's edge, direct
// reading through the stream, the line count, and part files followed by name.

#include "armor/line_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace qex {
namespace {

namespace fs = std::filesystem;

class LineSource : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qexlineXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  std::string write(const std::string& name, const std::string& data) const {
    std::ofstream f(path(name), std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return path(name);
  }

  static line_source open(const std::string& name) {
    return line_source(file_ptr(std::fopen(name.c_str(), "rb")), name);
  }

  // Every line read until the end of the file.
  static std::vector<std::string> read_all(line_source& src) {
    std::vector<std::string> lines;
    while (const std::string* line = src.read()) {
      lines.push_back(*line);
    }
    return lines;
  }

  std::string m_dir;
};

TEST_F(LineSource, LineEndsAndWhatIsKeptOfALine) {
  const std::string kept79(79, 'k');
  struct {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"LF", "one\ntwo\n", {"one", "two"}},
      {"CR LF", "one\r\ntwo\r\n", {"one", "two"}},
      {"CR", "one\rtwo\r", {"one", "two"}},
      {"mixed, LF CR is two ends", "a\r\nb\rc\n\rd\n", {"a", "b", "c", "", "d"}},
      {"last line without its end", "one\ntwo", {"one", "two"}},
      {"lone CR at the very end", "one\r", {"one"}},
      {"empty lines", "\n\r\n\r", {"", "", ""}},
      {"empty file", "", {}},
      {"trailing blanks dropped", "data   \r\nx \n", {"data", "x"}},
      {"leading blanks kept", "  x\n", {"  x"}},
      {"long line cut to 79", kept79 + "rest\n", {kept79}},
      {"blanks after the kept part: trailing blanks dropped",
       std::string(70, 'a') + "     " + std::string(10, ' ') + "\n",
       {std::string(70, 'a')}},
      {"text after the kept part: trailing blanks stay",
       std::string(75, 'a') + "    " + "zz\n",
       {std::string(75, 'a') + "    "}},
  };
  for (const auto& c : cases) {
    line_source src = open(write("lines.txt", c.text));
    EXPECT_EQ(read_all(src), c.lines) << c.what;
    EXPECT_EQ(src.line_count(), c.lines.size()) << c.what;
    EXPECT_EQ(src.read(), nullptr) << c.what;  // stays at the end
  }
}

// Lines of every length and line end, enough of them to cross the block buffer several
// times: reading and skipping agree with the lines as they were written.
TEST_F(LineSource, LinesAcrossTheBufferEdgeReadAndSkipAlike) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const char* const ends[] = {"\n", "\r\n", "\r"};
  std::string text;
  std::vector<std::string> want;
  while (text.size() < 300000) {
    const std::size_t length = rng() % 3 == 0 ? rng() % 200 : rng() % 80;
    std::string line;
    for (std::size_t i = 0; i < length; ++i) {
      line += static_cast<char>('A' + rng() % 26);
    }
    want.push_back(line.substr(0, 79));
    const char* end = ends[rng() % 3];
    // After a lone CR an empty line ending in LF would make one CR LF.
    if (line.empty() && !text.empty() && text.back() == '\r' && *end == '\n') {
      end = "\r";
    }
    text += line + end;
  }
  line_source src = open(write("many.txt", text));
  EXPECT_EQ(read_all(src), want);
  EXPECT_EQ(src.line_count(), want.size());

  line_source skipping = open(path("many.txt"));
  std::size_t skipped = 0;
  while (skipping.skip()) {
    ++skipped;
  }
  EXPECT_EQ(skipped, want.size());
  EXPECT_EQ(skipping.line_count(), want.size());

  // Every other line skipped: the read ones are still the right ones.
  line_source mixed = open(path("many.txt"));
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(mixed.skip()) << i;
    } else {
      const std::string* line = mixed.read();
      ASSERT_NE(line, nullptr) << i;
      ASSERT_EQ(*line, want[i]) << i;
    }
  }
  EXPECT_EQ(mixed.read(), nullptr);
}

TEST_F(LineSource, CrLfSplitAtTheBufferEdgeIsOneLineEnd) {
  const std::size_t block = line_source::BLOCK_SIZE;
  // The first line fills the buffer; in the second the CR of the line end is the block's
  // last byte and its LF the next block's first. Then the same with a lone CR there.
  for (const std::string second_block_start : {"\nnext\n", "next\n"}) {
    const std::string first(block - 3, 'f');
    const std::string text = "a\n" + first + "\r" + second_block_start + "last";
    const std::string name = write("edge.txt", text);
    line_source reading = open(name);
    const auto lines = read_all(reading);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], first.substr(0, 79));
    EXPECT_EQ(lines[2], "next");
    EXPECT_EQ(lines[3], "last");
    line_source skipping = open(name);
    ASSERT_TRUE(skipping.skip());
    ASSERT_TRUE(skipping.skip());
    const std::string* line = skipping.read();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(*line, "next");
  }
}

TEST_F(LineSource, DirectReadingGoesOnWhereTheLinesStopped) {
  line_source src = open(write("d.txt", "first\nsecond\nthird\nfourth\n"));
  ASSERT_EQ(*src.read(), "first");
  std::FILE* f = src.file();
  EXPECT_EQ(std::getc(f), 's');
  char rest[16] = {};
  ASSERT_NE(std::fgets(rest, sizeof rest, f), nullptr);
  EXPECT_STREQ(rest, "econd\n");
  src.count_line();
  // A character put back by the direct reader is read again.
  EXPECT_EQ(std::getc(f), 't');
  std::ungetc('t', f);
  ASSERT_EQ(*src.read(), "third");
  EXPECT_EQ(src.line_count(), 3u);

  // Back to the start of a line: read again, its count undone by the caller.
  const long at = src.tell();
  ASSERT_EQ(*src.read(), "fourth");
  src.seek(at);
  src.uncount_line();
  ASSERT_EQ(*src.read(), "fourth");
  EXPECT_EQ(src.line_count(), 4u);
  EXPECT_EQ(src.read(), nullptr);
}

TEST_F(LineSource, PartFilesAreFollowedByTheNumberAtTheEndOfTheName) {
  struct {
    const char* first;
    std::vector<const char*> present;  // besides the first
    std::vector<const char*> followed;
  } cases[] = {
      {"report.as1", {"report.as2", "report.as3"}, {"report.as2", "report.as3"}},
      {"report.as9", {"report.a10"}, {"report.a10"}},
      {"report.a09", {"report.a10", "report.a11"}, {"report.a10", "report.a11"}},
      {"report.asc", {"report.as1"}, {"report.as1"}},  // no digits: the carry runs past
      {"msg", {"msg1"}, {"msg1"}},                     // no dot: a digit is added
      {"r.a99", {"r.100", "r.a100"}, {"r.100"}},       // never a fourth character after the dot
      {"r.a99", {"r.a100"}, {}},
      {"report.as1", {"report.as3"}, {}},  // a gap ends the parts
  };
  for (const auto& c : cases) {
    fs::remove_all(m_dir);
    fs::create_directory(m_dir);
    write(c.first, "1\n1b\n");
    for (const char* name : c.present) {
      write(name, std::string(name) + "\n");
    }
    line_source src = open(path(c.first));
    (void)read_all(src);
    std::vector<std::string> followed;
    while (src.next_part_file()) {
      ASSERT_LE(followed.size(), c.present.size()) << c.first;
      followed.push_back(fs::path(src.name()).filename().string());
      // A part file's lines are read but not counted.
      const auto lines = read_all(src);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], followed.back());
    }
    EXPECT_EQ(followed, std::vector<std::string>(c.followed.begin(), c.followed.end())) << c.first;
    EXPECT_EQ(src.line_count(), 2u) << c.first;
    // With no further part the last file stays, at its end.
    EXPECT_EQ(fs::path(src.name()).filename().string(),
              c.followed.empty() ? c.first : c.followed.back());
    EXPECT_EQ(src.read(), nullptr);
  }
}

}  // namespace
}  // namespace qex
