#pragma once
// A scratch home for the in-process tests of the public-key operations: its own rings
// and seed file, batch mode (no question is ever asked), and the message stream caught
// in a file so that a test can look at what the operation reported.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "env/fileio.h"
#include "message/test_keys.h"
#include "process_state.h"

namespace qex::test {

class message_home : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_saved_settings = settings;
    settings.pubring = file("pubring.qex");
    settings.secring = file("secring.qex");
    settings.randseed = file("randseed.bin");
    settings.batchmode = true;
    settings.quiet_mode = false;
    settings.verbose_mode = false;
    settings.encrypttoself = false;
    settings.myetsid.clear();
    write_seed_file(settings.randseed);
    m_saved_stream = run.message_stream;
    m_messages = std::tmpfile();
    run.message_stream = m_messages;
    run.signature_seen = false;
    run.signature_pass = 0;
    run.file_args.clear();
    set_output_dir(file("out"));
  }

  void TearDown() override {
    remove_all_temps();
    run.message_stream = m_saved_stream;
    if (m_messages != nullptr) {
      std::fclose(m_messages);
    }
    settings = m_saved_settings;
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  std::string file(const std::string& name) const { return m_dir + "/" + name; }

  // Everything reported since the last call.
  std::string messages() {
    std::fflush(m_messages);
    const long end = std::ftell(m_messages);
    std::string text(static_cast<std::size_t>(end - m_read), '\0');
    std::fseek(m_messages, m_read, SEEK_SET);
    const std::size_t got = std::fread(text.data(), 1, text.size(), m_messages);
    text.resize(got);
    std::fseek(m_messages, 0, SEEK_END);
    m_read = end;
    return text;
  }

  std::string m_dir;

 private:
  settings_state m_saved_settings;
  std::FILE* m_saved_stream = nullptr;
  std::FILE* m_messages = nullptr;
  long m_read = 0;
};

}  // namespace qex::test
