#pragma once
// The process-wide state of one run. Each struct has one owner: the unit named in its
// comment writes it (the command-line scan may also set the fields the options table
// maps onto settings); every other unit only reads it.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/exit_codes.h"
#include "base/raii.h"

namespace qex {

// Configuration settings, written by env/config (defaults, the configuration file and
// "+KEYWORD=value" arguments) and by driver/dispatch for options that map onto them.
struct settings_state {
  bool armor = false;           // ARMOR
  bool compress = true;         // COMPRESS
  bool showpass = false;        // SHOWPASS
  bool keepbinary = false;      // KEEPBINARY
  std::string language = "en";  // LANGUAGE (at most 15 characters)
  std::string myname;           // MYNAME
  char textmode = 'b';          // TEXTMODE: 't' or 'b'
  std::string tmp;              // TMP
  long tzfix_seconds = 0;       // TZFIX, stored as hours x 3600
  int verbose = 1;              // VERBOSE
  std::string bakring;          // BAKRING
  int armorlines = 720;         // ARMORLINES
  int completes_needed = 1;     // COMPLETES_NEEDED (1..4)
  int marginals_needed = 2;     // MARGINALS_NEEDED (>= 1)
  std::string pager;            // PAGER
  int cert_depth = 4;           // CERT_DEPTH (0..8)
  std::string charset;          // CHARSET (at most 16 characters)
  bool clearsig = true;         // CLEARSIG
  bool encrypttoself = false;   // ENCRYPTTOSELF
  bool interactive = false;     // INTERACTIVE
  std::string pubring;          // PUBRING (home directory's pubring.qex by default)
  std::string secring;          // SECRING
  std::string randseed;         // RANDSEED
  std::string comment;          // COMMENT
  bool autosign = true;         // AUTOSIGN
  bool legal_kludge = true;     // LEGAL_KLUDGE
  std::string myetsid;          // MYETSID
  bool unknown_certs = false;   // UNKNOWN_CERTS
  bool batchmode = false;       // BATCHMODE (command line only)
  bool force = false;           // FORCE (command line only)
  int makerandom = 0;           // MAKERANDOM (command line only)

  bool quiet_mode = false;               // VERBOSE 0
  bool verbose_mode = false;             // VERBOSE 2 or more, or -l
  std::uint8_t packet_version_byte = 3;  // 2 once LEGAL_KLUDGE is set OFF
};

// One remembered pass phrase: only its 16-byte MD5 hash is kept.
struct pass_hash_entry {
  std::array<std::uint8_t, 16> hash{};
};

// Run options and run state, written by driver/dispatch (the command-line scan and the
// outgoing-stage chain); error_level and signature_seen are also written by the
// operations that report them.
struct run_state {
  std::FILE* message_stream = stderr;

  bool opt_armor = false;
  bool opt_detach = false;
  bool opt_conventional = false;
  bool opt_c = false;
  bool opt_decrypt_only = false;
  bool opt_encrypt = false;
  bool opt_pipe = false;
  bool opt_key = false;
  char key_letter = 0;
  bool opt_display_only = false;
  std::string output_name;  // empty: none given
  bool output_name_given = false;
  bool opt_keep_name = false;
  bool opt_sign = false;
  char data_mode = 'b';
  std::string my_user_id;
  bool opt_signer_given = false;
  bool opt_wipe = false;

  bool to_stdout = false;
  bool decrypt_mode = false;
  bool dearmor_only = false;
  bool nest_request = false;
  exit_code error_level = exit_code::SUCCESS;
  bool signature_seen = false;

  // The input file's name as the user gave it ("stdin" under -f): the name the
  // compression decision and the naming of the output look at. Written by
  // driver/dispatch; driver/incoming replaces it with the name it saves under.
  std::string plain_file_name;

  std::vector<std::string> file_args;
  std::vector<std::string> recipients;

  std::vector<pass_hash_entry, secure_allocator<pass_hash_entry>> env_pass_list;
  std::vector<pass_hash_entry, secure_allocator<pass_hash_entry>> arg_pass_list;
};

// The settings, read-only for every unit: they are filled at start-up, before the
// operation runs, by the configuration reader (env/config) and the option scan
// (driver/options, driver/dispatch), which write them through mutable_settings().
extern const settings_state& settings;
[[nodiscard]] settings_state& mutable_settings() noexcept;

extern run_state run;

}  // namespace qex
