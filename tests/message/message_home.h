#pragma once
// A scratch home for the in-process tests of the public-key operations: the scratch
// directory with the message stream caught (scratch.h), its own rings and seed file,
// and batch mode, so that no question is ever asked.

#include <string>

#include <gtest/gtest.h>

#include "base/process_state.h"
#include "env/tempfiles.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace qex::test {

class message_home : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    m_saved_settings = settings;
    mutable_settings().pubring = file("pubring.qex");
    mutable_settings().secring = file("secring.qex");
    mutable_settings().randseed = file("randseed.bin");
    mutable_settings().batchmode = true;
    mutable_settings().quiet_mode = false;
    mutable_settings().verbose_mode = false;
    mutable_settings().encrypttoself = false;
    mutable_settings().myetsid.clear();
    write_seed_file(settings.randseed);
    run.signature_seen = false;
    run.file_args.clear();
    // Temporary files go to this home, whatever an earlier test left as the TMP directory.
    set_temp_dir(path(""));
    set_output_dir(file("out"));
  }

  void TearDown() override {
    remove_all_temps();
    set_temp_dir("");
    mutable_settings() = m_saved_settings;
    scratch_test::TearDown();
  }

  std::string file(const std::string& name) const { return path(name); }

 private:
  settings_state m_saved_settings;
};

}  // namespace qex::test
