#pragma once
// Key usage attributes: what a key may be used for and until when, as its user ID's
// final parenthesised group (SIGN, ENCR, EXPIRE:yyyy-mm-dd) and its stored validity say,
// and the warnings and question before a public key that is not fully certified is used.

#include <cstdint>
#include <optional>
#include <string>

namespace qex {

// Results of check_key_usage.
constexpr int KEY_USE_ANY = 0;         // no usage word, or both
constexpr int KEY_USE_ENCR = 1;        // encryption only
constexpr int KEY_USE_SIGN = 2;        // signing only
constexpr int KEY_NOT_YET_VALID = -2;  // reference time before the creation time
constexpr int KEY_EXPIRED = -3;        // beyond the validity period, or EXPIRE before creation

constexpr std::uint32_t SECONDS_PER_DAY = 86400;

// The trust byte bit after a user ID: the user chose to use the key although the user ID
// is not fully certified.
constexpr std::uint8_t USER_APPROVED = 0x80;

// User IDs of our certification authority start with this local part and at sign
// (compared case-sensitively with the first six characters); with no final group, the
// whole text of such a user ID carries options.
constexpr char CA_USERID_PREFIX[] = "certs@";
static_assert(sizeof CA_USERID_PREFIX - 1 == 6);

// The options text of a user ID (terminated text), or none: the final parenthesised
// group without its opening "(" (nested groups balanced), else the whole text for a
// user ID starting with CA_USERID_PREFIX.
[[nodiscard]] std::optional<std::string> userid_options_text(const std::string& userid);

// Verdict for a key. userid: length-prefixed as read from a ring, or null (no options).
// reference_time: none means clock_now. creation_time: none evaluates only the usage
// words. validity: stored validity days in, or null; when a creation time is given and
// the stored validity is 0, the period derived from an EXPIRE option is written back.
[[nodiscard]] int check_key_usage(const std::uint8_t* userid,
                                  std::optional<std::uint32_t> reference_time,
                                  std::optional<std::uint32_t> creation_time,
                                  std::uint16_t* validity);

enum class usage_swap { SIGN_TO_ENCR, ENCR_TO_SIGN };

// On a length-prefixed user ID buffer: replaces the first occurrence of the word to
// replace by the other word and cuts the text right after it. false when the word does
// not occur (buffer unchanged).
[[nodiscard]] bool swap_usage_word(std::uint8_t* userid, usage_swap direction);

// Before a public key is used: warns about a revoked or not fully certified key and,
// interactively, asks; a yes is remembered in the user ID's trust packet (rewritten in
// place). userid: the length-prefixed text that selected the key. checking_signature:
// only warn, never ask. 0 go on; -1 refuse; 1 (only when checking a signature) revoked.
[[nodiscard]] int confirm_key_validity(const std::string& ring_name, std::uint32_t key_position,
                                       const std::uint8_t* userid, bool checking_signature);

}  // namespace qex
