#pragma once
// A scratch directory for one test and small file helpers shared by the message tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"

namespace qex::test {

using bytes = std::vector<std::uint8_t>;

inline bytes to_bytes(const std::string& s) {
  return bytes(s.begin(), s.end());
}

inline bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}

inline void write_bytes(const std::string& path, const bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// An anonymous file holding data, positioned at its start.
inline file_ptr stream_with(const std::string& data) {
  file_ptr f(std::tmpfile());
  if (f) {
    std::fwrite(data.data(), 1, data.size(), f.get());
    std::rewind(f.get());
  }
  return f;
}

// Everything the stream holds, from its start; its position is kept.
inline std::string stream_contents(std::FILE* f) {
  std::fflush(f);
  const long at = std::ftell(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) != 0) {
    s.append(buf, n);
  }
  std::fseek(f, at, SEEK_SET);
  return s;
}

// Makes a fresh directory, and captures the message stream into a file there.
class scratch_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxmsgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_saved_stream = run.message_stream;
    m_messages.reset(std::fopen(path("messages").c_str(), "w+"));
    run.message_stream = m_messages.get();
  }
  void TearDown() override {
    run.message_stream = m_saved_stream;
    m_messages.reset();
    std::filesystem::remove_all(m_dir);
  }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }
  // Everything printed on the message stream so far; the capture starts again.
  std::string messages() {
    std::fflush(m_messages.get());
    bytes b = read_bytes(path("messages"));
    m_messages.reset(std::fopen(path("messages").c_str(), "w+"));
    run.message_stream = m_messages.get();
    return {b.begin(), b.end()};
  }

 private:
  std::string m_dir;
  std::FILE* m_saved_stream = nullptr;
  file_ptr m_messages;
};

}  // namespace qex::test
