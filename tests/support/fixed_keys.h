#pragma once
// The fixed RSA keys of tests/keys/data/keys.txt (computed there by make_test_keys.py),
// as keys the ring builder can sign with, for tests whose expected output names their
// key IDs: alice E25F1073, bob F433D91B, carol 8F8E40A9, dave 38FFFFAD (512 bits each).

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crypto/mpi.h"
#include "support/test_keys.h"

#ifndef QEX_TEST_DATA_DIR
#error "QEX_TEST_DATA_DIR must name the test's source folder"
#endif

namespace qex::test {

// A hex number as an integer (at the largest precision, which is left set).
inline big_integer integer_from_hex(const std::string& hex) {
  const std::string h = hex.size() % 2 != 0 ? "0" + hex : hex;
  std::vector<std::uint8_t> value;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    value.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  while (!value.empty() && value.front() == 0) {
    value.erase(value.begin());
  }
  std::size_t bits = value.size() * 8;
  for (std::uint8_t top = value.empty() ? 0 : value.front(); bits > 0 && (top & 0x80) == 0;
       top = static_cast<std::uint8_t>(top << 1)) {
    --bits;
  }
  std::vector<std::uint8_t> ext{static_cast<std::uint8_t>(bits >> 8),
                                static_cast<std::uint8_t>(bits)};
  ext.insert(ext.end(), value.begin(), value.end());
  precision_guard::set_for_caller(max_units);
  big_integer x{};
  EXPECT_GE(big_from_external(x.data(), ext.data()), 0);
  return x;
}

inline test_key fixed_key(const std::string& name, const std::string& userid, std::uint32_t created,
                          std::uint16_t validity = 0) {
  std::ifstream in(std::string(QEX_TEST_DATA_DIR) + "/../keys/data/keys.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string who, n, e, d, p, q, u;
    fields >> who >> n >> e >> d >> p >> q >> u;
    if (who != name) {
      continue;
    }
    test_key k;
    k.n = integer_from_hex(n);
    k.e = integer_from_hex(e);
    k.d = integer_from_hex(d);
    k.p = integer_from_hex(p);
    k.q = integer_from_hex(q);
    k.u = integer_from_hex(u);
    k.userid = userid;
    k.created = created;
    k.validity = validity;
    return k;
  }
  ADD_FAILURE() << "no fixed key " << name;
  return {};
}

}  // namespace qex::test
