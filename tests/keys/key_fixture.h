#pragma once
// Shared pieces of the key tests: the fixed RSA keys of data/keys.txt (computed by
// data/make_test_keys.py), ring files assembled in a scratch directory, and the message
// stream captured into a string.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process_state.h"
#include "crypto/mpi.h"
#include "keys/keyring.h"

namespace qex::test {

using bytes = std::vector<std::uint8_t>;

struct rsa_key {
  big_integer n{}, e{}, d{}, p{}, q{}, u{};
};

inline std::string data_path(const std::string& name) {
  // The key tests and the trust tests share the key data.
  return std::string(QEX_TEST_DATA_DIR) + "/../keys/data/" + name;
}

inline bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A hex number as an integer (at the largest precision, which is left set).
inline big_integer from_hex(const std::string& hex) {
  std::string h = hex.size() % 2 != 0 ? "0" + hex : hex;
  bytes value;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    value.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  while (!value.empty() && value.front() == 0) {
    value.erase(value.begin());
  }
  std::size_t bits = value.empty() ? 0 : value.size() * 8;
  for (std::uint8_t top = value.empty() ? 0 : value.front(); bits > 0 && (top & 0x80) == 0;
       top = static_cast<std::uint8_t>(top << 1)) {
    --bits;
  }
  bytes ext{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  ext.insert(ext.end(), value.begin(), value.end());
  const precision_guard precision(max_units);
  big_integer x{};
  EXPECT_GE(big_from_external(x.data(), ext.data()), 0);
  return x;
}

inline const std::map<std::string, rsa_key>& test_keys() {
  static const std::map<std::string, rsa_key> keys = [] {
    std::map<std::string, rsa_key> m;
    std::ifstream in(data_path("keys.txt"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, n, e, d, p, q, u;
      fields >> name >> n >> e >> d >> p >> q >> u;
      m[name] = {from_hex(n), from_hex(e), from_hex(d), from_hex(p), from_hex(q), from_hex(u)};
    }
    return m;
  }();
  return keys;
}

inline const rsa_key& key(const std::string& name) {
  const auto& keys = test_keys();
  const auto it = keys.find(name);
  EXPECT_NE(it, keys.end()) << name;
  return it->second;
}

// A length-prefixed user ID buffer.
struct uid_buffer {
  std::uint8_t b[USERID_BUFFER_SIZE] = {};
  uid_buffer() = default;
  explicit uid_buffer(const std::string& text) { set_userid(b, text); }
  std::uint8_t* get() { return b; }
  std::string text() const { return userid_text(b); }
};

// A scratch directory removed at the end, and the message stream captured while alive.
class scratch_dir {
 public:
  scratch_dir() {
    char tmpl[] = "/tmp/qkXXXXXX";
    m_path = mkdtemp(tmpl);
    m_capture = std::tmpfile();
    m_saved = run.message_stream;
    run.message_stream = m_capture;
  }
  ~scratch_dir() {
    run.message_stream = m_saved;
    std::fclose(m_capture);
    std::filesystem::remove_all(m_path);
  }
  std::string file(const std::string& name) const { return m_path + "/" + name; }
  // Everything printed on the message stream since the last call.
  std::string messages() {
    std::fflush(m_capture);
    std::string out;
    std::rewind(m_capture);
    for (int c; (c = std::fgetc(m_capture)) != EOF;) {
      out.push_back(static_cast<char>(c));
    }
    std::fclose(m_capture);
    m_capture = std::tmpfile();
    run.message_stream = m_capture;
    return out;
  }

 private:
  std::string m_path;
  std::FILE* m_capture = nullptr;
  std::FILE* m_saved = nullptr;
};

// Raw packets for rings assembled by hand.
inline bytes trust_packet(std::uint8_t t) {
  return {0xB0, 1, t};
}
inline bytes userid_packet(const std::string& text) {
  bytes b{0xB4, static_cast<std::uint8_t>(text.size())};
  for (char c : text) {
    b.push_back(static_cast<std::uint8_t>(c));
  }
  return b;
}
// A certification body as the ring readers see it: version, mdlen 5, class, time,
// signer, algorithms, check bytes and a small integer.
inline bytes signature_packet(std::uint8_t sig_class, std::uint32_t time, const unit* signer_n,
                              std::uint8_t tag = 0x89) {
  bytes body{3,
             5,
             sig_class,
             static_cast<std::uint8_t>(time >> 24),
             static_cast<std::uint8_t>(time >> 16),
             static_cast<std::uint8_t>(time >> 8),
             static_cast<std::uint8_t>(time)};
  const key_id id = key_id_from_modulus(signer_n);
  body.insert(body.end(), id.begin(), id.end());
  body.insert(body.end(), {1, 1, 0xAB, 0xCD, 0, 8, 0xFF});
  bytes p{tag};
  const int form = tag & 3;
  const std::size_t len = body.size();
  if (form == 0) {
    p.push_back(static_cast<std::uint8_t>(len));
  } else if (form == 1) {
    p.insert(p.end(), {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  } else {
    p.insert(p.end(), {0, 0, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  }
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

inline void append(bytes& to, const bytes& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The public key file save_key_to_file writes for the named test key.
inline bytes public_key_file(scratch_dir& dir, const std::string& name, const std::string& uid,
                             std::uint32_t time = 700000000, std::uint16_t validity = 0) {
  const rsa_key& k = key(name);
  uid_buffer u(uid);
  const std::string path = dir.file("written-key.qex");
  EXPECT_EQ(save_key_to_file(path, nullptr, time, validity, u.get(), k.n.data(), k.e.data(),
                             nullptr, nullptr, nullptr, nullptr),
            0);
  return read_file(path);
}

}  // namespace qex::test
