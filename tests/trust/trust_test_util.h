#pragma once
// Shared pieces of the trust tests: a scratch directory with the rings named in the
// settings, and a reading of a ring's trust bytes by user ID and by certification,
// made from the packets alone.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "keys/keyring.h"
#include "support/ring_builder.h"
#include "support/scratch.h"

namespace qex::test {

// The trust bytes of a ring as its packets hold them.
struct ring_trust {
  std::map<std::string, int> key;                  // by the key's first user ID
  std::map<std::string, int> userid;               // by user ID
  std::vector<std::pair<std::string, int>> certs;  // "signer ID text -> user ID", in order
};

inline std::string id_text(const key_id& id) {
  char text[9];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", id[4], id[5], id[6], id[7]);
  return text;
}

inline ring_trust read_ring_trust(const std::string& path) {
  ring_trust t;
  const std::vector<raw_packet> packets = split_packets(read_string(path));
  std::string uid;
  int key_byte = -1;
  bool key_named = false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const raw_packet& p = packets[i];
    const bool trusted = i + 1 < packets.size() && packets[i + 1].tag == 0xB0;
    const int byte = trusted ? static_cast<std::uint8_t>(packets[i + 1].body[0]) : -1;
    if (p.tag == 0x99) {
      key_named = false;
      key_byte = byte;
      uid.clear();
    } else if (p.tag == 0xB4) {
      uid = p.body;
      if (!key_named) {
        key_named = true;
        t.key[uid] = key_byte;
      }
      t.userid[uid] = byte;
    } else if ((p.tag & 0x7C) == 0x08 && !uid.empty()) {
      key_id signer{};
      for (std::size_t k = 0; k < 8 && 7 + k < p.body.size(); ++k) {
        signer[k] = static_cast<std::uint8_t>(p.body[7 + k]);
      }
      t.certs.emplace_back(id_text(signer) + " -> " + uid, byte);
    }
  }
  return t;
}

// A scratch directory whose rings the settings name, in batch mode, messages captured.
class trust_test : public scratch_test {
 protected:
  void SetUp() override {
    scratch_test::SetUp();
    m_saved = settings;
    mutable_settings().pubring = path("pubring.qex");
    mutable_settings().secring = path("secring.qex");
    mutable_settings().bakring.clear();
    mutable_settings().batchmode = true;
    mutable_settings().verbose_mode = false;
    mutable_settings().quiet_mode = false;
    run.opt_display_only = false;
    run.opt_pipe = false;
    write_string(settings.secring, "");
  }
  void TearDown() override {
    mutable_settings() = m_saved;
    scratch_test::TearDown();
  }
  std::string pubring() const { return settings.pubring; }

 private:
  settings_state m_saved;
};

}  // namespace qex::test
