#pragma once
// Physical lines of an armored text file, read through a block buffer of its own, and of
// the part files that continue a multi-part message. A line ends at LF, CR or CR LF; the
// last line of a file may lack its end. Only the lines of the first file are counted:
// that count is the position a later search of the same file starts from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/raii.h"

namespace qex {

// Characters of a line that are kept; the rest is only tested for non-blanks.
inline constexpr std::size_t ARMOR_LINE_KEEP = 79;

class line_source {
 public:
  // Bytes read from the file at a time.
  static constexpr std::size_t BLOCK_SIZE = 1 << 16;

  // Reads file, opened under name (the name part files are counted on from). An empty
  // name: the text has no part files.
  line_source(file_ptr file, std::string name);
  line_source(const line_source&) = delete;
  line_source& operator=(const line_source&) = delete;
  ~line_source();

  // Reads one line: its first ARMOR_LINE_KEEP characters, trailing spaces dropped when
  // nothing but spaces followed those; nullptr at the end of the file. The line stays
  // valid until the next read.
  [[nodiscard]] const std::string* read();

  // Reads past one line without keeping it; false at the end of the file.
  bool skip();

  // The stream, positioned just after what was read so far, for reading it directly;
  // later reads here go on from wherever that leaves it. A line read directly is counted
  // with count_line.
  [[nodiscard]] std::FILE* file();

  // The position after what was read in the current file, and a return to such a
  // position (the line count is the caller's to put right: uncount_line).
  [[nodiscard]] long tell() const;
  void seek(long pos);
  void count_line();
  void uncount_line();

  // Lines of the first file read so far, and the position in that file after them.
  [[nodiscard]] std::uint32_t line_count() const { return m_count; }
  [[nodiscard]] long first_file_position() const { return m_counting ? tell() : m_first_end; }

  // The name of the file being read.
  [[nodiscard]] const std::string& name() const { return m_name; }

  // Goes on to the part file after the current one: the number at the end of its name
  // counted on by one (report.as1 to report.as2, report.as9 to report.a10, report.asc to
  // report.as1). False when there is no such file or no name to count from; the current
  // file then stays. Lines of part files are not counted.
  bool next_part_file();

 private:
  int get();
  void skip_lf();
  bool read_in_buffer();
  void drop_buffer();

  file_ptr m_file;
  std::string m_name;
  bool m_counting = true;
  std::uint32_t m_count = 0;
  long m_first_end = 0;  // where the first file was left for a part file
  std::vector<char> m_buf;
  std::size_t m_pos = 0;
  std::size_t m_len = 0;
  long m_base = 0;
  std::string m_line;
};

}  // namespace qex
