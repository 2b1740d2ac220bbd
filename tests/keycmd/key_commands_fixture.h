#pragma once
// In-process runs of the key commands on rings in a scratch directory: the settings
// pointed at the scratch rings, answers typed through a piped console, and rings shown
// as one line of their packets so that an expectation reads like the ring:
//
//   "pub(carol) 00 uid(Carol) 00 sig10(alice) 40 pub(alice) 87 uid(Alice) 03"
//
// (a key by the short name of its key, a user ID by its text, a certification by its
// class and the short name of its signer, a trust packet by its byte).

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process_state.h"
#include "env/passphrase.h"
#include "env/paths.h"
#include "env/tempfiles.h"
#include "support/piped_console.h"
#include "support/ring_builder.h"
#include "support/ring_packets.h"
#include "support/scratch.h"
#include "support/test_keys.h"

namespace qex::test {

class key_commands_test : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    m_saved = settings;
    mutable_settings().pubring = path("pubring.qex");
    mutable_settings().secring = path("secring.qex");
    mutable_settings().batchmode = true;
    mutable_settings().force = false;
    mutable_settings().interactive = false;
    mutable_settings().quiet_mode = false;
    mutable_settings().verbose_mode = false;
    mutable_settings().autosign = true;
    run.opt_pipe = false;
    run.my_user_id.clear();
    set_temp_dir(path(""));
    set_output_dir("");
  }
  void TearDown() override {
    remove_all_temps();
    run.env_pass_list.clear();
    run.arg_pass_list.clear();
    mutable_settings() = m_saved;
    set_temp_dir("");
    set_output_dir("");
    scratch_test::TearDown();
  }

  // A key known to the ring pictures by its short name.
  test_key known(const std::string& name, const std::string& userid, std::uint32_t created = 0) {
    test_key k = make_key(512, userid, created);
    const key_id id = id_of(k);
    m_names[std::string(id.begin(), id.end())] = name;
    return k;
  }

  static std::string pass_of(const test_key& k) { return "pass of " + k.userid; }
  static void remember(const test_key& k) {
    pass_hash_entry entry;
    const std::string pass = pass_of(k);
    hash_pass_phrase(pass.data(), pass.size(), entry.hash);
    run.env_pass_list.insert(run.env_pass_list.begin(), entry);
  }

  // The packets of a ring file in one line.
  std::string picture(const std::string& file) const {
    std::string line;
    for (const ring_packet& p : ring_packets(read_string(file))) {
      if (!line.empty()) {
        line += ' ';
      }
      if (p.tag == 0x99 || p.tag == 0x95) {
        line += (p.tag == 0x99 ? "pub(" : "sec(") + name_of(public_key_of(p).key_id) + ")";
      } else if (p.tag == 0xB4) {
        line += "uid(" + p.body + ")";
      } else if (p.tag == 0xB0 && p.body.size() == 1) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<std::uint8_t>(p.body[0]));
        line += hex;
      } else if (((p.tag >> 2) & 0x0f) == 2) {
        const signature_fields s = signature_of(p);
        char cls[3];
        std::snprintf(cls, sizeof cls, "%02X", s.sig_class);
        line += std::string("sig") + cls + "(" + name_of(s.signer) + ")";
      } else {
        line += "?";
      }
    }
    return line;
  }
  std::string pub() const { return picture(settings.pubring); }
  std::string sec() const { return picture(settings.secring); }

  // No file of the temporary form is left in the scratch directory.
  void expect_no_temps() {
    for (const auto& e : std::filesystem::directory_iterator(path(""))) {
      EXPECT_FALSE(looks_like_temp_name(e.path().filename().string())) << e.path();
    }
  }

 private:
  std::string name_of(const std::string& id) const {
    const auto it = m_names.find(id);
    return it != m_names.end() ? it->second : "?";
  }

  settings_state m_saved;
  std::map<std::string, std::string> m_names;
};

}  // namespace qex::test
