#pragma once
// Taking an incoming file apart: armor removed block by block, then the packets peeled
// layer by layer (public-key decryption, conventional decryption, signature check,
// decompression, literal data) until plain data remains, which is shown, written to
// standard output or saved.

#include <string>

#include "base/exit_codes.h"
#include "driver/stage_file.h"

namespace qex {

// Takes the file apart: its armored blocks when its first byte (first_byte, -1 for an
// empty file) is text and it holds armor, else its packets. The run's exit code: in
// batch mode 1 when no good signature was seen.
[[nodiscard]] exit_code incoming_run(stage_file work, int first_byte);

// Processes every armored block of the file, each with its own outcome. 0 when every
// block succeeded; -1 otherwise, with run.error_level the code of the first block that
// failed. A block fails when its armor or packets fail, and in batch mode also when it
// is a message (not keys) without a good signature of its own. A failure to read the
// armor ends the file there.
[[nodiscard]] int process_armored_file(const std::string& input);

// Which pass over an armored block's packets a process_packets run is, for its signature
// checks: a block whose text was converted from its Charset (CONVERTED) is taken apart
// again without the conversion (UNCONVERTED) when a signature in it turns out bad.
enum class signature_pass { SINGLE, CONVERTED, UNCONVERTED };

// Processes the packet file input and disposes of the result (-o, -p, -f, -m, the stored
// name); a temporary input is released once it has been read. On a CONVERTED pass a bad
// signature is not reported: the run fails with *retry_wanted set (when given).
// *message_block (when given) is set when the packets were a message rather than a key
// file. 0, or -1 with run.error_level set.
[[nodiscard]] int process_packets(stage_file input, signature_pass pass, bool* retry_wanted,
                                  bool* message_block = nullptr);

// Clears the screen after display-only output.
void clear_screen();

}  // namespace qex
