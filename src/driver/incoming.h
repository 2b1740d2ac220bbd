#pragma once
// Taking an incoming file apart: armor removed block by block, then the packets peeled
// layer by layer (public-key decryption, conventional decryption, signature check,
// decompression, literal data) until plain data remains, which is shown, written to
// standard output or saved.

namespace qex {

// Processes every armored block of the file. Returns normally when at least one block
// was processed; otherwise ends the run through fail_usage.
void process_armored_file(const char* infile);

// Processes the packet file infile and disposes of the result (-o, -p, -f, -m, the
// stored name). 0, or -1 with run.error_level set.
[[nodiscard]] int process_packets(const char* infile);

// Clears the screen after display-only output.
void clear_screen();

}  // namespace qex
