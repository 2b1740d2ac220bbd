/*
 * Decides whether a key may be used, for what and until when, from the options written in its user
 * ID and from stored validity days. check_key_usage extracts the options text, settles the time
 * limits first and only then looks at the usage words. Separately, confirm_key_validity reads the
 * trust byte behind the user ID on the ring, refuses or warns, and may ask the user. A yes is
 * written back into that byte, so later runs repeat the warning but not the question.
 */
#include "keys/usage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/printable.h"
#include "base/process_state.h"
#include "base/translate.h"
#include "env/prompts.h"
#include "env/textcopy.h"
#include "keys/keyring.h"
#include "keys/listing.h"
#include "keys/lookup.h"
#include "platform/clock.h"

namespace qex {

namespace {

// One "%d" field as the C library would scan it (leading blanks, optional sign, digits),
// but refusing values outside int instead of leaving them undefined.
bool scan_int(const char*& p, int& value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(p, &end, 10);
  // end == p means that no digits were found. On failure neither p nor value changes.
  if (end == p || errno == ERANGE || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(v);
  p = end;
  return true;
}

// The instant of 00:00:00 local standard time on the EXPIRE date in the options text, or
// none when there is no complete option or the date is outside the 32-bit time range.
std::optional<std::uint32_t> expire_instant(const std::string& options) {
  const auto at = options.find("EXPIRE:");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const char* p = options.c_str() + at + 7;
  int year = 0;
  int month = 0;
  int day = 0;
  // Each scan_int leaves p on the character after the number, which must be the hyphen. The chain
  // stops at the first mismatch, so p is never read beyond the terminator.
  if (!scan_int(p, year) || *p++ != '-' || !scan_int(p, month) || *p++ != '-' ||
      !scan_int(p, day)) {
    return std::nullopt;
  }
  // Keeps the subtractions of 1900 and 1 below from overflowing int.
  if (year < std::numeric_limits<int>::min() + 1900 ||
      month < std::numeric_limits<int>::min() + 1) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = 0;
  errno = 0;
  // mktime carries fields that are out of range into the next unit instead of refusing them, so
  // 2030-02-30 counts as 2 March 2030.
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) {
    return std::nullopt;
  }
  if (t < 0 || static_cast<long long>(t) > 0xFFFFFFFFLL) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(t);
}

}  // namespace

// Scans backwards from a final ")" and stops where the nesting level returns to 0. "x (a(b))" goes
// to level 2, drops to 1 at the inner "(" and to 0 at the outer one, giving "a(b))" with the
// closing parenthesis kept. Unbalanced text falls through to the prefix test.
std::optional<std::string> userid_options_text(const std::string& userid) {
  const std::size_t len = userid.size();
  if (len > 0 && userid[len - 1] == ')') {
    int level = 0;
    // The first character is never taken as the opening parenthesis.
    for (std::size_t i = len - 1; i > 0; --i) {
      if (userid[i] == ')') {
        ++level;
      } else if (userid[i] == '(') {
        --level;
        if (level == 0) {
          return userid.substr(i + 1);
        }
      }
    }
  }
  if (userid.compare(0, 6, CA_USERID_PREFIX) == 0) {
    return userid;
  }
  return std::nullopt;
}

int check_key_usage(const std::uint8_t* userid, std::optional<std::uint32_t> reference_time,
                    std::optional<std::uint32_t> creation_time, std::uint16_t* validity) {
  const std::uint32_t now = reference_time ? *reference_time : clock_now();
  std::uint32_t days = validity != nullptr ? *validity : 0;
  std::optional<std::string> options;
  if (userid != nullptr) {
    options = userid_options_text(userid_text(userid));
  }

  if (creation_time) {
    const std::uint32_t created = *creation_time;
    // A stored validity other than 0 takes precedence over EXPIRE. The derived period is rounded
    // up to whole days: an instant 820800 seconds (9.5 days) after creation gives 9 + 1 = 10 days,
    // so the key does not end before the EXPIRE instant unless the 16-bit limit cuts the period.
    if (options && days == 0) {
      if (const auto instant = expire_instant(*options)) {
        if (*instant < created) {
          return KEY_EXPIRED;
        }
        // A period beyond what the 16-bit field holds is kept at its largest value
        // rather than wrapped round to a short one.
        days = std::min<std::uint32_t>((*instant - created) / SECONDS_PER_DAY + 1, 0xFFFF);
        if (validity != nullptr) {
          *validity = static_cast<std::uint16_t>(days);
        }
      }
    }
    // Both time tests are strict, so a key is valid in the second of its creation and still valid
    // in the last second of its period. A days value of 0 means no limit.
    if (now < created) {
      return KEY_NOT_YET_VALID;
    }
    // Computed in 64 bits so that an end beyond 2106 does not wrap into the past.
    if (days != 0 &&
        static_cast<std::uint64_t>(created) + std::uint64_t{days} * SECONDS_PER_DAY < now) {
      return KEY_EXPIRED;
    }
  }

  // The words are found anywhere in the options, in capitals only. Having both counts the same as
  // having neither.
  const bool encr = options && options->find("ENCR") != std::string::npos;
  const bool sign = options && options->find("SIGN") != std::string::npos;
  if (encr && !sign) {
    return KEY_USE_ENCR;
  }
  if (sign && !encr) {
    return KEY_USE_SIGN;
  }
  return KEY_USE_ANY;
}

bool swap_usage_word(std::uint8_t* userid, usage_swap direction) {
  const char* from = direction == usage_swap::SIGN_TO_ENCR ? "SIGN" : "ENCR";
  const char* to = direction == usage_swap::SIGN_TO_ENCR ? "ENCR" : "SIGN";
  const std::string text = userid_text(userid);
  const auto at = text.find(from);
  if (at == std::string::npos) {
    return false;
  }
  // Byte 0 holds the length, so text offset at lies at buffer offset 1 + at. For "K (SIGN)" at is
  // 3, and the new length of 3 + 4 = 7 leaves "K (ENCR". Both words have four letters, so nothing
  // has to move.
  std::memcpy(userid + 1 + at, to, 4);
  userid[0] = static_cast<std::uint8_t>(at + 4);
  return true;
}

}  // namespace qex

