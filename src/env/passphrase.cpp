/*
 * Prompts for a pass phrase on the message stream, reads it into stack buffers and hands its bytes
 * to MD5, so that the caller receives a digest and not the text.
 */
#include "env/passphrase.h"

#include <cstdio>
#include <cstring>

#include "crypto/md5.h"
#include "crypto/random.h"
#include "env/keyboard.h"

#include "base/process_state.h"
#include "base/raii.h"
#include "base/translate.h"

namespace qex {

void hash_pass_phrase(const char* text, std::size_t length, std::span<std::uint8_t, 16> out) {
  wiped<md5_context> ctx;
  md5_init(*ctx);
  md5_update(*ctx, text, length);
  md5_final(out.data(), *ctx);
}

int ask_pass_phrase(std::span<std::uint8_t, 16> out, int mode) {
  // This overrides PASS_CONFIRM as well, so a new pass phrase is then typed once and not compared
  // with a second entry.
  if (settings.showpass) {
    mode = PASS_ECHO;
  }
  wiped<char[256]> first;
  wiped<char[256]> second;
  for (;;) {
    msgf("\nEnter pass phrase: ");
    std::fflush(run.message_stream);
    read_keyboard_line(*first, MAX_PASS_PHRASE, mode == PASS_ECHO);
    // Relies on the order of the mode values: PASS_ECHO and PASS_ONCE both lie below PASS_CONFIRM
    // and need no second entry.
    if (mode < PASS_CONFIRM) {
      break;
    }
    msgf("\nEnter same pass phrase again: ");
    std::fflush(run.message_stream);
    read_keyboard_line(*second, MAX_PASS_PHRASE, false);
    if (std::strcmp(*first, *second) == 0) {
      break;
    }
    msgf("\n\aError: Pass phrases were different.  Try again.");
    wipe(*second, sizeof *second);
  }
  // The unechoed line end left the cursor on the prompt line.
  if (mode != PASS_ECHO && (run.opt_pipe || settings.quiet_mode)) {
    std::fputc('\n', run.message_stream);
  }
  const std::size_t length = std::strlen(*first);
  // Two empty entries agree as well, so an empty line also gets the user out of PASS_CONFIRM.
  if (length == 0) {
    return 0;
  }
  hash_pass_phrase(*first, length, out);
  return 1;
}

}  // namespace qex
