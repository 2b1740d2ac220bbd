/*
 * Turns the low bits of a trust byte into a translated word, and measures the longest such word so
 * that a listing can line up its columns.
 */
#include "trust/trust_bytes.h"

#include <algorithm>
#include <cstring>

#include "base/translate.h"

namespace qex {

namespace {

const char* const OWNER_TRUST_NAMES[8] = {"undefined", "unknown",  "untrusted", "<3>",
                                          "<4>",       "marginal", "complete",  "ultimate"};
const char* const VALIDITY_NAMES[4] = {"undefined", "untrusted", "marginal", "complete"};

template <std::size_t N>
int widest(const char* const (&names)[N]) {
  std::size_t width = 0;
  for (const char* name : names) {
    width = std::max(width, std::strlen(translate(name)));
  }
  return static_cast<int>(width);
}

}  // namespace

// The mask keeps the index inside the table, so a whole trust byte may be passed: 0x87 gives 7,
// "ultimate".
const char* owner_trust_name(int value) {
  return translate(OWNER_TRUST_NAMES[value & OWNER_TRUST_MASK]);
}

const char* validity_name(int value) {
  return translate(VALIDITY_NAMES[value & VALIDITY_MASK]);
}

int owner_trust_name_width() {
  return widest(OWNER_TRUST_NAMES);
}

int validity_name_width() {
  return widest(VALIDITY_NAMES);
}

}  // namespace qex
