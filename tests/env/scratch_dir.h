#pragma once
// The fixture of the file unit tests: each test works in a fresh directory of its own
// (the working directory while it runs), with an empty temporary-file registry, default
// settings and the message stream captured; plus a runner for code that must change the
// process (resource limits, user id, standard streams) in a forked child.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "base/raii.h"
#include "env/paths.h"
#include "env/prompts.h"
#include "env/tempfiles.h"
#include "support/harness.h"
#include "support/piped_console.h"

namespace qex::test {

inline mode_t file_mode(const std::string& name) {
  struct stat st {};
  EXPECT_EQ(::stat(name.c_str(), &st), 0) << name;
  return st.st_mode & 07777;
}

// Runs body in a forked child and returns its exit status (body's result), so that
// process-wide changes (resource limits, user id, standard streams) stay in the child.
inline int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int result = body();
    std::fflush(nullptr);
    ::_exit(result);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class scratch_dir_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qfXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    ::chmod(m_dir.c_str(), 0755);
    ASSERT_EQ(::getcwd(m_old_cwd, sizeof m_old_cwd), m_old_cwd);
    ASSERT_EQ(::chdir(m_dir.c_str()), 0);
    tempfiles_reset();
    prompts_reset();
    mutable_settings() = settings_state{};
    m_messages.reset(std::tmpfile());
    m_saved_stream = run.message_stream;
    run.message_stream = m_messages.get();
    ::unsetenv("QEXPATH");
  }
  void TearDown() override {
    m_console.reset();
    remove_all_temps();
    tempfiles_reset();
    run.message_stream = m_saved_stream;
    ASSERT_EQ(::chdir(m_old_cwd), 0);
    const std::string cmd = "rm -rf '" + m_dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Everything printed on the message stream since the last call.
  std::string messages() {
    std::fflush(m_messages.get());
    std::rewind(m_messages.get());
    std::string s;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m_messages.get())) != 0) {
      s.append(buf, n);
    }
    m_messages.reset(std::tmpfile());
    run.message_stream = m_messages.get();
    return s;
  }
  // What the console will answer: the keys of these lines, then the end of input.
  void type_lines(const std::string& text) {
    m_console.reset();
    m_console.emplace(text);
  }
  // The temporary names that exist in the directory.
  std::vector<std::string> temp_files_on_disk(const std::string& dir = ".") {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/qextemp.$%02d", dir.c_str(), i);
      if (path_exists(name)) {
        out.push_back(name);
      }
    }
    return out;
  }

  std::string m_dir;
  char m_old_cwd[4096] = {};
  file_ptr m_messages;
  std::FILE* m_saved_stream = nullptr;
  std::optional<piped_console> m_console;
};

}  // namespace qex::test
