#pragma once
// The trust bytes of a public ring: the byte of the trust packet after a key (owner
// trust), after a user ID (validity) and after a certification (signature trust), and
// the names and sentences they are shown with.

#include <cstdint>

#include "keys/lookup.h"
#include "keys/usage.h"

namespace qex {

// After a key packet. Bits 0..2 hold the owner trust; TRUST_DISABLED (0x20, keys/lookup)
// marks a disabled key.
constexpr std::uint8_t OWNER_TRUST_MASK = 0x07;
constexpr std::uint8_t TRUST_AXIOMATIC = 0x80;

// Owner trust values (3 and 4 are unused).
constexpr int OWNER_UNDEFINED = 0;
constexpr int OWNER_UNKNOWN = 1;
constexpr int OWNER_UNTRUSTED = 2;
constexpr int OWNER_MARGINAL = 5;
constexpr int OWNER_COMPLETE = 6;
constexpr int OWNER_ULTIMATE = 7;

// After a user ID packet. Bits 0..1 hold the validity; USER_APPROVED (0x80, keys/usage)
// records that the user chose to use the key anyway.
constexpr std::uint8_t VALIDITY_MASK = 0x03;
constexpr int VALIDITY_UNKNOWN = 0;
constexpr int VALIDITY_UNTRUSTED = 1;
constexpr int VALIDITY_MARGINAL = 2;
constexpr int VALIDITY_COMPLETE = 3;

// After a certification. Bits 0..2 hold the trust value: the signer's owner trust as
// traced, 2 for a certification never verified, 0 when not reached.
constexpr std::uint8_t SIG_TRUST_MASK = 0x07;
constexpr std::uint8_t SIG_CHECKED = 0x40;
constexpr std::uint8_t ON_CHAIN = 0x80;

// The bytes a newly generated own key gets after its key and its user ID.
constexpr std::uint8_t NEW_OWN_KEY_TRUST = TRUST_AXIOMATIC | OWNER_ULTIMATE;  // 0x87
constexpr std::uint8_t NEW_OWN_USERID_TRUST = VALIDITY_COMPLETE;              // 0x03

// The bits maintenance owns in each kind of trust byte; the others are kept.
constexpr std::uint8_t KEY_TRUST_MAINT_MASK = TRUST_AXIOMATIC | OWNER_TRUST_MASK;  // 0x87
constexpr std::uint8_t USERID_TRUST_MAINT_MASK = VALIDITY_MASK;                    // 0x03
constexpr std::uint8_t SIG_TRUST_MAINT_MASK = ON_CHAIN | SIG_TRUST_MASK;           // 0x87

// Names of owner trust values 0..7 and validity values 0..3, translated.
[[nodiscard]] const char* owner_trust_name(int value);
[[nodiscard]] const char* validity_name(int value);
// The widest translated name of each table (the trust listing's column widths).
[[nodiscard]] int owner_trust_name_width();
[[nodiscard]] int validity_name_width();

}  // namespace qex
