/*
 * Parses a test vector file into a list of records, each keeping its key and value pairs in file
 * order, repeated keys included.
 */
#pragma once
// Known-answer files: "Key = value" lines, records separated by blank lines, '#' lines
// are comments. read_vec("md5.vec") reads QEX_TEST_DATA_DIR/vectors/md5.vec.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qex::test {

using vec_record = std::vector<std::pair<std::string, std::string>>;

inline std::vector<vec_record> read_vec(const std::string& file) {
  std::ifstream in(std::string(QEX_TEST_DATA_DIR) + "/vectors/" + file);
  EXPECT_TRUE(in) << file;
  // Starting with one empty record keeps back() valid from the first line on.
  std::vector<vec_record> records(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // Runs of blank lines open just one new record.
      if (!records.back().empty()) {
        records.emplace_back();
      }
      continue;
    }
    if (line[0] == '#') {
      continue;
    }
    const auto eq = line.find(" =");
    // "Msg =" has size 5 and eq 3; 6 is past the end, where substr would throw, so the value is
    // empty.
    records.back().emplace_back(line.substr(0, eq),
                                eq + 3 <= line.size() ? line.substr(eq + 3) : std::string());
  }
  // Left over after a trailing blank line, or when the file has no data or did not open.
  if (records.back().empty()) {
    records.pop_back();
  }
  return records;
}

}  // namespace qex::test
