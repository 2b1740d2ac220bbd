#pragma once
// Signature checking: reads a signature packet, finds what it signs (a literal packet
// after it, other packets after it, or a separate text file), reports the outcome in
// words and writes the signed data on so that the remaining layers can be unwrapped.

#include <cstdint>
#include <string>

namespace qex {

// What check_signaturefile tells its caller besides the result.
struct signature_check_info {
  std::string stored_name;  // file name found in the literal packet, or empty
  bool separate = false;    // the signature stood alone: no output file was produced
};

// Checks the signature at the start of infile. 0: the literal data (or nothing, for a
// separate signature) was written to outfile; 1: outfile holds further packets; -1: the
// file could not be processed, after messages. A bad or unverifiable signature is
// reported and does not change the result (except on the first pass of a converted
// armor block, see run.signature_pass). With save_signature the signature packet is
// also written to outfile's name with ".sig". info may be null.
[[nodiscard]] int check_signaturefile(const char* infile, const char* outfile, bool save_signature,
                                      signature_check_info* info);

// "yyyy/mm/dd hh:mm GMT" for a time in seconds since 1970 (10 blanks for the date of 0).
[[nodiscard]] std::string date_time_text(std::uint32_t t);

}  // namespace qex
