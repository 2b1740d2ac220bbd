#pragma once

namespace qex {

// The program-wide exit codes. Every operation that ends a run uses one of these.
enum class exit_code : int {
  SUCCESS = 0,
  FILE_USE = 1,           // bad input name or file use; batch run without a good signature
  NO_INPUT_FILE = 2,      // the input file does not exist
  FILE_ERROR = 3,         // writing output, armor, stdout, renaming, wiping, "-@" list
  CONSOLE_REFUSED = 4,    // a key command that needs the console, refused under -f or batch
  INVALID_ARGUMENTS = 5,  // usage shown, configuration error, no file argument
  INTERRUPTED = 6,
  OUT_OF_MEMORY = 7,
  KEYGEN_FAILED = 10,
  KEYFILE_MISSING = 11,
  KEYADD_FAILED = 12,
  KEYEXTRACT_FAILED = 13,
  KEYEDIT_FAILED = 14,
  KEYVIEW_FAILED = 15,
  KEYREMOVE_FAILED = 16,
  KEYCHECK_FAILED = 17,
  KEYSIGN_FAILED = 18,
  KEYSIG_REMOVE_FAILED = 19,
  SIGNATURE_FAILED = 20,
  PK_ENCRYPT_FAILED = 21,
  CONV_ENCRYPT_FAILED = 22,
  COMPRESS_FAILED = 23,
  SIGCHECK_FAILED = 30,
  PK_DECRYPT_FAILED = 31,
  CONV_DECRYPT_FAILED = 32,
  DECOMPRESS_FAILED = 33,
  NO_ERROR_LEVEL = 127,
};

}  // namespace qex
