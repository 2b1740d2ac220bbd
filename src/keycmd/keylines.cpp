/*
 * Formats keys for the message stream and keeps no state of its own. One check_key_usage result
 * picks both the date marker and the usage words on the attribute line. Each further user ID is
 * padded to the same column as the first.
 */
#include "keycmd/keylines.h"

#include <cstdio>
#include <string>

#include "base/process_state.h"
#include "base/translate.h"
#include "keys/listing.h"
#include "keys/usage.h"

namespace qex {

namespace {

// Column 30, where user IDs start.
constexpr int USERID_COLUMN = 30;

}  // namespace

void print_key_line(const key_line& key, const std::uint8_t* userid) {
  std::FILE* out = run.message_stream;
  std::uint16_t validity = key.validity;
  // The check gets a copy of the stored days and may change it, as for an EXPIRE option in the
  // user ID; the attribute line uses the copy.
  const int usage =
      key.readable ? check_key_usage(userid, std::nullopt, key.created, &validity) : KEY_USE_ANY;
  if (key.tag == TAG_PUBLIC_KEY) {
    msgf("pub");
  } else if (key.tag == TAG_SECRET_KEY) {
    msgf("sec");
  } else {
    std::fputs("???", out);
  }
  const char* marker = "  ";
  // The first match wins: a disabled key that has also expired shows "- ", not "> ".
  if (!key.readable) {
    marker = "? ";
  } else if (key.disabled) {
    marker = "- ";
  } else if (usage == KEY_NOT_YET_VALID) {
    marker = "< ";
  } else if (usage == KEY_EXPIRED) {
    marker = "> ";
  }
  std::fputs(marker, out);
  const key_id none{};
  std::fprintf(out, "%4d/%s %s ", static_cast<int>(key.bits),
               key_id_text(key.readable ? key.id : none).data(),
               date_text(key.readable ? key.created : 0).data());
  // The notice takes the user ID's place, so the user ID moves to its own padded line.
  if (key.revoked) {
    msgf("*** KEY REVOKED ***\n");
    std::fprintf(out, "%*s", USERID_COLUMN, "");
  }
  std::fprintf(out, "%s\n", userid_text(userid).c_str());
  if (validity == 0 && usage != KEY_USE_ENCR && usage != KEY_USE_SIGN) {
    return;
  }
  // A key created on 1 January with 31 days shows 1 February.
  if (validity != 0) {
    msgf("           Expire: %s%s",
         date_text(key.created + std::uint32_t{validity} * SECONDS_PER_DAY).data(), " ");
  } else {
    msgf("                    no expire ");
  }
  if (usage == KEY_USE_ENCR) {
    msgf("ENCRyption only\n");
  } else if (usage == KEY_USE_SIGN) {
    msgf("SIGNature only\n");
  } else {
    std::fputc('\n', out);
  }
}

void print_more_userid(const std::uint8_t* userid) {
  std::fprintf(run.message_stream, "%*s%s\n", USERID_COLUMN, "", userid_text(userid).c_str());
}

char cert_level_char(std::uint8_t sig_class) {
  switch (sig_class) {
    case 0x11:
      return '-';
    case 0x12:
      return '+';
    case 0x13:
      return '*';
    // Class 0x10, a certification that claims no level, comes here too.
    default:
      return ' ';
  }
}

}  // namespace qex
