/*
 * Carries out one key command, chosen by its letter, on the positional arguments in run.file_args.
 * Each case works out its user ID, ring and any key file, calls a thin op_ wrapper that adds the
 * needed option flags, and turns the wrapper's status into 0 or -1. Failure codes travel beside
 * that result in run.error_level, while the global run and settings supply the options and the
 * default ring. Signing, disabling, revoking and editing are followed by a trust update of the
 * same ring, run only once the change has succeeded.
 */
#include "driver/key_commands.h"

#include <cctype>
#include <cstdint>
#include <string>

#include "base/process_state.h"
#include "base/translate.h"
#include "driver/options.h"
#include "driver/usage.h"
#include "env/keyboard.h"
#include "env/paths.h"
#include "env/tempfiles.h"
#include "env/textcopy.h"
#include "keycmd/certify.h"
#include "keycmd/keyadd.h"
#include "keycmd/keycheck.h"
#include "keycmd/keyedit.h"
#include "keycmd/keyextract.h"
#include "keycmd/keygen.h"
#include "keycmd/keyremove.h"
#include "keycmd/keyview.h"
#include "keys/packet.h"
#include "trust/keymaint.h"

namespace qex {

namespace {

// Characters of a ring name taken from the command line.
constexpr std::size_t RING_NAME_MAX = 63;

// The cast to unsigned char matters: std::tolower is undefined for negative values other than EOF,
// which a plain char above 127 can become.
std::string lower(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Key commands, by the operation each letter runs. Each returns 0, a positive status,
// or a negative status after its own messages.
int op_key_view(const std::string& user_id, const std::string& ring, bool certs,
                bool fingerprints) {
  return list_keys_command(user_id, ring, certs, fingerprints);
}
int op_key_check(const std::string& user_id, const std::string& ring) {
  return check_ring_command(user_id, ring);
}
// -km: the trust table and what would change, the ring left as it is (full: the passes
// shown at work).
int op_maintenance_check(const std::string& ring, bool full) {
  return maint_update(ring, MAINT_LIST_ONLY | (full ? MAINT_VERBOSE : 0));
}
// After -kc: the check, then an update of the ring once the user agrees. replaced: the
// check has just replaced the ring (and made its backup).
int op_maintenance_after_check(const std::string& ring, bool replaced) {
  return maint_update(ring, replaced ? MAINT_KEEP_BACKUP : 0);
}
// After a command changed the ring.
int op_maintenance_update(const std::string& ring) {
  return update_ring_trust(ring);
}
// With -u, the user ID the new key gets.
int op_key_generate(const std::string& size, const std::string& exponent) {
  // run.my_user_id is passed on only when -u was really given; otherwise the size and exponent go
  // with an empty ID, even if my_user_id holds a value.
  return generate_key_pair_command(size, exponent,
                                   run.opt_signer_given ? run.my_user_id : std::string());
}
int op_key_certify(const std::string& user_id, const std::string& ring) {
  return certify_key_command(user_id, ring, run.my_user_id);
}
int op_key_revoke_certification(const std::string& user_id, const std::string& ring) {
  return revoke_certification_command(user_id, ring, run.my_user_id);
}
int op_key_disable(const std::string& user_id, const std::string& ring) {
  return disable_key_command(user_id, ring);
}
int op_key_edit(const std::string& user_id, const std::string& ring) {
  return edit_key_command(user_id, ring);
}
// ring empty: each key file or armored block chooses its ring by its first packet.
int op_key_add(const std::string& key_file, const std::string& ring) {
  return add_key_file_command(key_file, ring);
}
// -a armors the key file; -f writes it to standard output.
int op_key_extract(const std::string& user_id, const std::string& key_file,
                   const std::string& ring) {
  return extract_key_command(user_id, key_file, ring, run.opt_armor, run.opt_pipe);
}
// The secret ring is offered too.
int op_key_remove(const std::string& user_id, const std::string& ring) {
  return remove_key_command(user_id, ring, true);
}
int op_key_remove_signatures(const std::string& user_id, const std::string& ring) {
  return remove_signatures_command(user_id, ring);
}
// True when the ring holds public keys (a certification or maintenance pass needs one).
bool op_is_public_ring(const std::string& ring) {
  return is_public_ring(ring);
}

// The ring argument as the key commands use it: kept to 63 characters, ".qex" added when
// no file of the name exists and it has no extension.
std::string ring_argument(std::size_t index, const std::string& default_ring) {
  // A missing argument yields the default untouched, so the length cut and the extension apply
  // only to names that were typed. -ka relies on this to pass an empty ring through.
  if (index >= run.file_args.size()) {
    return default_ring;
  }
  // The cut comes before the existence test, so a 70-character name is looked up by its first 63
  // characters. An added extension may then take the result past 63.
  std::string ring = run.file_args[index].substr(0, RING_NAME_MAX);
  // An existing file wins over the extension: "friends" stays "friends" if such a file is there,
  // and becomes "friends.qex" only if not.
  if (!path_exists(ring)) {
    add_default_extension(ring, ".qex");
  }
  return ring;
}

// The user ID of the first argument, or one asked for. Empty in batch mode, or when the
// user typed nothing.
std::string required_user_id(const char* needed, const char* ask) {
  // The argument is returned even when it is an empty string, so callers must test the result for
  // empty in this case too.
  if (!run.file_args.empty()) {
    return run.file_args[0];
  }
  // Printed before the batch mode test, so that a batch run still says why it stops although it is
  // never prompted.
  msgf("%s", translate(needed));
  if (settings.batchmode) {
    return {};
  }
  msgf("%s", translate(ask));
  return prompt_line(USER_ID_MAX);
}

// Always returns -1, so a case can report, set the code and leave in one statement. The code
// replaces whatever run.error_level held before.
int key_failed(const char* message, exit_code code) {
  msgf("%s", translate(message));
  run.error_level = code;
  return -1;
}

// A maintenance count is no exit code: any count is success.
int after_maintenance(int status, exit_code code) {
  if (status < 0) {
    return key_failed("\aMaintenance pass error. ", code);
  }
  return 0;
}

}  // namespace

int key_command(char key_letter) {
  const bool restricted = run.opt_pipe || settings.batchmode;
  // Refused with -f or in batch mode: generating, editing, disabling or revoking, and removing
  // signatures. Plain key removal ('r' without opt_sign) passes this test.
  if (restricted && (key_letter == 'g' || key_letter == 'e' || key_letter == 'd' ||
                     (key_letter == 'r' && run.opt_sign))) {
    static_cast<void>(invalid_arguments(exit_code::CONSOLE_REFUSED));
    return -1;
  }
  // With -f standard output carries data, such as an extracted key, so messages must not be sent
  // there and keep their present stream.
  if (!run.opt_pipe) {
    run.message_stream = stdout;
  }
  const auto& args = run.file_args;
  switch (key_letter) {
    case 'v':
    case 'V': {
      std::string user_id = args.empty() ? std::string() : args[0];
      std::string ring = ring_argument(1, settings.pubring);
      // A lone argument ending in ".qex" is taken as the ring, not as a user ID: "friends.qex"
      // alone lists that whole ring, but followed by a second argument it is a user ID to look
      // for. The test ignores case, while the ring name keeps the case typed.
      if (args.size() == 1 && ends_with_extension(lower(args[0]), ".qex")) {
        ring = args[0].substr(0, RING_NAME_MAX);
        user_id.clear();
      }
      // "*" and no argument at all mean the same, an empty user ID.
      if (user_id == "*") {
        user_id.clear();
      }
      if (op_key_view(user_id, ring, key_letter == 'V', run.opt_c) < 0) {
        return key_failed("\aKeyring view error. ", exit_code::KEYVIEW_FAILED);
      }
      return 0;
    }
    case 'c': {
      const std::string user_id = args.empty() || args[0] == "*" ? std::string() : args[0];
      const std::string ring = ring_argument(1, settings.pubring);
      const int status = op_key_check(user_id, ring);
      // No return here: a failed check still goes on to the maintenance pass below when the ring
      // is public, and the failure is kept in status until the end.
      if (status < 0) {
        msgf("\aKeyring check error.\n");
        run.error_level = exit_code::KEYCHECK_FAILED;
      }
      // A successful check limited to one user ID ends here; maintenance follows only a check of
      // the whole ring or a failed one.
      if (status >= 0 && !user_id.empty()) {
        return 0;
      }
      if (!op_is_public_ring(ring)) {
        return status < 0 ? -1 : 0;
      }
      // A positive status says the check replaced the ring, which tells maintenance to keep the
      // backup just made.
      const int maintained = after_maintenance(op_maintenance_after_check(ring, status > 0),
                                               exit_code::KEYCHECK_FAILED);
      // A failed check stays a failure whatever the maintenance found.
      return status < 0 ? -1 : maintained;
    }
    case 'm': {
      // This command takes no user ID, so the ring is the first argument here rather than the
      // second.
      const std::string ring = ring_argument(0, settings.pubring);
      if (!op_is_public_ring(ring)) {
        msgf("File '%s' is not a public keyring\n", ring.c_str());
        return key_failed("\aMaintenance pass error. ", exit_code::KEYCHECK_FAILED);
      }
      return after_maintenance(op_maintenance_check(ring, run.opt_c), exit_code::KEYCHECK_FAILED);
    }
    case 'g': {
      // Both values are cut to five characters and stay text: "123456" becomes "12345". An omitted
      // one is passed as an empty string.
      const std::string size = args.empty() ? std::string() : args[0].substr(0, 5);
      const std::string exponent = args.size() < 2 ? std::string() : args[1].substr(0, 5);
      if (op_key_generate(size, exponent) < 0) {
        return key_failed("\aKeygen error. ", exit_code::KEYGEN_FAILED);
      }
      return 0;
    }
    case 's': {
      // Only a notice: signing goes on with the empty ID, which op_key_certify hands down as the
      // signer.
      if (run.my_user_id.empty()) {
        msgf("\nA secret key is required to make a signature. ");
        msgf(
            "\nYou specified no user ID to select your secret key,\n"
            "so the default user ID and key will be the most recently\n"
            "added key on your secret keyring.\n");
      }
      const std::string user_id =
          required_user_id("\nA user ID is required to select the public key you want to sign. ",
                           "\nEnter the public key's user ID: ");
      if (user_id.empty()) {
        return key_failed("\aKey signature error. ", exit_code::KEYSIGN_FAILED);
      }
      const std::string ring = ring_argument(1, settings.pubring);
      // A ring that is not public ends the command with a warning and status 0, before anything is
      // signed; -km treats the same case as a failure.
      if (!op_is_public_ring(ring)) {
        msgf("Warning: '%s' is not a public keyring\n", ring.c_str());
        return 0;
      }
      if (op_key_certify(user_id, ring) < 0) {
        return key_failed("\aKey signature error. ", exit_code::KEYSIGN_FAILED);
      }
      return after_maintenance(op_maintenance_update(ring), exit_code::KEYSIGN_FAILED);
    }
    case 'd': {
      const std::string user_id = required_user_id(
          "\nA user ID is required to select the key you want to revoke or disable. ",
          "\nEnter user ID: ");
      if (user_id.empty()) {
        run.error_level = exit_code::KEYSIGN_FAILED;
        return -1;
      }
      const std::string ring = ring_argument(1, settings.pubring);
      if (!op_is_public_ring(ring)) {
        msgf("Warning: '%s' is not a public keyring\n", ring.c_str());
        return 0;
      }
      // The sign option turns this from disabling a key into revoking a certification; both share
      // the error code and the trust update below.
      const int status =
          run.opt_sign ? op_key_revoke_certification(user_id, ring) : op_key_disable(user_id, ring);
      if (status < 0) {
        run.error_level = exit_code::KEYSIGN_FAILED;
        return -1;
      }
      return after_maintenance(op_maintenance_update(ring), exit_code::KEYSIGN_FAILED);
    }
    case 'e': {
      const std::string user_id =
          required_user_id("\nA user ID is required to select the key you want to edit. ",
                           "\nEnter the key's user ID: ");
      const std::string ring = ring_argument(1, settings.pubring);
      // An empty user ID short-circuits the test, so the edit is never started and the same error
      // is reported.
      if (user_id.empty() || op_key_edit(user_id, ring) < 0) {
        return key_failed("\aKeyring edit error. ", exit_code::KEYEDIT_FAILED);
      }
      return after_maintenance(op_maintenance_update(ring), exit_code::KEYEDIT_FAILED);
    }
    case 'a': {
      std::string key_file;
      // Declared outside the branch because key_file holds only the name of this temporary file,
      // which op_key_add still has to read further down.
      temp_file key_copy;  // the keys read from standard input
      std::size_t ring_index = 1;
      if (run.opt_pipe) {
        key_copy = tempfile(TF_WIPE | TF_USE_TMP);
        if (!key_copy) {
          run.error_level = key_copy.failure();
          return -1;
        }
        key_file = key_copy.name();
        if (stdin_to_file(key_file) != 0) {
          run.error_level = exit_code::FILE_ERROR;
          return -1;
        }
        // With -f the keys come from standard input, so no argument names a key file and the ring
        // moves up to first place.
        ring_index = 0;
      } else {
        if (args.empty()) {
          static_cast<void>(invalid_arguments());
          return -1;
        }
        key_file = args[0];
        // The name is tried as typed, then with the extension, and the second test decides whether
        // either exists.
        if (!path_exists(key_file)) {
          add_default_extension(key_file, ".qex");
        }
        if (!path_exists(key_file)) {
          msgf("\n\aKey file '%s' does not exist.\n", key_file.c_str());
          run.error_level = exit_code::KEYFILE_MISSING;
          return -1;
        }
      }
      const std::string ring = ring_argument(ring_index, std::string());
      if (op_key_add(key_file, ring) < 0) {
        return key_failed("\aKeyring add error. ", exit_code::KEYADD_FAILED);
      }
      return 0;
    }
    case 'x': {
      const std::string user_id =
          required_user_id("\nA user ID is required to select the key you want to extract. ",
                           "\nEnter the key's user ID: ");
      // With -f the arguments are user ID and ring; without it they are user ID, key file and
      // ring. That is why the ring index below is 1 or 2.
      const std::string key_file =
          run.opt_pipe ? std::string() : (args.size() > 1 ? args[1] : std::string());
      const std::string ring = ring_argument(run.opt_pipe ? 1 : 2, settings.pubring);
      const int status = user_id.empty() ? -1 : op_key_extract(user_id, key_file, ring);
      // Tested ahead of the general failure so that trouble with the output gets FILE_ERROR
      // instead of KEYEXTRACT_FAILED.
      if (status == EXTRACT_OUTPUT_FAILED) {
        return key_failed("\aKeyring extract error. ", exit_code::FILE_ERROR);
      }
      if (status < 0) {
        return key_failed("\aKeyring extract error. ", exit_code::KEYEXTRACT_FAILED);
      }
      return 0;
    }
    case 'r': {
      const std::string user_id = required_user_id(
          run.opt_sign ? "\nA user ID is required to select the public key you want to\n"
                         "remove certifying signatures from. "
                       : "\nA user ID is required to select the key you want to remove. ",
          "\nEnter the key's user ID: ");
      const std::string ring = ring_argument(1, settings.pubring);
      // The sign option removes certifying signatures and leaves the key itself; without it the
      // key is removed. Each has its own exit code.
      if (run.opt_sign) {
        if (user_id.empty() || op_key_remove_signatures(user_id, ring) < 0) {
          return key_failed("\aKey signature remove error. ", exit_code::KEYSIG_REMOVE_FAILED);
        }
        return 0;
      }
      if (user_id.empty() || op_key_remove(user_id, ring) < 0) {
        return key_failed("\aKeyring remove error. ", exit_code::KEYREMOVE_FAILED);
      }
      return 0;
    }
    default:
      static_cast<void>(invalid_arguments());
      return -1;
  }
}

}  // namespace qex
