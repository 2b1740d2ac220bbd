#pragma once
// The files of one message stage opened by name. Each stage has a stream form, which
// reads one open stream and writes another, and a file form, which prints the stage's
// trace line in verbose mode, opens its two files here with the stage's own messages
// ("Can't open ... file '%s'", "Can't create ... file '%s'") and hands the streams to the
// stream form. A file form that fails leaves no output file: it is overwritten and
// removed.

#include <cstdio>
#include <string>

#include "base/raii.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"

namespace qex {

// The streams of one stage of a chain (pipes, or files the caller opened), with the names
// the stage's verbose trace line shows for them. The stage's stream form takes the
// streams; its form that takes stage_streams prints the trace line first, as the file form
// does.
struct stage_streams {
  std::FILE* in = nullptr;
  std::FILE* out = nullptr;
  std::string in_name;
  std::string out_name;
};

class stage_files {
 public:
  // open_text and create_text hold one %s for the file's name.
  stage_files(std::string in_name, std::string out_name, const char* open_text,
              const char* create_text);
  stage_files(const stage_files&) = delete;
  stage_files& operator=(const stage_files&) = delete;
  ~stage_files() = default;

  // Opens the input for reading. False after open_text.
  [[nodiscard]] bool open_input();
  // Creates the output, or empties it. False after create_text.
  [[nodiscard]] bool open_output();
  // open_input, then open_output.
  [[nodiscard]] bool open() { return open_input() && open_output(); }

  [[nodiscard]] std::FILE* in() const noexcept { return m_in.get(); }
  [[nodiscard]] std::FILE* out() const noexcept { return m_out.get(); }

  // Closes both files after the stage gave result. A failed stage (result below 0)
  // leaves no output: the file is overwritten and removed. Otherwise result, or -1 after
  // "File write error." when closing the output loses data (the file is then removed
  // too).
  [[nodiscard]] int finish(int result);

 private:
  void discard_output() noexcept;

  std::string m_in_name;
  std::string m_out_name;
  const char* m_open_text;
  const char* m_create_text;
  stream_buffers m_buffers;  // outlives the streams it serves
  file_ptr m_in;
  file_ptr m_out;
};

}  // namespace qex