namespace qex {

int confirm_key_validity(const std::string& ring_name, std::uint32_t key_position,
                         const std::uint8_t* userid, bool checking_signature) {
  const std::string selecting = userid_text(userid);
  std::uint32_t uid_position = 0;
  std::uint16_t uid_length = 0;
  std::uint8_t trust = 0;
  bool trust_read = false;
  file_ptr ring(std::fopen(ring_name.c_str(), "rb"));
  if (!ring) {
    msgf_errno(errno, "\n\aCan't open key ring file '%s'\n", ring_name.c_str());
    return -1;
  }
  if (find_userid_in_key(ring_name, key_position, selecting, &uid_position, &uid_length, false) ==
      0) {
    // The trust packet is expected directly behind the user ID packet. If it can't be read, trust
    // stays 0 and the key gets the warning for the lowest validity.
    std::fseek(ring.get(), static_cast<long>(uid_position + uid_length), SEEK_SET);
    trust_read = get_trust_packet(ring.get(), &trust) == 0;
    if (!trust_read) {
      trust = 0;
    }
  }
  const int validity = trust & 0x03;
  // Reading the trust packet moved the stream, so it goes back to the key before the compromise
  // check. That check comes ahead of the validity test because even a fully certified key must be
  // stopped once revoked.
  std::fseek(ring.get(), static_cast<long>(key_position), SEEK_SET);
  // A compromise slot that cannot be read counts as revoked.
  if (key_has_compromise_cert(ring.get()) != 0) {
    msgf("\n");
    (void)display_key(ring.get(), static_cast<long>(key_position), 0);
    msgf(
        "\a\nWARNING:  This key has been revoked by its owner,\n"
        "possibly because the secret key was compromised.\n");
    if (checking_signature) {
      msgf("This could mean that this signature is a forgery.\n");
      return 1;
    }
    msgf("You cannot use this revoked key.\n");
    return -1;
  }
  // Closed here because the same file may be reopened for writing below.
  ring.reset();
  // Validity 3 is full certification and needs neither warning nor question.
  if (validity == 3) {
    return 0;
  }
  if (validity == 0) {
    msgf(
        "\a\nWARNING:  Because this public key is not certified with a trusted\n"
        "signature, it is not known with high confidence that this public key\n"
        "actually belongs to: \"%s\".\n",
        printable(selecting).c_str());
  } else if (validity == 1) {
    msgf("\a\nWARNING:  This public key is not trusted to actually belong to:\n\"%s\".\n",
         printable(selecting).c_str());
  } else {
    msgf(
        "\a\nWARNING:  Because this public key is not certified with enough trusted\n"
        "signatures, it is not known with high confidence that this public key\n"
        "actually belongs to: \"%s\".\n",
        printable(selecting).c_str());
  }
  const bool approved = (trust & USER_APPROVED) != 0;
  if (approved) {
    msgf("But you previously approved using this public key anyway.\n");
  }
  // The warning has been shown by now. Pipe and batch runs go on without a question, as do
  // signature checks and keys approved earlier.
  if (run.opt_pipe || settings.batchmode || checking_signature || approved) {
    return 0;
  }
  msgf("\nAre you sure you want to use this public key (y/N)? ");
  if (!ask_yes_no('n')) {
    return -1;
  }
  if (trust_read) {
    // Only the one trust byte changes; the packet is checked to still stand there.
    file_ptr update(std::fopen(ring_name.c_str(), "r+b"));
    std::uint8_t packet[3] = {};
    const long at = static_cast<long>(uid_position + uid_length);
    // The three bytes are tag, length and trust value, and the length must be 1. The second fseek
    // returns to the value at offset 2, and C also requires a reposition between reading and
    // writing the same stream.
    if (update && std::fseek(update.get(), at, SEEK_SET) == 0 &&
        std::fread(packet, 1, 3, update.get()) == 3 && packet[0] == TAG_TRUST && packet[1] == 1 &&
        std::fseek(update.get(), at + 2, SEEK_SET) == 0) {
      // Setting only the top bit keeps the validity bits: 0x01 becomes 0x81. If the update fails,
      // the yes still holds for this call.
      std::fputc(packet[2] | USER_APPROVED, update.get());
      (void)check_write_error(update.get());
    }
  }
  return 0;
}

}  // namespace qex
